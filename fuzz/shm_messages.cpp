// Arbitrary packets into the shared-memory carrier's message parsers (transport/src/shm/
// ShmProtocol.h), which the sender runs on what consumers send and the consumer on what the
// sender sends.
//
// Every parser gets every input. None may crash, throw (beyond running out of memory) or read
// outside the packet; at most one accepts it, the one of the packet's type; an error names the
// fault in one line of printable ASCII; a packet accepted is exactly what encoding the parsed
// message gives back (nothing ignored, nothing invented). The range check, fed the numbers of
// every range parsed, must agree with the same check done in 128-bit arithmetic.

#include "ShmProtocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace shm = Ostrel::Transport::Shm;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "shm_messages: %s: %s\n", what, detail.c_str());
    std::abort();
}

void checkError(const std::string& error) {
    if (error.empty()) {
        fail("a refusal without its reason", "");
    }
    for (const char c : error) {
        if (c < 0x20 || c > 0x7E) {
            fail("an error text with a byte that is not printable ASCII", error);
        }
    }
}

void checkRange(const shm::Range& range) {
    for (const std::uint64_t size :
         {std::uint64_t{0}, std::uint64_t{4096}, range.offset, range.size, ~std::uint64_t{0}}) {
        const bool fits = static_cast<unsigned __int128>(range.offset) + range.size <= size;
        if (shm::rangeFits(range.offset, range.size, size) != fits) {
            fail("the range check disagrees", std::to_string(range.offset) + "+" +
                                                  std::to_string(range.size) + " in " +
                                                  std::to_string(size));
        }
    }
}

/// Parses \p packet as one message type; counts an acceptance and checks the round trip.
template <typename Message, typename Parse>
void parseOne(std::string_view packet, shm::MessageType type, Parse parse, int& accepted) {
    const shm::Parsed<Message> parsed = parse(packet);
    if (!parsed.message) {
        checkError(parsed.error);
        return;
    }
    ++accepted;
    if (shm::typeOf(packet) != type) {
        fail("a packet accepted as another type", std::to_string(packet.size()) + " bytes");
    }
    if (shm::encode(*parsed.message) != packet) {
        fail("a packet accepted is not what its message encodes to",
             std::to_string(packet.size()) + " bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view packet(reinterpret_cast<const char*>(data), size);
    int accepted = 0;
    parseOne<shm::Hello>(packet, shm::MessageType::Hello, shm::parseHello, accepted);
    parseOne<shm::Release>(packet, shm::MessageType::Release, shm::parseRelease, accepted);
    parseOne<shm::Segment>(packet, shm::MessageType::Segment, shm::parseSegment, accepted);
    parseOne<shm::Drop>(packet, shm::MessageType::Drop, shm::parseDrop, accepted);
    const shm::Parsed<shm::Image> image = shm::parseImage(packet);
    if (image.message) {
        ++accepted;
        if (size <= shm::maxMessageBytes && shm::encode(*image.message) != packet) {
            fail("an image accepted is not what its message encodes to", "");
        }
        checkRange(image.message->metadataRange);
        for (const shm::Range& part : image.message->parts) {
            checkRange(part);
        }
    } else {
        checkError(image.error);
    }
    const shm::Parsed<shm::End> end = shm::parseEnd(packet);
    if (end.message) {
        ++accepted;
        for (const char c : end.message->reason) {
            if (c < 0x20 || c > 0x7E) {
                fail("an end's reason with a byte that is not printable ASCII", "");
            }
        }
    } else {
        checkError(end.error);
    }
    accepted += shm::isTake(packet) ? 1 : 0;
    if (accepted > 1) {
        fail("a packet accepted by two parsers", std::to_string(size) + " bytes");
    }
    return 0;
}
