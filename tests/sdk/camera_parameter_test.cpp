// Configuration records: CameraParameter with the ParameterType names, CameraParameterStatus and
// CameraStatus, checked through the Objects they view.

#include <Ostrel/SDK/CameraParameter.h>
#include <algorithm>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace Ostrel::SDK;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keys come back in the order values() iterates them. The ElementsAre checks and the sorted vector
// compared below both rely on that order being ascending by key.
std::vector<std::string> keysOf(const Object& object) {
    std::vector<std::string> keys;
    for (const auto& entry : object.values()) {
        keys.push_back(entry.first);
    }
    return keys;
}

// The reference points into the object, so it holds only while that entry exists. A value of
// another kind throws std::bad_variant_access, which fails the calling test.
const std::string& textUnder(const Object& object, const std::string& key) {
    return std::get<std::string>(object.at(key));
}

// Only std::out_of_range is caught here. A key that is present but holds another kind throws
// std::bad_variant_access instead, which escapes and fails the test, so the two cases stay
// distinct.
template <typename Call> void expectMissingKey(Call call) {
    try {
        call();
        ADD_FAILURE() << "expected std::out_of_range";
    } catch (const std::out_of_range& error) {
        // This wording comes from the standard library's own map lookup and differs between
        // library implementations, so the check is tied to the one used for the build.
        EXPECT_STREQ(error.what(), "map::at");
    }
}

// --- ParameterType -----------------------------------------------------------------------------

// A host reads a parameter's type from its JSON text and tells the five names apart.
TEST(ParameterType, EachNameRoundTripsThroughTheParameterText) {
    // The type travels as JSON text from one parameter to a second, unrelated one, so a match
    // cannot come from the two sharing an object.
    const struct {
        const std::string& name;
        const char* text;
    } cases[] = {{ParameterType::Bool, "bool"},
                 {ParameterType::Int, "int"},
                 {ParameterType::Float, "float"},
                 {ParameterType::String, "string"},
                 {ParameterType::Enum, "enum"}};
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CameraParameter sent =
            CameraParameter::CreateParameter(c.name, "Gain", "1", "gain", false);
        // parse throws on malformed JSON, so this line also fails the test if the serialised
        // object is not valid text.
        const nlohmann::json text = nlohmann::json::parse(Object::toString(sent.object()));
        EXPECT_EQ(text.at("type"), c.text);

        CameraParameter received;
        received.setType(text.at("type").get<std::string>());
        EXPECT_EQ(received.type(), c.name);
        // insert reports false for a text already in the set, so a repeated name fails in the
        // round that repeats it.
        EXPECT_TRUE(seen.insert(received.type()).second) << "two names read back alike";
    }
}

// --- CameraParameter ---------------------------------------------------------------------------

TEST(CameraParameter, CreateParameterHoldsExactlyTheFiveKeys) {
    // Four of the five arguments are texts and easy to swap: the order is type, name, value,
    // description, then the read-only flag. Each has a distinct value here so that a swap shows.
    const CameraParameter parameter = CameraParameter::CreateParameter(
        ParameterType::String, "Version", "2.4.1", "Camera plugin version", true);
    // The reference stays valid because the parameter holds the object for the rest of the test.
    const Object& object = *parameter.object();

    // ElementsAre demands this exact list, so an extra key such as "min" fails as surely as a
    // missing one.
    EXPECT_THAT(keysOf(object), ElementsAre("description", "parameter_name", "parameter_value",
                                            "read_only", "type"));
    EXPECT_EQ(textUnder(object, "type"), "string");
    EXPECT_EQ(textUnder(object, "parameter_name"), "Version");
    EXPECT_EQ(textUnder(object, "parameter_value"), "2.4.1");
    EXPECT_EQ(textUnder(object, "description"), "Camera plugin version");
    // The flag is stored as a real bool; the text "true" would make std::get throw.
    EXPECT_EQ(std::get<bool>(object.at("read_only")), true);

    // The same values are read again through the readers, which shows that they look under the
    // keys checked above.
    EXPECT_EQ(parameter.type(), "string");
    EXPECT_EQ(parameter.name(), "Version");
    EXPECT_EQ(parameter.value(), "2.4.1");
    EXPECT_EQ(parameter.description(), "Camera plugin version");
    EXPECT_TRUE(parameter.readOnly());
}

