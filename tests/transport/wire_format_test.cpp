// The receiver's message check and sequence tracking: images as the SDK lays them out, the
// shared table of careless and hostile messages, arbitrary bytes, the memory a hostile message
// can make the check use, and the metadata texts read in place against reading them twice.

#include "MessageCases.h"
#include "MessageCheck.h"
#include "TestImages.h"

#include <Ostrel/Transport/WireFormat.h>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// ThreadSanitizer's runtime defines the global operator new itself: the allocation count below
// is only made in the other builds.
#if defined(__SANITIZE_THREAD__)
#define OSTREL_TEST_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_TEST_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef OSTREL_TEST_COUNTS_ALLOCATIONS
#define OSTREL_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace allocations {
// Bytes asked of operator new by this thread while counting is on.
thread_local bool t_counting = false;
thread_local std::size_t t_bytes = 0;

/// The bytes \p work asks of operator new on this thread.
template <typename Work> std::size_t countedBytes(Work&& work) {
    t_bytes = 0;
    t_counting = true;
    work();
    t_counting = false;
    return t_bytes;
}
} // namespace allocations

#if OSTREL_TEST_COUNTS_ALLOCATIONS
namespace allocations {
void* allocate(std::size_t size) {
    if (t_counting) {
        t_bytes += size;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void release(void* block) noexcept {
    std::free(block);
}
} // namespace allocations

// The array and nothrow forms end up in these; the aligned ones are left to the library.
void* operator new(std::size_t size) {
    return allocations::allocate(size);
}
void operator delete(void* block) noexcept {
    allocations::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    allocations::release(block);
}
#endif

namespace {

using namespace transport_test;
using Ostrel::Transport::checkMessage;
using Ostrel::Transport::MessageCheck;
using Ostrel::Transport::SequenceTracker;
using Json = nlohmann::json;
using Frames = std::vector<std::string>;

MessageCheck check(const Frames& frames) {
    return checkMessage(std::vector<std::string_view>(frames.begin(), frames.end()));
}

Frames validFrames(std::uint32_t sequence = 7) {
    return framesOf(*makeImage(sequence));
}

/// Rewrites frame 0 through its JSON.
void editDocument(Frames& frames, const std::function<void(Json&)>& edit) {
    Json document = Json::parse(frames[0]);
    edit(document);
    frames[0] = document.dump();
}

/// Rewrites the "metadata" text of detail `part`.
void editPartMetadata(Frames& frames, std::size_t part, const std::function<void(Json&)>& edit) {
    editDocument(frames, [&](Json& document) {
        Json& detail = document["detail"][part];
        Json metadata = Json::parse(detail["metadata"].get<std::string>());
        edit(metadata);
        detail["metadata"] = metadata.dump();
    });
}

bool isPrintable(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            return false;
        }
    }
    return true;
}

TEST(MessageCheck, AcceptsAnImageAsTheSenderLaysItOut) {
    const MessageCheck result = check(validFrames(7));
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.parts.size(), 3u);
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"Mono8", 12}, {"Mono16", 24}, {"RGB8", 12}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& part = result.parts[i];
        EXPECT_EQ(part.format, expected[i].first);
        EXPECT_EQ(part.size, expected[i].second);
        EXPECT_EQ(part.sequence, 7u);
        EXPECT_EQ(part.source, "cam-0_part" + std::to_string(i));
        EXPECT_EQ(part.id.rfind(part.source + "_", 0), 0u) << part.id;
        EXPECT_TRUE(part.crc32.has_value());
    }
}

TEST(MessageCheck, AcceptsAnImageWithoutParts) {
    sdk::Image image;
    const MessageCheck result = check(framesOf(image));
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(result.parts.empty());
}

TEST(MessageCheck, DoesNotSizeCheckUnknownFormatsButStillChecksTheirChecksum) {
    // A 5x5 "Custom42" part of 7 bytes: any size is fine for a format the SDK does not know.
    Frames frames = framesOf(*makeImage(1, {{5, 5, "Custom42", 0}}));
    frames[1] = "1234567";
    editPartMetadata(frames, 0, [&](Json& metadata) {
        metadata["crc32"] = crc32Of(reinterpret_cast<const std::uint8_t*>(frames[1].data()), 7);
    });
    EXPECT_TRUE(check(frames).ok()) << check(frames).error;

    frames[1] = "1234568";
    EXPECT_NE(check(frames).error.find("CRC-32 mismatch"), std::string::npos);
}

