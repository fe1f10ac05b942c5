// Arbitrary multipart messages into the receiver's message check.
//
// Two kinds of message are fed to Ostrel::Transport::checkMessage:
//   - raw: the input cut into frames at random lengths, so frame 0 can be any bytes (the seed
//     corpus and the dictionary steer it towards JSON documents of the wire format);
//   - built: a real image made with the SDK (1 to 4 parts of random size, format, camera id and
//     bytes, most with the CRC-32 of their bytes in their metadata), laid out as its payload
//     says, then given at most one fault: a frame missing or added, a buffer one byte too short
//     or too long, a flipped byte under a CRC-32, frame 0 cut short, or a "count" changed.
// The check must never crash or throw (beyond running out of memory) and must answer
// consistently: a valid verdict lists one part per buffer frame with that frame's size, an
// invalid one lists none, and its error text is one line of printable ASCII. A built message
// without a fault must be valid, with the sizes, sequences and CRC-32 values that were put in;
// a built message with a fault must be refused.

#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/Transport/WireFormat.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

using namespace Ostrel::SDK;
using Ostrel::Transport::checkMessage;
using Ostrel::Transport::MessageCheck;

namespace {

[[noreturn]] void fail(const std::string& what, const std::vector<std::string_view>& frames,
                       const MessageCheck& check) {
    std::fprintf(stderr, "message_check: %s\n  frames: %zu, error: \"%s\"\n", what.c_str(),
                 frames.size(), check.error.c_str());
    if (!frames.empty()) {
        std::fprintf(stderr, "  frame 0: %.*s\n", static_cast<int>(frames[0].size()),
                     frames[0].data());
    }
    std::abort();
}

// The rules every verdict follows, whatever the input.
void checkVerdict(const std::vector<std::string_view>& frames, const MessageCheck& check) {
    if (check.ok()) {
        if (frames.empty() || check.parts.size() != frames.size() - 1) {
            fail("a valid verdict whose parts do not match the buffer frames", frames, check);
        }
        for (std::size_t i = 0; i < check.parts.size(); ++i) {
            if (check.parts[i].size != frames[i + 1].size()) {
                fail("a part whose size is not its frame's", frames, check);
            }
        }
        return;
    }
    if (!check.parts.empty()) {
        fail("an invalid verdict that lists parts", frames, check);
    }
    for (const char c : check.error) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
            fail("an error text with a byte that is not printable ASCII", frames, check);
        }
    }
}

void rawMessage(FuzzedDataProvider& in) {
    std::vector<std::string> owned;
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        owned.push_back(i + 1 == count ? in.ConsumeRemainingBytesAsString()
                                       : in.ConsumeRandomLengthString(i == 0 ? 4096 : 256));
    }
    const std::vector<std::string_view> frames(owned.begin(), owned.end());
    checkVerdict(frames, checkMessage(frames));
}

std::uint32_t crc32Of(const std::vector<std::uint8_t>& bytes) {
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

// Printable ASCII, quotes and backslashes included: the SDK escapes those.
std::string label(FuzzedDataProvider& in) {
    std::string text = in.ConsumeRandomLengthString(12);
    for (char& c : text) {
        c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5f);
    }
    return text;
}

enum class Fault {
    None,
    MissingFrame,
    ExtraFrame,
    ShortBuffer,
    LongBuffer,
    FlippedByte,
    CutDocument,
    WrongCount,
    Last = WrongCount,
};