TEST(CameraParameter, OptionalFieldsAreMissingUntilWritten) {
    const CameraParameter parameter =
        CameraParameter::CreateParameter("int", "Gain", "3", "analogue gain", false);
    expectMissingKey([&] { (void)parameter.min(); });
    expectMissingKey([&] { (void)parameter.max(); });
    expectMissingKey([&] { (void)parameter.increment(); });
    expectMissingKey([&] { (void)parameter.symbolics(); });
    // Five keys after four failed reads: a reader built on an inserting lookup would have raised
    // the count to nine.
    EXPECT_EQ(parameter.object()->values().size(), 5u);
}

TEST(CameraParameter, ReadersOnAFreshParameterFindNothing) {
    // A default-constructed parameter already owns an object, an empty one, so object() can be
    // dereferenced at once.
    const CameraParameter parameter;
    EXPECT_TRUE(parameter.object()->isEmpty());
    expectMissingKey([&] { (void)parameter.name(); });
    expectMissingKey([&] { (void)parameter.readOnly(); });
    EXPECT_TRUE(parameter.object()->isEmpty()) << "readers must not create keys";
}

// Every text field: its writer stores under its own key (and nowhere else), replaces a value of
// another kind, and its reader returns the text; a value of another kind makes the reader fail.
struct TextField {
    // The key the writer must store under; it also becomes the test name suffix, so it has to be
    // unique and made of letters, digits or underscores.
    const char* key;
    // Member pointers let one test body serve each field. The parentheses in
    // (parameter.*field.get)() are required, because a call binds tighter than .* does.
    void (CameraParameter::*set)(const std::string&);
    const std::string& (CameraParameter::*get)() const;
};

class CameraParameterTextField : public ::testing::TestWithParam<TextField> {};

TEST_P(CameraParameterTextField, WriterStoresUnderItsKeyAndReplacesAnotherKind) {
    const TextField field = GetParam();
    CameraParameter parameter;
    (*parameter.object())[field.key] = std::int32_t{42};
    // The key exists but holds the number 42, so the reader must report a wrong kind, not a
    // missing key. Without this starting state the replacement below would prove nothing.
    ASSERT_THROW((void)(parameter.*field.get)(), std::bad_variant_access);

    (parameter.*field.set)("value text");

    // Still a single key: the writer overwrote the number in place and added nothing beside it.
    EXPECT_THAT(keysOf(*parameter.object()), ElementsAre(field.key));
    EXPECT_EQ(textUnder(*parameter.object(), field.key), "value text");
    EXPECT_EQ((parameter.*field.get)(), "value text");

    (parameter.*field.set)("");
    // An empty text is a stored value, not a removal; the entry stays and reads back as "".
    EXPECT_EQ((parameter.*field.get)(), "");
    EXPECT_EQ(parameter.object()->values().size(), 1u);
}

// A new text field needs one row here. The key does not always follow the method name:
// setIncrement stores under "inc".
INSTANTIATE_TEST_SUITE_P(
    Fields, CameraParameterTextField,
    ::testing::Values(
        TextField{"parameter_name", &CameraParameter::setName, &CameraParameter::name},
        TextField{"description", &CameraParameter::setDescription, &CameraParameter::description},
        TextField{"parameter_value", &CameraParameter::setValue, &CameraParameter::value},
        TextField{"type", &CameraParameter::setType, &CameraParameter::type},
        TextField{"min", &CameraParameter::setMin, &CameraParameter::min},
        TextField{"max", &CameraParameter::setMax, &CameraParameter::max},
        TextField{"inc", &CameraParameter::setIncrement, &CameraParameter::increment}),
    [](const ::testing::TestParamInfo<TextField>& info) { return std::string(info.param.key); });