TEST(BytesPerPixel, AreWholeBytesOfTheFormatsTheSdkKnows) {
    const std::vector<std::pair<const char*, std::uint32_t>> cases{
        {"Mono8", 1},   {"Mono16", 2},   {"RGB8", 3},  {"Coord3D_ABC32f", 12},
        {"Mono12p", 0}, {"Custom42", 0}, {"mono8", 0}, {"", 0}};
    for (const auto& [format, bytes] : cases) {
        EXPECT_EQ(Ostrel::Transport::bytesPerPixel(format), bytes) << format;
    }
}

TEST(MessageCheck, SkipsTheChecksumWhenThePartHasNone) {
    Frames frames = framesOf(*makeImage(1, {{4, 3, "Mono8", 1, false}}));
    frames[1][0] = static_cast<char>(frames[1][0] ^ 0x55);
    const MessageCheck result = check(frames);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_FALSE(result.parts.at(0).crc32.has_value());
}

// The check computes the CRC-32 its own way on long buffers (64 bytes at a time, zlib for the
// rest): it must equal zlib's for every length, wherever the bytes start, short and long.
TEST(MessageCheck, ComputesTheChecksumAsZlibDoesForEveryLength) {
    constexpr std::size_t largest = (std::size_t{8} << 20) + 5;
    std::mt19937 random(15);
    std::vector<std::uint8_t> bytes(largest + 16);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 4096; ++length) {
        lengths.push_back(length);
    }
    for (const std::size_t length : {std::size_t{65535}, std::size_t{1} << 20, largest}) {
        lengths.push_back(length);
    }
    // A format the SDK does not know: any frame size goes, only the checksum is checked.
    const Frames template_ = framesOf(*makeImage(1, {{1, 1, "Custom42", 0}}));
    for (const std::size_t length : lengths) {
        const std::uint8_t* start = bytes.data() + length % 16;
        const std::uint32_t zlibs = crc32Of(start, length);
        for (const std::uint32_t claimed : {zlibs, zlibs ^ 1u}) {
            Frames frames = template_;
            editPartMetadata(frames, 0, [&](Json& metadata) { metadata["crc32"] = claimed; });
            const MessageCheck result = checkMessage(
                {frames[0], std::string_view(reinterpret_cast<const char*>(start), length)});
            ASSERT_EQ(result.ok(), claimed == zlibs)
                << "length " << length << ", claimed " << claimed << ": " << result.error;
        }
    }
}

constexpr const char* kUnreadable = "TableCannotBeRead";

/// The shared table, or one case that fails with the reason it cannot be read.
std::vector<MessageCase> sharedCases() {
    try {
        return readMessageCases(OSTREL_MESSAGE_CASES);
    } catch (const std::exception& error) {
        MessageCase unreadable;
        unreadable.name = kUnreadable;
        unreadable.error = error.what();
        return {unreadable};
    }
}

class SharedMessageCases : public testing::TestWithParam<MessageCase> {};

// The table of message_cases.txt, which examples/python/receive.py is tested against too: both
// receivers give every message the same verdict.
TEST_P(SharedMessageCases, GetTheVerdictOfTheTable) {
    const MessageCase& expected = GetParam();
    if (expected.name == kUnreadable) {
        FAIL() << expected.error;
    }
    const MessageCheck result = check(expected.frames);
    if (expected.valid) {
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.parts.size(), expected.frames.size() - 1);
        if (expected.source) {
            EXPECT_EQ(result.parts.at(0).source, *expected.source);
        }
        return;
    }
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.parts.empty());
    EXPECT_NE(result.error.find(expected.error), std::string::npos) << "error: " << result.error;
    EXPECT_TRUE(isPrintable(result.error)) << result.error;
}

