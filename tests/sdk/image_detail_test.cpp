// ImageDetail: keys and text of a detail, its UTC timestamp, and keeping "metadata" in step with
// the hidden metadata Object (including refusing details without one and rolling back failures).

#include "image_test_util.h"

#include <Ostrel/SDK/ImageMetadata.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace image_test;

// Parses "YYYY-MM-DDTHH:MM:SS.mmmZ" into milliseconds since the Unix epoch; fails the test on
// any other shape.
std::int64_t parseTimestamp(const std::string& text) {
    std::tm utc{};
    int millis = -1;
    char zone = 0;
    int consumed = 0;
    const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &utc.tm_year,
                                   &utc.tm_mon, &utc.tm_mday, &utc.tm_hour, &utc.tm_min,
                                   &utc.tm_sec, &millis, &zone, &consumed);
    EXPECT_EQ(fields, 8) << text;
    EXPECT_EQ(zone, 'Z') << text;
    EXPECT_EQ(text.size(), 24u) << text;
    EXPECT_EQ(static_cast<std::size_t>(consumed), text.size()) << text;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&utc)) * 1000 + millis;
}

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ImageDetailTest, WorkedExampleRendersByteForByte) {
    const sdk::ImageDetail detail = exampleDetail();

    EXPECT_EQ(sdk::Object::toString(detail.object()), kExampleDetailJson);
    EXPECT_EQ(detail.cameraUniqueId(), "cam-0042");
    EXPECT_EQ(detail.id(), "cam-0042_left_" + kExampleTimestamp);
    EXPECT_EQ(detail.sequence(), 17u);
    EXPECT_EQ(detail.width(), 1920);
    EXPECT_EQ(detail.height(), 1080);
    EXPECT_EQ(detail.pixelFormat(), "Mono8");
    EXPECT_EQ(detail.timestamp(), kExampleTimestamp);
    EXPECT_EQ(detail.ptpStatus(), "Slave");
    EXPECT_EQ(detail.ptpTimestamp(), "1709647629041998000");
    EXPECT_EQ(detail.metadata(), R"({"ptpstatus":"Slave","ptptimestamp":"1709647629041998000"})");
}

TEST(ImageDetailTest, StoresEveryKeyWithItsKind) {
    const sdk::ImageDetail detail = makeDetail();
    const std::map<std::string, sdk::ValueTypeIndex> expected{
        {"_cameraUniqueId", sdk::ValueTypeIndex::String},
        {"_metadataObject", sdk::ValueTypeIndex::Object},
        {"format", sdk::ValueTypeIndex::String},
        {"height", sdk::ValueTypeIndex::Int},
        {"id", sdk::ValueTypeIndex::String},
        {"metadata", sdk::ValueTypeIndex::String},
        {"seq", sdk::ValueTypeIndex::UInt},
        {"timestamp", sdk::ValueTypeIndex::String},
        {"width", sdk::ValueTypeIndex::Int},
    };
    std::map<std::string, sdk::ValueTypeIndex> actual;
    for (const auto& [key, value] : detail.object()->values()) {
        actual.emplace(key, static_cast<sdk::ValueTypeIndex>(value.index()));
    }
    EXPECT_EQ(actual, expected);
    EXPECT_NE(inner(detail, "_metadataObject"), nullptr);
}

TEST(ImageDetailTest, TimestampIsTheWallClockInUtcAndEndsTheId) {
    const std::int64_t before = nowMillis();
    const sdk::ImageDetail detail = makeDetail("cam", 1, "left");
    const std::int64_t after = nowMillis();

    const std::int64_t stamped = parseTimestamp(detail.timestamp());
    EXPECT_GE(stamped, before - 1); // truncated to the millisecond, never rounded up
    EXPECT_LE(stamped, after);
    EXPECT_EQ(detail.id(), "cam_left_" + detail.timestamp());
    EXPECT_LE(std::abs(parseTimestamp(detail.createTimestamp()) - nowMillis()), 2000);
}

TEST(ImageDetailTest, EmptyIdComponentsAndExtremeNumbersAreStoredAsGiven) {
    const sdk::ImageDetail detail(sdk::CameraInformation("", ""),
                                  sdk::ImageInformation(4294967295u, -1, -2147483647 - 1, ""),
                                  sdk::PTPInformation("", ""));

    EXPECT_EQ(detail.id(), "__" + detail.timestamp());
    EXPECT_EQ(detail.sequence(), 4294967295u);
    EXPECT_EQ(detail.width(), -1);
    EXPECT_EQ(detail.height(), -2147483647 - 1);
    EXPECT_EQ(detail.pixelFormat(), "");
    const std::string text = sdk::Object::toString(detail.object());
    EXPECT_NE(text.find(R"("seq":4294967295,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("width":-1})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("height":-2147483648,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("format":"",)"), std::string::npos) << text;
    EXPECT_EQ(text.find("_cameraUniqueId"), std::string::npos) << text;
}