TEST(CameraParameter, ReadOnlyFlagIsABoolAndIsNotEnforced) {
    CameraParameter parameter = CameraParameter::CreateParameter("int", "Gain", "1", "", true);
    // The parameter was created read-only, yet the write goes through. The flag is information for
    // the reader of the record.
    parameter.setValue("2");
    EXPECT_EQ(parameter.value(), "2");

    parameter.setReadOnly(false);
    EXPECT_FALSE(parameter.readOnly());
    // Comparing the variant's index with ValueTypeIndex holds the enum to the order of the
    // variant's alternatives.
    EXPECT_EQ(parameter.object()->at("read_only").index(),
              static_cast<std::size_t>(ValueTypeIndex::Bool));

    (*parameter.object())["read_only"] = std::string("true");
    // Text is not converted to a flag, even when it spells one; the next write puts a bool back.
    EXPECT_THROW((void)parameter.readOnly(), std::bad_variant_access);
    parameter.setReadOnly(true);
    EXPECT_TRUE(parameter.readOnly());
}

TEST(CameraParameter, TypeIsFreeText) {
    CameraParameter parameter;
    // The capital letter and the trailing space both survive, so the setter neither normalises the
    // text nor compares it with the ParameterType names.
    parameter.setType("Bool ");
    EXPECT_EQ(parameter.type(), "Bool ");
}

TEST(CameraParameter, SymbolicsKeepOrderDuplicatesAndEmptyTextsOnAnyType) {
    CameraParameter parameter =
        CameraParameter::CreateParameter(ParameterType::Bool, "Trigger", "on", "", false);
    // The type is bool, not enum, and the list is accepted all the same: the setter does not look
    // at the type.
    parameter.setSymbolics({"on", "", "off", "on"});
    EXPECT_THAT(parameter.symbolics(), ElementsAre("on", "", "off", "on"));
    EXPECT_EQ(parameter.object()->at("symbolics").index(),
              static_cast<std::size_t>(ValueTypeIndex::StringArray));

    parameter.setSymbolics({});
    EXPECT_THAT(parameter.symbolics(), IsEmpty());
    // An empty list differs from one never written: here the key remains and the reader returns no
    // entries, whereas a missing key makes it throw.
    EXPECT_TRUE(parameter.object()->contains("symbolics"));

    (*parameter.object())["symbolics"] = std::string("on,off");
    EXPECT_THROW((void)parameter.symbolics(), std::bad_variant_access);
    parameter.setSymbolics({"low", "high"});
    EXPECT_THAT(parameter.symbolics(), ElementsAre("low", "high"));
}

TEST(CameraParameter, CopiesShareOneObjectAndReadersReturnReferencesIntoIt) {
    CameraParameter original = CameraParameter::CreateParameter("int", "Gain", "1", "", false);
    // Taken before the write on purpose, to find out whether a reference from a reader survives a
    // later change made through another copy.
    const std::string& seen = original.value();
    CameraParameter copy = original;

    copy.setValue("a longer value that does not fit a small string buffer");

    EXPECT_EQ(original.object(), copy.object());
    EXPECT_EQ(original.value(), "a longer value that does not fit a small string buffer");
    // Equal addresses mean the setter assigned to the existing string. Erasing and inserting the
    // entry again would leave such references dangling.
    EXPECT_EQ(&seen, &original.value());
    EXPECT_EQ(seen, "a longer value that does not fit a small string buffer");
}

TEST(CameraParameter, WrapsAnExistingObjectWithoutCopyingIt) {
    auto object = std::make_shared<Object>();
    (*object)["parameter_name"] = std::string("Exposure");
    (*object)["other"] = std::int32_t{7};

    CameraParameter parameter(object);
    EXPECT_EQ(parameter.object(), object);
    EXPECT_EQ(parameter.name(), "Exposure");
    expectMissingKey([&] { (void)parameter.value(); });

    parameter.setValue("10ms");
    EXPECT_EQ(textUnder(*object, "parameter_value"), "10ms");
    // The two original entries plus "parameter_value": the wrapper wrote into the caller's object
    // and left the unrelated key alone.
    EXPECT_EQ(object->values().size(), 3u);
}