INSTANTIATE_TEST_SUITE_P(Table, SharedMessageCases, testing::ValuesIn(sharedCases()),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                             return info.param.name;
                         });

// The check is fed whatever arrives on a socket: it must answer, never crash or hang.
TEST(MessageCheck, SurvivesArbitraryBytes) {
    const Frames valid = validFrames();
    std::mt19937 random(20240305u);
    for (int round = 0; round < 3000; ++round) {
        Frames frames = valid;
        std::string& target = frames[random() % frames.size()];
        switch (random() % 4) {
        case 0: // flip bytes
            for (int k = 0; k < 3 && !target.empty(); ++k) {
                target[random() % target.size()] = static_cast<char>(random());
            }
            break;
        case 1: // cut
            target.resize(random() % (target.size() + 1));
            break;
        case 2: // insert random bytes
            target.insert(random() % (target.size() + 1),
                          std::string(1 + random() % 8, static_cast<char>(random())));
            break;
        default: // drop or duplicate a frame
            if (random() % 2 == 0) {
                frames.erase(frames.begin() + static_cast<long>(random() % frames.size()));
            } else {
                frames.push_back(frames[random() % frames.size()]);
            }
            break;
        }
        const MessageCheck result = check(frames);
        ASSERT_TRUE(result.ok() || isPrintable(result.error)) << "round " << round;
        ASSERT_EQ(result.ok(), result.error.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// checkMessage reads each detail's "metadata" text where it stands in frame 0, through its
// escapes, and leaves every text it cannot read completely that way to the JSON reader, which
// unescapes it and reads it again. Both must give every message the same verdict, the same
// error text and the same parts as reading every text twice.

using Ostrel::Transport::internal::checkMessageUnescapingMetadata;

/// A verdict as one text: the error, or every field of every part.
std::string describe(const MessageCheck& result) {
    if (!result.ok()) {
        return "error: " + result.error;
    }
    std::string text = "valid:";
    for (const auto& part : result.parts) {
        text += " {" + part.id + " " + part.source + " " + std::to_string(part.sequence) + " " +
                std::to_string(part.width) + "x" + std::to_string(part.height) + " " + part.format +
                " " + std::to_string(part.size) + " crc32 " +
                (part.crc32 ? std::to_string(*part.crc32) : "none") + "}";
    }
    return text;
}

testing::AssertionResult sameVerdictBothWays(const Frames& frames) {
    const std::vector<std::string_view> views(frames.begin(), frames.end());
    const std::string inPlace = describe(checkMessage(views));
    const std::string twice = describe(checkMessageUnescapingMetadata(views));
    if (inPlace == twice) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "read in place: " << inPlace << "\n  read twice: " << twice
           << "\n  frame 0: " << (frames.empty() ? "" : frames[0]);
}

TEST(MetadataReadInPlace, GivesTheVerdictOfReadingItTwiceOnTheTable) {
    for (const MessageCase& table : sharedCases()) {
        EXPECT_TRUE(sameVerdictBothWays(table.frames)) << table.name;
    }
}

/// How a metadata text is written as a JSON string in frame 0.
enum class Escaping {
    Least,       // only '"', '\\' and control characters escaped, as the SDK writes it
    Slashes,     // '/' written "\/" as well
    Unicode,     // every fifth character as a \u escape
    RawControls, // control characters left as they are: frame 0 is not JSON
};

std::string literalOf(const std::string& text, Escaping escaping) {
    const char* const hex = "0123456789abcdef";
    std::string literal = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool asUnicode =
            (escaping == Escaping::Unicode && i % 5 == 4 && byte < 0x80) ||
            (byte < 0x20 && escaping != Escaping::RawControls && byte != '\n' && byte != '\t');
        if (asUnicode) {
            literal += std::string("\\u00") + hex[byte >> 4] + hex[byte & 15];
        } else if (byte == '"' || byte == '\\' || (byte == '/' && escaping == Escaping::Slashes)) {
            literal += std::string("\\") + static_cast<char>(byte);
        } else if (byte == '\n' && escaping != Escaping::RawControls) {
            literal += "\\n";
        } else if (byte == '\t' && escaping != Escaping::RawControls) {
            literal += "\\t";
        } else {
            literal += static_cast<char>(byte);
        }
    }
    return literal + "\"";
}

/// One part of a format the SDK does not know (so its size is not checked) whose detail's
/// "metadata" is \p literal, as it stands in frame 0.
Frames withMetadata(const std::string& literal) {
    return {R"({"count":1,"detail":[{"format":"Custom42","height":1,"id":"cam_t","metadata":)" +
                literal + R"(,"seq":1,"timestamp":"t","width":1}],"version":"1"})",
            "abc"};
}

/// Metadata texts at the edges of what is read in place: every kind and form of "crc32", numbers
/// at the limits of the subset, escapes of the text's own, nesting, and faults of every kind.
std::vector<std::string> edgeMetadataTexts() {
    std::vector<std::string> texts = {
        "{}",
        " {} ",
        "\n{\t}\r ",
        "{ \"crc32\" :\n 7 }",
        "{\"crc32\":0}",
        "{\"crc32\":4294967295}",
        "{\"crc32\":4294967296}",
        "{\"crc32\":-1}",
        "{\"crc32\":-0}",
        "{\"crc32\":1.0}",
        "{\"crc32\":1e3}",
        "{\"crc32\":1E+3}",
        "{\"crc32\":\"5\"}",
        "{\"crc32\":null}",
        "{\"crc32\":true}",
        "{\"crc32\":false}",
        "{\"crc32\":[]}",
        "{\"crc32\":{}}",
        "{\"crc32\":9999999999999999999}",
        "{\"crc32\":18446744073709551615}",
        "{\"crc32\":18446744073709551616}",
        "{\"crc32\":-999999999999999999}",
        "{\"crc32\":-9223372036854775808}",
        "{\"crc32\":-9223372036854775809}",
        "{\"crc32\":1,\"crc32\":2}",
        "{\"crc32\":1,\"crc32\":\"x\"}",
        "{\"crc32\":\"x\",\"crc32\":3}",
        "{\"a\":{\"crc32\":1}}",
        "{\"a\":[{\"crc32\":1}],\"crc32\":9}",
        "{\"crc3\":1}",
        "{\"crc32x\":1}",
        "{\"xcrc32\":1}",
        "{\"crc\\u003332\":1}",
        "{\"crc\\\"32\":1}",
        "{\"crc32\\n\":1}",
        "{\"k\\\"ey\":\"v\\\\al\\/ue\\b\\f\\n\\r\\t\"}",
        "{\"a\":\"\\u00e9\"}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\\ud83d\\ude00\"}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"\xc3\xa9\"}",
        "{\"a\":\"\x01\"}",
        "{\"a\":\"tab\there\"}",
        "{\"a\":1.}",
        "{\"a\":.5}",
        "{\"a\":01}",
        "{\"a\":-}",
        "{\"a\":-01}",
        "{\"a\":1e}",
        "{\"a\":1e999}",
        "{\"a\":-1e999}",
        "{\"a\":1e-999}",
        "{\"a\":0.00000000000000000000000000001}",
        "{\"a\":1234567890123456789012345678901}",
        "{\"a\":12345678901234567890123456789012}",
        "{\"a\":123456789012345678901234567890123}",
        "{\"a\":12345678901234567890}",
        "{\"a\":[1,2.5,[-3,{}],\"x\",true,false,null]}",
        "{\"a\":[1,]}",
        "{\"a\":[,1]}",
        "{\"a\":1,}",
        "{,}",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
        "{\"a\":tru}",
        "{\"a\":truex}",
        "{\"a\":nul}",
        "{\"a\":/}",
        "{\"a\":'x'}",
        "{a:1}",
        "[]",
        "[1]",
        "5",
        "\"x\"",
        "null",
        "",
        " ",
        "{",
        "}",
        "{}}",
        "{} x",
        "{}{}",
        std::string("{\"a\":1}\0", 8),
        std::string("{\"a\":\"\0\"}", 9),
        "{\"a\":\"unterminated}",
    };
    const auto nested = [](std::size_t levels) {
        return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    for (const std::size_t levels : {62, 63, 64, 65, 200, 5000}) {
        texts.push_back(nested(levels));
    }
    return texts;
}

TEST(MetadataReadInPlace, GivesTheVerdictOfReadingItTwiceAtTheEdges) {
    for (const std::string& text : edgeMetadataTexts()) {
        for (const Escaping escaping :
             {Escaping::Least, Escaping::Slashes, Escaping::Unicode, Escaping::RawControls}) {
            const std::string literal = literalOf(text, escaping);
            EXPECT_TRUE(sameVerdictBothWays(withMetadata(literal)));
            // Cut short inside the text, and without its closing quote.
            EXPECT_TRUE(sameVerdictBothWays(withMetadata(literal.substr(0, literal.size() / 2))));
            Frames unclosed = withMetadata(literal);
            unclosed[0].resize(unclosed[0].find(literal) + literal.size() - 1);
            EXPECT_TRUE(sameVerdictBothWays(unclosed));
        }
    }
    // "metadata" twice, not text, or in an entry beyond the buffer frames.
    const std::string good = literalOf("{\"crc32\":7}", Escaping::Least);
    const std::string bad = literalOf("{\"crc32\":7,}", Escaping::Least);
    for (const std::string& literal :
         {good + ",\"metadata\":" + bad, bad + ",\"metadata\":" + good, good + ",\"metadata\":5",
          std::string("5,\"metadata\":") + good, std::string("{\"metadata\":\"x\"}"),
          std::string("[") + good + "]", std::string("null")}) {
        EXPECT_TRUE(sameVerdictBothWays(withMetadata(literal)));
    }
    Frames twoEntries = withMetadata(good);
    twoEntries[0].insert(twoEntries[0].find("]"), ",{\"metadata\":" + bad + "}");
    EXPECT_TRUE(sameVerdictBothWays(twoEntries));
}

// Messages near valid ones, with faults where the metadata texts are: a few bytes replaced,
// inserted or removed, drawn from the bytes that matter to JSON and its escapes.
TEST(MetadataReadInPlace, GivesTheVerdictOfReadingItTwiceOnMutatedMessages) {
    std::vector<Frames> bases = {validFrames()};
    for (const std::string& text : edgeMetadataTexts()) {
        if (text.size() < 200) {
            bases.push_back(withMetadata(literalOf(text, Escaping::Least)));
        }
    }
    const std::string alphabet = "{}[]\":,\\/ \n.eE+-0123456789tfnulrbxc\x01\x7f\xc3";
    std::mt19937 random(1509u);
    for (int round = 0; round < 20000; ++round) {
        Frames frames = bases[random() % bases.size()];
        std::string& text = frames[0];
        const std::size_t metadata = text.find("\"metadata\":");
        for (unsigned k = 0, faults = 1 + random() % 3; k < faults && !text.empty(); ++k) {
            // Mostly within the first metadata text and just around it.
            const std::size_t from = metadata == std::string::npos ? 0 : metadata;
            const std::size_t at = random() % 4 == 0
                                       ? random() % text.size()
                                       : std::min(text.size() - 1, from + random() % 160);
            const char byte = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0:
                text[at] = byte;
                break;
            case 1:
                text.insert(at, 1, byte);
                break;
            default:
                text.erase(at, 1 + random() % 3);
                break;
            }
        }
        ASSERT_TRUE(sameVerdictBothWays(frames)) << "round " << round;
    }
}

/// JSON text: `head`, then `element` `count` times separated by commas, then `tail`.
std::string repeated(const std::string& head, const std::string& element, std::size_t count,
                     const std::string& tail) {
    std::string text = head;
    text.reserve(head.size() + count * (element.size() + 1) + tail.size());
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "" : ",";
        text += element;
    }
    return text + tail;
}

struct MemoryCase {
    const char* name;
    std::function<Frames()> make;
    const char* expectedError; // a piece of the error text
};

std::ostream& operator<<(std::ostream& out, const MemoryCase& c) {
    return out << c.name;
}

class HostileMessageMemory : public testing::TestWithParam<MemoryCase> {};

// A "detail" array far longer than the message's buffer frames is refused, and what the check
// derives from the message while reading it (one record per kept entry, copies of the texts it
// reads) never adds up to more than the message's own bytes, however long the array is.
TEST_P(HostileMessageMemory, IsRefusedWithinTheMessagesOwnSize) {
    if (!OSTREL_TEST_COUNTS_ALLOCATIONS) {
        GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
    }
    const Frames frames = GetParam().make();
    const std::vector<std::string_view> views(frames.begin(), frames.end());
    std::size_t messageBytes = 0;
    for (const std::string& frame : frames) {
        messageBytes += frame.size();
    }
    MessageCheck result;
    const std::size_t derived = allocations::countedBytes([&] { result = checkMessage(views); });
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.error.find(GetParam().expectedError), std::string::npos) << result.error;
    EXPECT_LE(derived, messageBytes) << "the check asked for " << derived << " bytes";
}

