// The receiver's message check and sequence tracking: valid messages, a table of malformed
// ones, and arbitrary bytes.

#include "TestImages.h"

#include <Ostrel/Transport/WireFormat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

Frames validFrames(std::uint32_t sequence = 7) { return framesOf(*makeImage(sequence)); }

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
    // A 5x5 "Coord3D_ABC32f" part of 7 bytes: any size is fine for a format the check does not know.
    Frames frames = framesOf(*makeImage(1, {{5, 5, "Coord3D_ABC32f", 0}}));
    frames[1] = "1234567";
    editPartMetadata(frames, 0, [&](Json& metadata) {
        metadata["crc32"] = crc32Of(reinterpret_cast<const std::uint8_t*>(frames[1].data()), 7);
    });
    EXPECT_TRUE(check(frames).ok()) << check(frames).error;

    frames[1] = "1234568";
    EXPECT_NE(check(frames).error.find("CRC-32 mismatch"), std::string::npos);
}

TEST(MessageCheck, SkipsTheChecksumWhenThePartHasNone) {
    Frames frames = framesOf(*makeImage(1, {{4, 3, "Mono8", 1, false}}));
    frames[1][0] = static_cast<char>(frames[1][0] ^ 0x55);
    const MessageCheck result = check(frames);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_FALSE(result.parts.at(0).crc32.has_value());
}

struct MalformedCase {
    const char* name;
    std::function<void(Frames&)> spoil;
    const char* expectedError; // a piece of the error text
};

std::ostream& operator<<(std::ostream& out, const MalformedCase& malformed) {
    return out << malformed.name;
}

class MalformedMessage : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedMessage, IsRejectedWithAnErrorNamingTheFault) {
    Frames frames = validFrames();
    GetParam().spoil(frames);
    const MessageCheck result = check(frames);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.parts.empty());
    EXPECT_NE(result.error.find(GetParam().expectedError), std::string::npos)
        << "error: " << result.error;
    EXPECT_TRUE(isPrintable(result.error)) << result.error;
}