TEST(CameraParameter, RefusesANullObject) {
    // Refusing null in the constructor is what lets callers dereference object() without a check
    // of their own.
    EXPECT_THROW(CameraParameter(std::shared_ptr<Object>()), std::invalid_argument);
}

// --- CameraParameterStatus ---------------------------------------------------------------------

struct StatusCase {
    const char* label;
    CameraParameterStatus::Status status;
    // What status() must return, which differs from the status passed in when that one is outside
    // the enum's names.
    CameraParameterStatus::Status reads;
    const char* statusText;
    // Where the constructor's second text must land: "parameter_value" for Ok, "error_message"
    // otherwise.
    const char* textKey;
};

class CameraParameterStatusBuilt : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CameraParameterStatusBuilt, HoldsExactlyItsThreeKeys) {
    const StatusCase c = GetParam();
    const CameraParameterStatus record("Gain", "3 dB", c.status);
    const Object& object = *record.object();

    std::vector<std::string> expected{"parameter_name", "status", c.textKey};
    // Sorting is needed because the text key varies: "error_message" belongs before
    // "parameter_name", while "parameter_value" goes between the other two.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keysOf(object), expected);
    EXPECT_EQ(textUnder(object, "parameter_name"), "Gain");
    EXPECT_EQ(textUnder(object, "status"), c.statusText);
    EXPECT_EQ(textUnder(object, c.textKey), "3 dB");

    EXPECT_EQ(record.name(), "Gain");
    EXPECT_EQ(record.status(), c.reads);
    // value() returns the text from whichever key the status selects, so the caller reads a value
    // or an error message through one method.
    EXPECT_EQ(record.value(), "3 dB");
}

// The ForcedTwo row passes a number that is neither Ok nor Error and expects it to be recorded as
// an error in text, key and reading.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CameraParameterStatusBuilt,
    ::testing::Values(StatusCase{"Ok", CameraParameterStatus::Status::Ok,
                                 CameraParameterStatus::Status::Ok, "OK", "parameter_value"},
                      StatusCase{"Error", CameraParameterStatus::Status::Error,
                                 CameraParameterStatus::Status::Error, "ERROR", "error_message"},
                      StatusCase{"ForcedTwo", static_cast<CameraParameterStatus::Status>(2),
                                 CameraParameterStatus::Status::Error, "ERROR", "error_message"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.label); });

TEST(CameraParameterStatus, EmptyTextsMakeACompleteRecord) {
    const CameraParameterStatus record("", "", CameraParameterStatus::Status::Error);
    EXPECT_EQ(record.name(), "");
    EXPECT_EQ(record.value(), "");
    EXPECT_EQ(record.status(), CameraParameterStatus::Status::Error);
    // Empty texts are stored like others, so the error record still has its three keys.
    EXPECT_EQ(record.object()->values().size(), 3u);
}

TEST(CameraParameterStatus, OnlyTheExactTextOkReadsAsOk) {
    for (const char* text : {"ok", "OK ", " OK", "Ok", ""}) {
        SCOPED_TRACE(text);
        // Built anew each round, so the record holds "parameter_value" and no "error_message"
        // before its status text is altered.
        const CameraParameterStatus record("Gain", "3", CameraParameterStatus::Status::Ok);
        (*record.object())["status"] = std::string(text);
        EXPECT_EQ(record.status(), CameraParameterStatus::Status::Error);
        // The record then looks for an error message, which an Ok record never had.
        expectMissingKey([&] { (void)record.value(); });
    }
}

TEST(CameraParameterStatus, StatusOfAnotherKindFails) {
    // A const record still gives access to a changeable object, which is how these tests damage it
    // from outside.
    const CameraParameterStatus record("Gain", "3", CameraParameterStatus::Status::Ok);
    (*record.object())["status"] = true;
    // A status of the wrong kind is reported as such and not read as Error, unlike an unknown
    // text.
    EXPECT_THROW((void)record.status(), std::bad_variant_access);
    record.object()->erase("status");
    expectMissingKey([&] { (void)record.status(); });
}

