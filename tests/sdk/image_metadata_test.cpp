// ImageMetadata: the document's keys and text, appending details (shared, all-or-nothing),
// views by index, and custom fields kept in step with the hidden custom-fields Object.

#include "image_test_util.h"

#include <Ostrel/SDK/ImageMetadata.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace image_test;

// Text of a document with no details and no custom fields. Keys come in alphabetical order, and
// neither "customfields" nor the hidden "_customFieldsObject" appears. It is compared again after
// custom fields have been added and removed.
const std::string kNewDocumentJson = R"({"count":0,"detail":[],"timestamp":"","version":"1"})";

// Replaces each occurrence of from. The search resumes behind the inserted text, so a to that
// contains from is not expanded again. from must not be empty: an empty string matches at every
// position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ImageMetadataTest, NewDocument) {
    const sdk::ImageMetadata document;
    EXPECT_EQ(document.count(), 0);
    EXPECT_EQ(document.timestamp(), "");
    EXPECT_EQ(document.version(), "1");
    EXPECT_EQ(document.customFields(), "");
    EXPECT_EQ(sdk::Object::toString(document.object()), kNewDocumentJson);
    // The hidden Object exists from construction on, although the text compared above does not
    // show it.
    EXPECT_NE(inner(document, "_customFieldsObject"), nullptr);
}

TEST(ImageMetadataTest, WorkedExampleWithOneAndThenTwoDetails) {
    sdk::ImageMetadata document;
    document.addImageDetail(exampleDetail());
    // "lens" is added before "exposure", yet the expected text lists "exposure" first: the order
    // comes from the keys, not from the calls.
    document.addCustomField("lens", std::string("f2.8"));
    document.addCustomField("exposure", std::int32_t{1200});

    // The custom fields are a JSON text stored as a string inside the document, which is why their
    // quotes are escaped here. The text is split into head and tail so that the check with two
    // details can reuse both.
    const std::string head =
        R"({"count":1,"customfields":"{\"exposure\":1200,\"lens\":\"f2.8\"}",)";
    const std::string tail = R"(,"timestamp":"2024-03-05T14:07:09.042Z","version":"1"})";
    EXPECT_EQ(sdk::Object::toString(document.object()),
              head + R"("detail":[)" + kExampleDetailJson + "]" + tail);

    // A second detail follows the first; count grows, the timestamp stays the first one's.
    const std::string later = "2024-03-05T14:07:09.043Z";
    document.addImageDetail(exampleDetail(later));
    // Swaps each occurrence of the timestamp in the detail's text, in case it also appears inside
    // another value such as the id.
    const std::string secondJson = replaceAll(kExampleDetailJson, kExampleTimestamp, later);
    // Only the count in the head changes from 1 to 2. The tail is reused as it is, so the document
    // must still carry 09.042Z and not the second detail's 09.043Z.
    EXPECT_EQ(sdk::Object::toString(document.object()),
              replaceAll(head, R"("count":1)", R"("count":2)") + R"("detail":[)" +
                  kExampleDetailJson + "," + secondJson + "]" + tail);
    EXPECT_EQ(document.count(), 2);
    EXPECT_EQ(document.timestamp(), kExampleTimestamp);
}

TEST(ImageMetadataTest, DetailsAreSharedAndKeptInOrder) {
    sdk::ImageMetadata document;
    const sdk::ImageDetail a = exampleDetail("2024-01-01T00:00:00.000Z");
    const sdk::ImageDetail b = exampleDetail("2024-01-01T00:00:01.000Z");
    document.addImageDetail(a);
    document.addImageDetail(b);

    EXPECT_EQ(document.count(), 2);
    EXPECT_EQ(document.timestamp(), a.timestamp());
    // Compares the addresses of the Objects rather than their text, so a detail that was copied
    // with equal content would fail.
    EXPECT_EQ(document.imageDetail(0).object().get(), a.object().get());
    EXPECT_EQ(document.imageDetail(1).object().get(), b.object().get());
    const sdk::ImageMetadata& view = document;
    EXPECT_EQ(view.imageDetail(0).object().get(), a.object().get());
    EXPECT_EQ(view.imageDetail(1).object().get(), b.object().get());

    // A change through the plug-in's own view shows in the document.
    sdk::ImageDetail own = b;
    // own is a non-const copy of b, but both refer to one Object, so the write reaches the entry
    // in the document. The quotes searched for are escaped because a detail's metadata is itself a
    // JSON string.
    own.addMetadata("gain", std::int32_t{4});
    EXPECT_NE(sdk::Object::toString(document.object()).find(R"(\"gain\":4)"), std::string::npos);
}