constexpr std::size_t kHostileEntries = 300000;

INSTANTIATE_TEST_SUITE_P(
    Table, HostileMessageMemory,
    testing::Values(
        MemoryCase{"CountAndDetailWithoutBufferFrames",
                   [] {
                       return Frames{repeated("{\"version\":\"1\",\"count\":" +
                                                  std::to_string(kHostileEntries) + ",\"detail\":[",
                                              "0", kHostileEntries, "]}")};
                   },
                   "wrong frame count"},
        MemoryCase{"EmptyObjectsBeforeTheCount",
                   [] {
                       Frames frames{repeated("{\"detail\":[", "{}", kHostileEntries,
                                              "],\"version\":\"1\",\"count\":3}")};
                       frames.resize(4);
                       return frames;
                   },
                   "\"count\" is 3 but \"detail\" has 300000 entries"},
        MemoryCase{"EntriesWithTheTextsTheCheckReads",
                   [] {
                       const std::string text(40, 'x');
                       const std::string entry = "{\"id\":\"" + text + "\",\"format\":\"" + text +
                                                 "\",\"timestamp\":\"" + text + "\"}";
                       Frames frames{repeated("{\"version\":\"1\",\"count\":2,\"detail\":[", entry,
                                              kHostileEntries / 10, "]}")};
                       frames.resize(3);
                       return frames;
                   },
                   "\"count\" is 2 but \"detail\" has 30000 entries"}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

struct SequenceCase {
    const char* name;
    std::vector<std::pair<std::string, std::uint32_t>> observed; // (source, seq) in order
    std::vector<std::uint64_t> skipped;                          // observe()'s answer for each
};

std::ostream& operator<<(std::ostream& out, const SequenceCase& c) {
    return out << c.name;
}

class SequenceTracking : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTracking, CountsTheFrameNumbersThatNeverArrived) {
    SequenceTracker tracker;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < GetParam().observed.size(); ++i) {
        const auto& [source, sequence] = GetParam().observed[i];
        EXPECT_EQ(tracker.observe(source, sequence), GetParam().skipped[i]) << "step " << i;
        total += GetParam().skipped[i];
    }
    EXPECT_EQ(tracker.missing(), total);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SequenceTracking,
    testing::Values(
        SequenceCase{"InOrder", {{"a", 5}, {"a", 6}, {"a", 7}}, {0, 0, 0}},
        SequenceCase{"FirstFrameIsNeverAGap", {{"a", 1000}}, {0}},
        SequenceCase{"Gap", {{"a", 1}, {"a", 2}, {"a", 5}, {"a", 6}}, {0, 0, 2, 0}},
        SequenceCase{"SourcesAreIndependent",
                     {{"a", 1}, {"b", 40}, {"a", 2}, {"b", 43}, {"a", 4}},
                     {0, 0, 0, 2, 1}},
        SequenceCase{"WrapsAround", {{"a", 4294967294u}, {"a", 4294967295u}, {"a", 1}}, {0, 0, 1}},
        SequenceCase{"RestartIsNoGap", {{"a", 50}, {"a", 1}, {"a", 2}, {"a", 4}}, {0, 0, 0, 1}},
        SequenceCase{"RepeatIsNoGap", {{"a", 3}, {"a", 3}, {"a", 4}}, {0, 0, 0}}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

} // namespace