// --- CameraStatus ------------------------------------------------------------------------------

struct CameraStatusCase {
    const char* label;
    CameraStatus::Status status;
    const char* text;
    CameraStatus::Status reads;
};

class CameraStatusBuilt : public ::testing::TestWithParam<CameraStatusCase> {};

TEST_P(CameraStatusBuilt, StoresOneTextAndReadsItBack) {
    const CameraStatusCase c = GetParam();
    const CameraStatus record(c.status);
    EXPECT_THAT(keysOf(*record.object()), ElementsAre("camera_status"));
    EXPECT_EQ(textUnder(*record.object(), "camera_status"), c.text);
    EXPECT_EQ(record.status(), c.reads);
    EXPECT_TRUE(record == c.reads);
    EXPECT_FALSE(record != c.reads);
    // Picks the opposite of the expected reading, so both operators are tried with a matching and
    // a differing status.
    const CameraStatus::Status other = c.reads == CameraStatus::Status::Online
                                           ? CameraStatus::Status::Offline
                                           : CameraStatus::Status::Online;
    EXPECT_FALSE(record == other);
    EXPECT_TRUE(record != other);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CameraStatusBuilt,
    ::testing::Values(CameraStatusCase{"Online", CameraStatus::Status::Online, "ONLINE",
                                       CameraStatus::Status::Online},
                      CameraStatusCase{"Offline", CameraStatus::Status::Offline, "OFFLINE",
                                       CameraStatus::Status::Offline},
                      CameraStatusCase{"ForcedTwo", static_cast<CameraStatus::Status>(2), "OFFLINE",
                                       CameraStatus::Status::Offline}),
    [](const ::testing::TestParamInfo<CameraStatusCase>& info) {
        // Test names come from the label because the Offline and ForcedTwo rows share the text
        // "OFFLINE", and names must be unique.
        return std::string(info.param.label);
    });

TEST(CameraStatus, SetStatusReplacesTheTextAndAnotherKind) {
    CameraStatus record(CameraStatus::Status::Online);
    // Going to Offline first makes the final "ONLINE" the work of the setter and not a leftover
    // from construction.
    record.setStatus(CameraStatus::Status::Offline);
    record.setStatus(CameraStatus::Status::Online);
    EXPECT_THAT(keysOf(*record.object()), ElementsAre("camera_status"));
    EXPECT_EQ(textUnder(*record.object(), "camera_status"), "ONLINE");

    (*record.object())["camera_status"] = std::uint32_t{0};
    // A number is not taken as the enum's value; the reader insists on text until setStatus stores
    // one again.
    EXPECT_THROW((void)record.status(), std::bad_variant_access);
    record.setStatus(CameraStatus::Status::Offline);
    EXPECT_EQ(textUnder(*record.object(), "camera_status"), "OFFLINE");
}

TEST(CameraStatus, AnyTextButOnlineReadsAsOffline) {
    for (const char* text : {"online", "ERROR", "", "ONLINE "}) {
        SCOPED_TRACE(text);
        const CameraStatus record(CameraStatus::Status::Online);
        (*record.object())["camera_status"] = std::string(text);
        EXPECT_EQ(record.status(), CameraStatus::Status::Offline);
        // The comparison agrees with status(): it judges the interpreted status, not the stored
        // text.
        EXPECT_TRUE(record == CameraStatus::Status::Offline);
    }
}

TEST(CameraStatus, MissingKeyFails) {
    const CameraStatus record(CameraStatus::Status::Online);
    record.object()->erase("camera_status");
    expectMissingKey([&] { (void)record.status(); });
    // Comparing needs the status too, so a missing key throws here instead of counting as unequal.
    expectMissingKey([&] { (void)(record == CameraStatus::Status::Online); });
}

} // namespace