TEST(ImageMetadataTest, SameDetailTwiceGivesTwoEntriesOfOneObject) {
    sdk::ImageMetadata document;
    const sdk::ImageDetail detail = exampleDetail();
    document.addImageDetail(detail);
    document.addImageDetail(detail);
    // Written once, through entry 0. Since both entries refer to the same Object, the mark has to
    // turn up twice in the document's text.
    document.imageDetail(0).addMetadata("mark", true);

    EXPECT_EQ(document.count(), 2);
    const std::string text = sdk::Object::toString(document.object());
    const std::string marked = R"(\"mark\":true)";
    const auto first = text.find(marked);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching from one character past the first hit finds a second occurrence, not the same one
    // again.
    EXPECT_NE(text.find(marked, first + 1), std::string::npos) << text;
}

struct IndexCase {
    // Number of details added before the lookup, which is also the list size the message must
    // name.
    int details;
    std::int32_t index;
    // The index as the message prints it, after its conversion to an unsigned 64-bit value.
    const char* inMessage;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so it
// must stay in the namespace of IndexCase.
void PrintTo(const IndexCase& index, std::ostream* out) {
    *out << "index " << index.index << " of " << index.details;
}

class ImageDetailIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(ImageDetailIndexTest, OutsideTheListIsOutOfRangeNamingIndexAndSize) {
    sdk::ImageMetadata document;
    for (int i = 0; i < GetParam().details; ++i) {
        document.addImageDetail(makeDetail());
    }
    const std::string before = sdk::Object::toString(document.object());
    // One call for each overload: the first goes to the non-const imageDetail, the second to the
    // const one through std::as_const.
    const std::function<void()> forms[] = {
        [&] { document.imageDetail(GetParam().index); },
        [&] { std::as_const(document).imageDetail(GetParam().index); },
    };
    for (const auto& form : forms) {
        // A try block instead of EXPECT_THROW, because the text of the exception is examined too.
        // ADD_FAILURE reports a call that returns normally.
        try {
            form();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(GetParam().inMessage), std::string::npos) << message;
            EXPECT_NE(message.find("(which is " + std::to_string(GetParam().details) + ")"),
                      std::string::npos)
                << message;
        }
    }
    EXPECT_EQ(sdk::Object::toString(document.object()), before);
}

// The first two cases ask for the index one past the last entry, in an empty list and in a list of
// two. The index -1 wraps to 2^64 - 1 = 18446744073709551615, so a single upper-bound check covers
// negative indexes as well.
INSTANTIATE_TEST_SUITE_P(Indexes, ImageDetailIndexTest,
                         ::testing::Values(IndexCase{0, 0, "(which is 0)"},
                                           IndexCase{2, 2, "(which is 2)"},
                                           IndexCase{2, -1, "(which is 18446744073709551615)"}));

TEST(ImageMetadataTest, CustomFieldsAreKeptInStep) {
    sdk::ImageMetadata document;
    document.addCustomField("count", std::int32_t{99});
    document.addCustomField("lens", std::string("f2.8"));
    EXPECT_EQ(document.count(), 0); // a field named "count" is not the document's count
    EXPECT_EQ(document.customFields(), R"({"count":99,"lens":"f2.8"})");

    // A double is rendered with six decimals, so 1.5 appears as 1.500000.
    document.addCustomField("lens", 1.5); // replaced, also by another kind
    EXPECT_EQ(document.customFields(), R"({"count":99,"lens":1.500000})");

    // Removing a key that does not exist is accepted silently.
    document.removeCustomField("absent");
    document.removeCustomField("count");
    document.removeCustomField("lens");
    // Once the last field is gone the "customfields" key disappears from the document instead of
    // staying as "{}", which brings the text back to that of a new document.
    EXPECT_EQ(document.customFields(), "");
    EXPECT_EQ(sdk::Object::toString(document.object()), kNewDocumentJson);
}

TEST(ImageMetadataTest, UpdateStepsRederiveFromTheObject) {
    sdk::ImageMetadata document;
    const sdk::ImageDetail detail = exampleDetail();
    document.addImageDetail(detail);
    // Writing through the Object bypasses ImageMetadata, so the derived keys go out of step.
    // "count" and "timestamp" even get values of the wrong kind, which the update steps must
    // overwrite.
    sdk::Object& object = *document.object();
    object["count"] = std::string("stale");
    object["timestamp"] = std::int32_t{0};
    (*inner(document, "_customFieldsObject"))["direct"] = true;

    // The count is derived from the detail list, the timestamp from the first detail and the
    // custom-fields text from the hidden Object. The three steps can therefore repair what was
    // overwritten above.
    document.updateImageDetailCount();
    document.updateTimestamp();
    document.updateCustomFields();

    EXPECT_EQ(document.count(), 1);
    EXPECT_EQ(document.timestamp(), kExampleTimestamp);
    EXPECT_EQ(document.customFields(), R"({"direct":true})");
}

// addImageDetail is all-or-nothing: a detail that cannot be recorded leaves no trace.
struct RefusedDetail {
    const char* name;
    // Receives both Objects because some cases damage the document and others the detail about to
    // be added.
    std::function<void(sdk::Object& document, sdk::Object& detail)> breakIt;
    bool throwsOutOfRange; // otherwise bad_variant_access
};