auto setDocument(const char* key, Json value) {
    return [key, value](Frames& frames) {
        editDocument(frames, [&](Json& document) { document[key] = value; });
    };
}
auto eraseDocument(const char* key) {
    return [key](Frames& frames) {
        editDocument(frames, [&](Json& document) { document.erase(key); });
    };
}
auto setDetail(std::size_t part, const char* key, Json value) {
    return [part, key, value](Frames& frames) {
        editDocument(frames, [&](Json& document) { document["detail"][part][key] = value; });
    };
}
auto eraseDetail(std::size_t part, const char* key) {
    return [part, key](Frames& frames) {
        editDocument(frames, [&](Json& document) { document["detail"][part].erase(key); });
    };
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedMessage,
    testing::Values(
        // Frame count
        MalformedCase{"NoFrames", [](Frames& f) { f.clear(); }, "empty message"},
        MalformedCase{"OneBufferFrameMissing", [](Frames& f) { f.pop_back(); },
                      "wrong frame count: \"count\" is 3 but the message has 2 buffer frames"},
        MalformedCase{"OneBufferFrameTooMany", [](Frames& f) { f.emplace_back("extra"); },
                      "wrong frame count: \"count\" is 3 but the message has 4 buffer frames"},
        MalformedCase{"CountDisagreesWithDetail", setDocument("count", 2),
                      "\"count\" is 2 but \"detail\" has 3 entries"},
        // Not JSON
        MalformedCase{"FrameZeroNotJson", [](Frames& f) { f[0] = "not json"; },
                      "frame 0 is not JSON text: parse error"},
        MalformedCase{"FrameZeroEmpty", [](Frames& f) { f[0].clear(); },
                      "frame 0 is not JSON text"},
        MalformedCase{"FrameZeroTruncated", [](Frames& f) { f[0].resize(f[0].size() / 2); },
                      "frame 0 is not JSON text"},
        MalformedCase{"FrameZeroBinary", [](Frames& f) { f[0] = std::string("\x01\xff{\x80", 4); },
                      "frame 0 is not JSON text"},
        MalformedCase{"FrameZeroAnArray", [](Frames& f) { f[0] = "[1,2]"; },
                      "frame 0 is an array, expected a JSON object"},
        MalformedCase{"MetadataNotJson", setDetail(1, "metadata", "{crc32:1"),
                      "part 1: \"metadata\" is not JSON text"},
        // Size
        MalformedCase{"Mono16OneByteShort", [](Frames& f) { f[2].pop_back(); },
                      "part 1: the buffer has 23 bytes, expected 24 (Mono16 4x3)"},
        MalformedCase{"RGB8TooLong", [](Frames& f) { f[3] += "xyz"; },
                      "part 2: the buffer has 15 bytes, expected 12 (RGB8 2x2)"},
        MalformedCase{"WidthDisagreesWithBuffer", setDetail(0, "width", 5),
                      "part 0: the buffer has 12 bytes, expected 15 (Mono8 5x3)"},
        MalformedCase{"NegativeHeight", setDetail(0, "height", -3),
                      "part 0: negative size (Mono8 4x-3)"},
        // Checksum
        MalformedCase{"FlippedByte", [](Frames& f) { f[2][5] = static_cast<char>(f[2][5] ^ 1); },
                      "part 1: CRC-32 mismatch: metadata \"crc32\" is"},
        MalformedCase{"WrongCrcValue",
                      [](Frames& f) {
                          editPartMetadata(f, 2, [](Json& m) { m["crc32"] = 12345; });
                      },
                      "part 2: CRC-32 mismatch: metadata \"crc32\" is 12345"},
        // Missing keys
        MalformedCase{"NoVersion", eraseDocument("version"), "key \"version\" is missing"},
        MalformedCase{"NoCount", eraseDocument("count"), "key \"count\" is missing"},
        MalformedCase{"NoDetail", eraseDocument("detail"), "key \"detail\" is missing"},
        MalformedCase{"NoWidth", eraseDetail(0, "width"), "part 0: key \"width\" is missing"},
        MalformedCase{"NoHeight", eraseDetail(2, "height"), "part 2: key \"height\" is missing"},
        MalformedCase{"NoFormat", eraseDetail(1, "format"), "part 1: key \"format\" is missing"},
        MalformedCase{"NoSeq", eraseDetail(0, "seq"), "part 0: key \"seq\" is missing"},
        MalformedCase{"NoId", eraseDetail(0, "id"), "part 0: key \"id\" is missing"},
        MalformedCase{"NoTimestamp", eraseDetail(0, "timestamp"),
                      "part 0: key \"timestamp\" is missing"},
        // Wrong kinds and values
        MalformedCase{"VersionTwo", setDocument("version", "2"), "\"version\" is \"2\", expected \"1\""},
        MalformedCase{"CountAsText", setDocument("count", "3"),
                      "\"count\" is text, expected an integer"},
        MalformedCase{"NegativeCount", setDocument("count", -1), "\"count\" is -1, outside 0.."},
        MalformedCase{"DetailAnObject", setDocument("detail", Json::object()),
                      "\"detail\" is an object, expected an array"},
        MalformedCase{"DetailEntryText",
                      [](Frames& f) {
                          editDocument(f, [](Json& d) { d["detail"][1] = "part"; });
                      },
                      "part 1: the \"detail\" entry is text, expected an object"},
        MalformedCase{"WidthFractional", setDetail(0, "width", 4.5),
                      "part 0: \"width\" is a floating-point number, expected an integer"},
        MalformedCase{"WidthAboveInt32", setDetail(0, "width", 4294967296LL),
                      "part 0: \"width\" is 4294967296, outside"},
        MalformedCase{"SeqNegative", setDetail(0, "seq", -1), "part 0: \"seq\" is -1, outside 0..4294967295"},
        MalformedCase{"SeqNull", setDetail(0, "seq", nullptr), "part 0: \"seq\" is null, expected an integer"},
        MalformedCase{"FormatNumber", setDetail(2, "format", 8),
                      "part 2: \"format\" is an integer, expected text"},
        MalformedCase{"MetadataNumber", setDetail(0, "metadata", 1),
                      "part 0: \"metadata\" is an integer, expected text"},
        MalformedCase{"MetadataArray", setDetail(0, "metadata", "[]"),
                      "part 0: \"metadata\" holds an array, expected a JSON object"},
        MalformedCase{"CrcAsText",
                      [](Frames& f) {
                          editPartMetadata(f, 0, [](Json& m) { m["crc32"] = "abc"; });
                      },
                      "part 0: metadata \"crc32\" is text, expected an integer"},
        // Read as a whole document would be: the last of repeated keys counts, keys of nested
        // objects are not the document's, numbers beyond a double are refused
        MalformedCase{"RepeatedKeyTheLastCounts",
                      [](Frames& f) {
                          const auto at = f[0].find("\"count\":3");
                          ASSERT_NE(at, std::string::npos);
                          f[0].insert(at + 9, ",\"count\":2");
                      },
                      "\"count\" is 2 but \"detail\" has 3 entries"},
        MalformedCase{"DetailOnlyInANestedObject",
                      [](Frames& f) {
                          editDocument(f, [](Json& d) {
                              d["nested"]["detail"] = d["detail"];
                              d.erase("detail");
                          });
                      },
                      "key \"detail\" is missing"},
        MalformedCase{"MetadataNumberBeyondADouble", setDetail(1, "metadata", "{\"x\":1e999}"),
                      "number overflow parsing '1e999'"},
        MalformedCase{"CrcAbove32Bits",
                      [](Frames& f) {
                          editPartMetadata(f, 0, [](Json& m) { m["crc32"] = 4294967296ULL; });
                      },
                      "part 0: metadata \"crc32\" is 4294967296, outside 0..4294967295"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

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
            target.insert(random() % (target.size() + 1), std::string(1 + random() % 8,
                                                                      static_cast<char>(random())));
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

TEST(MessageCheck, SurvivesDeepNesting) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(check({deep}).ok());
    Frames frames = validFrames();
    editDocument(frames, [&](Json& document) { document["detail"][0]["metadata"] = deep; });
    EXPECT_NE(check(frames).error.find("part 0: \"metadata\" holds an array"), std::string::npos);
}

struct SequenceCase {
    const char* name;
    std::vector<std::pair<std::string, std::uint32_t>> observed; // (source, seq) in order
    std::vector<std::uint64_t> skipped;                          // observe()'s answer for each
};

std::ostream& operator<<(std::ostream& out, const SequenceCase& c) { return out << c.name; }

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
