// Free-form data is kept twice by a record: structured, in an Object under a hidden key, and as
// that Object's JSON text under a visible key ("metadata" of a detail, "customfields" of a
// document). For every kind of value, through adding, replacing and removing, the text must be
// exactly the rendering of the structured Object, and must be absent while that Object is empty.

#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace Ostrel::SDK;
using ObjectPtr = std::shared_ptr<Object>;
using Json = nlohmann::json;

ObjectPtr objectWith(const std::string& key, std::int32_t value) {
    auto object = std::make_shared<Object>();
    (*object)[key] = value;
    return object;
}

struct Kind {
    const char* name;
    ObjectValue value;
    const char* json; // how the value reads back from the text
};

std::ostream& operator<<(std::ostream& out, const Kind& kind) {
    return out << kind.name;
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> s_kinds = {
        {"Object", objectWith("k", 1), R"({"k":1})"},
        {"NullObject", ObjectPtr(), "null"},
        {"Bool", true, "true"},
        {"Int", std::int32_t{-5}, "-5"},
        {"UInt", std::uint32_t{4294967295u}, "4294967295"},
        {"Double", 1.5, "1.5"},
        {"String", std::string("a \"quoted\"\ttext"), R"("a \"quoted\"\ttext")"},
        {"ObjectArray", std::vector<ObjectPtr>{objectWith("i", 2), nullptr}, R"([{"i":2},null])"},
        {"StringArray", std::vector<std::string>{"x", ""}, R"(["x",""])"},
    };
    return s_kinds;
}

ImageDetail makeDetail() {
    return ImageDetail(CameraInformation("cam", "main"), ImageInformation(1, 4, 2, "Mono8"),
                       PTPInformation("Slave", "12"));
}

ObjectPtr innerOf(const ObjectContainer& record, const std::string& hiddenKey) {
    return std::get<ObjectPtr>(record.object()->at(hiddenKey));
}

// The text under `textKey`, checked against the structured Object it is derived from.
void expectInStep(const ObjectContainer& record, const std::string& hiddenKey,
                  const std::string& textKey) {
    const ObjectPtr inner = innerOf(record, hiddenKey);
    if (inner->isEmpty()) {
        EXPECT_FALSE(record.object()->contains(textKey));
    } else {
        EXPECT_EQ(std::get<std::string>(record.object()->at(textKey)), Object::toString(inner));
    }
}

class EveryKind : public testing::TestWithParam<Kind> {};

TEST_P(EveryKind, DetailMetadataTextFollowsTheValue) {
    const Kind& kind = GetParam();
    ImageDetail detail = makeDetail();
    const std::string before = detail.metadata();

    detail.addMetadata("value", kind.value);
    expectInStep(detail, "_metadataObject", "metadata");
    EXPECT_EQ(Json::parse(detail.metadata())["value"], Json::parse(kind.json));

    // Replaced by a value of another kind, then removed: back to the text it started with.
    detail.addMetadata("value", std::string("other"));
    EXPECT_EQ(Json::parse(detail.metadata())["value"], "other");
    detail.removeMetadata("value");
    EXPECT_EQ(detail.metadata(), before);
}

TEST_P(EveryKind, CustomFieldTextFollowsTheValue) {
    const Kind& kind = GetParam();
    Image image;
    image.addCustomField("value", kind.value);
    expectInStep(image.metadata(), "_customFieldsObject", "customfields");
    EXPECT_EQ(Json::parse(image.customFields())["value"], Json::parse(kind.json));

    image.addCustomField("second", std::int32_t{2});
    image.removeCustomField("value");
    EXPECT_EQ(image.customFields(), R"({"second":2})");
    image.removeCustomField("second");
    EXPECT_EQ(image.customFields(), "");
    expectInStep(image.metadata(), "_customFieldsObject", "customfields");
}

INSTANTIATE_TEST_SUITE_P(Table, EveryKind, testing::ValuesIn(kinds()),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.name);
                         });

// Removing a key that is not there, from an empty Object, leaves the text absent; a re-derive
// drops a text that no longer matches an empty Object.
TEST(DerivedText, EmptyStructuredObjectMeansNoText) {
    ImageDetail detail = makeDetail();
    detail.removeMetadata("ptpstatus");
    detail.removeMetadata("ptptimestamp");
    EXPECT_FALSE(detail.object()->contains("metadata"));
    detail.removeMetadata("absent");
    EXPECT_FALSE(detail.object()->contains("metadata"));

    (*detail.object())["metadata"] = std::string("stale");
    detail.updateMetadata();
    EXPECT_FALSE(detail.object()->contains("metadata"));

    ImageMetadata document;
    (*document.object())["customfields"] = std::string("stale");
    document.removeCustomField("absent");
    EXPECT_FALSE(document.object()->contains("customfields"));
}

// The update steps repair what a caller changed directly in the document's Object.
TEST(DerivedText, UpdateStepsRepairTheDocument) {
    ImageMetadata document;
    document.updateTimestamp(); // no detail: nothing to take the timestamp from
    EXPECT_EQ(document.timestamp(), "");

    const ImageDetail detail = makeDetail();
    document.addImageDetail(detail);
    (*document.object())["count"] = std::string("garbage");
    (*document.object())["timestamp"] = std::int32_t{0};
    document.updateImageDetailCount();
    document.updateTimestamp();
    EXPECT_EQ(document.count(), 1);
    EXPECT_EQ(document.timestamp(), detail.timestamp());

    // A document whose "count" and "timestamp" were erased gets both back with the next detail.
    document.object()->erase("count");
    document.object()->erase("timestamp");
    document.addImageDetail(detail);
    EXPECT_EQ(document.count(), 2);
    EXPECT_EQ(document.timestamp(), detail.timestamp());
}

} // namespace