struct TimestampCase {
    std::int64_t nanoseconds;
    const char* text;
};

void PrintTo(const TimestampCase& reading, std::ostream* out) {
    *out << reading.nanoseconds << " ns";
}

class FormatTimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(FormatTimestampTest, WritesUtcWithTruncatedMilliseconds) {
    EXPECT_EQ(sdk::ImageDetail::formatTimestamp(GetParam().nanoseconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, FormatTimestampTest,
    ::testing::Values(TimestampCase{1709647629042000000, "2024-03-05T14:07:09.042Z"},
                      TimestampCase{1709647629007345678, "2024-03-05T14:07:09.007Z"},
                      TimestampCase{1709647629999999999,
                                    "2024-03-05T14:07:09.999Z"}, // no carry into :10
                      TimestampCase{0, "1970-01-01T00:00:00.000Z"},
                      TimestampCase{951782400123456789, "2000-02-29T00:00:00.123Z"},
                      // Before 1970 the division floors, so the text is still a real instant.
                      TimestampCase{-1, "1969-12-31T23:59:59.999Z"},
                      TimestampCase{-1500000000, "1969-12-31T23:59:58.500Z"},
                      TimestampCase{-1000000000, "1969-12-31T23:59:59.000Z"},
                      TimestampCase{INT64_MAX, "2262-04-11T23:47:16.854Z"},
                      TimestampCase{INT64_MIN, "1677-09-21T00:12:43.145Z"}));

// A detail built by the public constructor; each test changes its metadata.
class DetailMetadataTest : public ::testing::Test {
protected:
    sdk::ImageDetail detail = makeDetail();
};

TEST_F(DetailMetadataTest, RemovingEveryKeyDropsTheTextUntilOneIsAddedAgain) {
    detail.removeMetadata("ptpstatus");
    EXPECT_EQ(detail.metadata(), R"({"ptptimestamp":"123"})");
    detail.removeMetadata("ptptimestamp");

    EXPECT_FALSE(detail.object()->contains("metadata"));
    EXPECT_EQ(detail.metadata(), "");
    EXPECT_EQ(sdk::Object::toString(detail.object()).find("metadata"), std::string::npos);
    EXPECT_THROW(detail.ptpStatus(), std::out_of_range);

    detail.addMetadata("gain", 2.5);
    EXPECT_EQ(detail.metadata(), R"({"gain":2.500000})");
}

TEST_F(DetailMetadataTest, AddingAnExistingKeyReplacesItsValueAndKind) {
    detail.addMetadata("ptpstatus", std::int32_t{3});

    EXPECT_EQ(detail.metadata(), R"({"ptpstatus":3,"ptptimestamp":"123"})");
    EXPECT_THROW(detail.ptpStatus(), std::bad_variant_access);
}

TEST_F(DetailMetadataTest, RemovingAMissingKeyChangesNothing) {
    const Snapshot before = snapshot(detail.object());
    detail.removeMetadata("absent");
    EXPECT_EQ(snapshot(detail.object()), before);
}

TEST_F(DetailMetadataTest, MetadataKeysNeverTouchTheDetailsOwnKeys) {
    const std::string id = detail.id();
    detail.addMetadata("id", std::string("other"));
    detail.addMetadata("metadata", true);

    EXPECT_EQ(detail.id(), id);
    EXPECT_EQ(detail.metadata(),
              R"({"id":"other","metadata":true,"ptpstatus":"Master","ptptimestamp":"123"})");
}

TEST_F(DetailMetadataTest, CopiesShareOneObject) {
    sdk::ImageDetail copy = detail;
    copy.addMetadata("exposure", std::uint32_t{1200});

    EXPECT_EQ(detail.metadata(), copy.metadata());
    EXPECT_NE(detail.metadata().find(R"("exposure":1200)"), std::string::npos);
}

TEST_F(DetailMetadataTest, UpdateMetadataRederivesTheText) {
    (*inner(detail, "_metadataObject"))["direct"] = std::int32_t{7};
    detail.updateMetadata();
    EXPECT_EQ(detail.metadata(), R"({"direct":7,"ptpstatus":"Master","ptptimestamp":"123"})");

    (*detail.object())["metadata"] = std::int32_t{1}; // the wrong kind is replaced, not kept
    detail.updateMetadata();
    EXPECT_EQ(detail.metadata(), R"({"direct":7,"ptpstatus":"Master","ptptimestamp":"123"})");
}

// A value that makes the metadata Object reach itself cannot be rendered: the change must be
// undone completely (which also keeps the cycle, and the leak it would be, from staying).
struct FailedChange {
    const char* name;
    std::function<void(sdk::ImageDetail&)> prepare;
    std::function<void(sdk::ImageDetail&)> change;
};

void PrintTo(const FailedChange& change, std::ostream* out) {
    *out << change.name;
}

class DetailRollbackTest : public ::testing::TestWithParam<FailedChange> {};

TEST_P(DetailRollbackTest, LeavesTheDetailAsItWas) {
    sdk::ImageDetail detail = makeDetail();
    GetParam().prepare(detail);
    const Snapshot before = snapshot(detail.object());
    const Snapshot metadataBefore = snapshot(inner(detail, "_metadataObject"));

    EXPECT_THROW(GetParam().change(detail), std::runtime_error);

    EXPECT_EQ(snapshot(detail.object()), before);
    EXPECT_EQ(snapshot(inner(detail, "_metadataObject")), metadataBefore);
}

void addSelf(sdk::ImageDetail& detail, const std::string& key) {
    detail.addMetadata(key, inner(detail, "_metadataObject"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DetailRollbackTest,
    ::testing::Values(FailedChange{"NewKey", [](sdk::ImageDetail&) {},
                                   [](sdk::ImageDetail& d) { addSelf(d, "self"); }},
                      FailedChange{"ReplacedKey", [](sdk::ImageDetail&) {},
                                   [](sdk::ImageDetail& d) { addSelf(d, "ptpstatus"); }},
                      FailedChange{"WhileTextAbsent",
                                   [](sdk::ImageDetail& d) {
                                       d.removeMetadata("ptpstatus");
                                       d.removeMetadata("ptptimestamp");
                                   },
                                   [](sdk::ImageDetail& d) { addSelf(d, "self"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetailRollbackTest, RemoveRendersBeforeErasing) {
    sdk::ImageDetail detail = makeDetail();
    const auto metadata = inner(detail, "_metadataObject");
    (*metadata)["loop"] = metadata; // a cycle made behind the detail's back
    const Snapshot before = snapshot(detail.object());

    EXPECT_THROW(detail.removeMetadata("ptpstatus"), std::runtime_error);
    EXPECT_TRUE(metadata->contains("ptpstatus"));
    EXPECT_EQ(snapshot(detail.object()), before);

    detail.removeMetadata("loop"); // removing the cycle itself renders fine
    EXPECT_EQ(detail.metadata(), R"({"ptpstatus":"Master","ptptimestamp":"123"})");
}

// Details wrapping an Object without a usable metadata Object are refused in an orderly way.
class DetailWithoutMetadataObjectTest : public ::testing::TestWithParam<BrokenHiddenObject> {};

TEST_P(DetailWithoutMetadataObjectTest, ChangesThrowLogicErrorNamingTheKeyAndChangeNothing) {
    const sdk::ImageDetail built = makeDetail();
    GetParam().breakIt(built.object(), "_metadataObject");
    sdk::ImageDetail detail(built.object());

    expectEachRefusedNamingKey(detail.object(), "_metadataObject",
                               {
                                   [&] { detail.addMetadata("k", std::int32_t{1}); },
                                   [&] { detail.addMetadata("metadata", std::int32_t{1}); },
                                   [&] { detail.removeMetadata("ptpstatus"); },
                                   [&] { detail.removeMetadata("metadata"); },
                                   [&] { detail.removeMetadata("_metadataObject"); },
                                   [&] { detail.updateMetadata(); },
                               });
    EXPECT_ANY_THROW(detail.ptpStatus());
    EXPECT_EQ(detail.metadata(), R"({"ptpstatus":"Master","ptptimestamp":"123"})");
    built.object()->erase("_metadataObject"); // breaks a self-reference, which would leak
}

INSTANTIATE_TEST_SUITE_P(Breakages, DetailWithoutMetadataObjectTest,
                         ::testing::ValuesIn(brokenHiddenObjects()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageDetailTest, GettersReportMissingKeysAndOtherKinds) {
    const sdk::ImageDetail empty(std::make_shared<sdk::Object>());
    EXPECT_THROW(empty.id(), std::out_of_range);
    EXPECT_THROW(empty.ptpTimestamp(), std::out_of_range);
    EXPECT_EQ(empty.metadata(), "");

    const sdk::ImageDetail detail = makeDetail();
    (*detail.object())["seq"] = std::int32_t{1};
    (*detail.object())["metadata"] = std::int32_t{1};
    EXPECT_THROW(detail.sequence(), std::bad_variant_access);
    EXPECT_THROW(detail.metadata(), std::bad_variant_access);

    EXPECT_THROW(sdk::ImageDetail(std::shared_ptr<sdk::Object>()), std::invalid_argument);
}

} // namespace