void PrintTo(const RefusedDetail& refused, std::ostream* out) {
    *out << refused.name;
}

class AddImageDetailFailureTest : public ::testing::TestWithParam<RefusedDetail> {};

TEST_P(AddImageDetailFailureTest, LeavesTheDocumentUnchanged) {
    sdk::ImageMetadata document;
    const sdk::ImageDetail detail = makeDetail();
    GetParam().breakIt(*document.object(), *detail.object());
    // Taken after the breakage, so the comparison at the end is with the damaged document and
    // shows just what addImageDetail changed.
    const Snapshot before = snapshot(document.object());

    // EXPECT_THROW needs its exception type at compile time, hence a flag and two branches.
    if (GetParam().throwsOutOfRange) {
        EXPECT_THROW(document.addImageDetail(detail), std::out_of_range);
    } else {
        EXPECT_THROW(document.addImageDetail(detail), std::bad_variant_access);
    }
    EXPECT_EQ(snapshot(document.object()), before);
}

// A missing key gives out_of_range, a value of the wrong kind gives bad_variant_access. The
// timestamp cases work because the document is still empty, so the detail being added is the first
// one. The last lambda turns each name into the test's suffix, so names must be unique and limited
// to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Breakages, AddImageDetailFailureTest,
    ::testing::Values(
        RefusedDetail{"FirstDetailWithoutTimestamp",
                      [](sdk::Object&, sdk::Object& d) { d.erase("timestamp"); }, true},
        RefusedDetail{"FirstDetailTimestampNotText",
                      [](sdk::Object&, sdk::Object& d) { d["timestamp"] = 1.0; }, false},
        RefusedDetail{"DetailListNotAnArray",
                      [](sdk::Object& doc, sdk::Object&) { doc["detail"] = std::int32_t{0}; },
                      false},
        RefusedDetail{"DetailListMissing",
                      [](sdk::Object& doc, sdk::Object&) { doc.erase("detail"); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageMetadataTest, OnlyTheFirstDetailNeedsATimestamp) {
    sdk::ImageMetadata document;
    document.addImageDetail(exampleDetail());
    // A detail over an Object with no keys at all. It is accepted because the document's timestamp
    // already comes from the first detail.
    const sdk::ImageDetail bare(std::make_shared<sdk::Object>());
    document.addImageDetail(bare);
    EXPECT_EQ(document.count(), 2);
    EXPECT_EQ(document.timestamp(), kExampleTimestamp);
}

// Custom-field changes on a document without a usable custom-fields Object are refused.
class DocumentWithoutCustomFieldsObjectTest : public ::testing::TestWithParam<BrokenHiddenObject> {
};

TEST_P(DocumentWithoutCustomFieldsObjectTest, ThrowsLogicErrorNamingTheKeyAndChangesNothing) {
    sdk::ImageMetadata document;
    // Gives removeCustomField("lens") a field that was really there before the hidden Object is
    // broken.
    document.addCustomField("lens", std::string("f2.8"));
    GetParam().breakIt(document.object(), "_customFieldsObject");

    // The list also uses the document's own key names, "customfields" and "_customFieldsObject",
    // as field names: these calls must be refused in the same way as ordinary ones.
    expectEachRefusedNamingKey(
        document.object(), "_customFieldsObject",
        {
            [&] { document.addCustomField("k", std::int32_t{1}); },
            [&] { document.addCustomField("customfields", std::int32_t{1}); },
            [&] { document.removeCustomField("lens"); },
            [&] { document.removeCustomField("customfields"); },
            [&] { document.removeCustomField("_customFieldsObject"); },
            [&] { document.updateCustomFields(); },
        });
    document.object()->erase("_customFieldsObject"); // breaks a self-reference, which would leak
}

INSTANTIATE_TEST_SUITE_P(Breakages, DocumentWithoutCustomFieldsObjectTest,
                         ::testing::ValuesIn(brokenHiddenObjects()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageMetadataTest, CustomFieldThatCannotBeRenderedIsRolledBack) {
    sdk::ImageMetadata document;
    document.addCustomField("lens", std::string("f2.8"));
    // This is the hidden Object itself, not a copy. Adding it as a field makes it contain itself,
    // so it has no finite text.
    const auto fields = inner(document, "_customFieldsObject");
    const Snapshot before = snapshot(document.object());
    const Snapshot fieldsBefore = snapshot(fields);

    // "lens" already has a value, so the rollback must put "f2.8" back. "self" is new, so there
    // the rollback must remove the key again.
    EXPECT_THROW(document.addCustomField("lens", fields), std::runtime_error);
    EXPECT_THROW(document.addCustomField("self", fields), std::runtime_error);

    // Two snapshots are compared because a custom field touches two places: the hidden Object that
    // holds the value and the document that holds the rendered text.
    EXPECT_EQ(snapshot(document.object()), before);
    EXPECT_EQ(snapshot(fields), fieldsBefore);
}

} // namespace