void builtMessage(FuzzedDataProvider& in) {
    struct Part {
        std::string format;
        std::int32_t width;
        std::int32_t height;
        std::uint32_t sequence;
        bool withCrc;
        std::vector<std::uint8_t> bytes;
    };
    // Known formats of whole and packed bytes per pixel, and names the SDK does not know.
    static const char* const kFormats[] = {"Mono8", "Mono16", "RGB8", "Mono12p", "Bayer", ""};
    constexpr int kLastFormat = static_cast<int>(std::size(kFormats)) - 1;
    const std::string camera = label(in);

    std::vector<Part> parts(in.ConsumeIntegralInRange(1, 4));
    Image image;
    for (auto& part : parts) {
        part.format = kFormats[in.ConsumeIntegralInRange(0, kLastFormat)];
        part.width = in.ConsumeIntegralInRange(0, 24);
        part.height = in.ConsumeIntegralInRange(0, 24);
        part.sequence = in.ConsumeIntegral<std::uint32_t>();
        part.withCrc = in.ConsumeIntegralInRange(0, 3) != 0;
        const auto known = pixelFormatInfo(part.format);
        const std::size_t size = known ? static_cast<std::size_t>(*known->imageBytes(
                                             static_cast<std::uint64_t>(part.width),
                                             static_cast<std::uint64_t>(part.height)))
                                       : in.ConsumeIntegralInRange<std::size_t>(0, 64);
        part.bytes = in.ConsumeBytes<std::uint8_t>(size);
        part.bytes.resize(size, 0x5a);

        ImageDetail detail(CameraInformation(camera, label(in)),
                           ImageInformation(part.sequence, part.width, part.height, part.format),
                           PTPInformation(label(in), label(in)));
        if (part.withCrc) {
            detail.addMetadata("crc32", crc32Of(part.bytes));
        }
        if (in.ConsumeBool()) {
            detail.addMetadata(label(in), in.ConsumeIntegral<std::int32_t>());
        }
        image.addImagePart(part.bytes.data(), part.bytes.size(), detail);
    }
    if (in.ConsumeBool()) {
        image.addCustomField(label(in), label(in));
    }
    const ZmqPayload& payload = *image.zmqPayload();

    std::string document = payload.metadataJson;
    std::vector<std::string> buffers;
    for (const auto& [data, size] : payload.buffers) {
        buffers.emplace_back(reinterpret_cast<const char*>(data), size);
    }

    // At most one fault, chosen where it certainly makes the message invalid.
    auto fault = static_cast<Fault>(in.ConsumeIntegralInRange(0, static_cast<int>(Fault::Last)));
    const std::size_t target = in.ConsumeIntegralInRange<std::size_t>(0, parts.size() - 1);
    const bool sizeChecked = pixelFormatInfo(parts[target].format).has_value();
    switch (fault) {
    case Fault::None:
        break;
    case Fault::MissingFrame:
        buffers.pop_back();
        break;
    case Fault::ExtraFrame:
        buffers.emplace_back(in.ConsumeRandomLengthString(16));
        break;
    case Fault::ShortBuffer:
        if (!sizeChecked || buffers[target].empty()) {
            fault = Fault::None;
            break;
        }
        buffers[target].pop_back();
        break;
    case Fault::LongBuffer:
        if (!sizeChecked) {
            fault = Fault::None;
            break;
        }
        buffers[target].push_back('\0');
        break;
    case Fault::FlippedByte:
        if (!parts[target].withCrc || buffers[target].empty()) {
            fault = Fault::None;
            break;
        }
        buffers[target][in.ConsumeIntegralInRange<std::size_t>(0, buffers[target].size() - 1)] ^=
            static_cast<char>(1u << in.ConsumeIntegralInRange(0, 7));
        break;
    case Fault::CutDocument:
        document.resize(in.ConsumeIntegralInRange<std::size_t>(0, document.size() - 1));
        break;
    case Fault::WrongCount: {
        const std::string count = "\"count\":" + std::to_string(parts.size());
        const auto at = document.find(count);
        if (at == std::string::npos) {
            fail("the document has no \"count\" of its parts", {}, MessageCheck{});
        }
        document.replace(at, count.size(), "\"count\":" + std::to_string(parts.size() + 1));
        break;
    }
    }

    std::vector<std::string_view> frames{document};
    frames.insert(frames.end(), buffers.begin(), buffers.end());
    const MessageCheck check = checkMessage(frames);
    checkVerdict(frames, check);
    if (fault != Fault::None) {
        if (check.ok()) {
            fail("a message with a fault (kind " + std::to_string(static_cast<int>(fault)) +
                     ", part " + std::to_string(target) + ") passes the check",
                 frames, check);
        }
        return;
    }
    if (!check.ok()) {
        fail("an image laid out by the SDK fails the check", frames, check);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& found = check.parts[i];
        const auto& part = parts[i];
        if (found.sequence != part.sequence || found.width != part.width ||
            found.height != part.height || found.format != part.format ||
            found.crc32.has_value() != part.withCrc ||
            (part.withCrc && *found.crc32 != crc32Of(part.bytes)) ||
            found.id.compare(0, camera.size() + 1, camera + "_") != 0) {
            fail("part " + std::to_string(i) + " is read back differently", frames, check);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
        builtMessage(in);
    } else {
        rawMessage(in);
    }
    return 0;
}
