// The plug-in kit's parameter table: what setConfig takes and refuses with which message, the
// canonical texts, the order of the statuses, the getConfig records, and the declarations it
// refuses. One small "camera" of one parameter of each kind serves every case.

#include <Ostrel/PluginKit/ParameterTable.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Object.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace SDK = Ostrel::SDK;
namespace Kit = Ostrel::PluginKit;
using Status = SDK::CameraParameterStatus::Status;
using testing::ElementsAre;

/// The state a table reads and writes, and the name of each parameter applied, in order.
struct Camera {
    // These starting values are part of the expected JSON in the records test, for example 35 as
    // "35.0"; only rate is changed there first. Changing a default here means changing that text
    // too.
    bool flag = false;
    int level = 10;
    long long offset = 0;
    long long steps = 0;
    int floor = 5;
    int ceiling = 5;
    double gain = 0;
    double rate = 30;
    double temperature = 35;
    std::string label = "a";
    std::string mode = "fast";
    std::vector<std::string> sizes{"small", "large"};
    std::string size = "small";
    // Only apply functions append here, so an empty list proves that no setting got through, and a
    // repeated name means the same parameter was applied twice.
    std::vector<std::string> applied;

    // Declared last, so it is built after the fields and destroyed before them; the functions it
    // holds refer to those fields.
    Kit::ParameterTable table;

    // The table's functions capture this and references to fields. A copied or moved Camera would
    // hold functions that still point at the first object, so each test builds its own and leaves
    // it in place.
    Camera() { declare(); }

private:
    // Builds the apply function of a parameter. T is deduced from the field, so an int field gets
    // a function taking int and a long long field one taking long long.
    template <typename T> std::function<void(const T&)> store(const char* name, T& field) {
        // The name is captured as a pointer, not as text, so callers must pass something that
        // lives as long as the table, such as a string literal. The field is captured by reference
        // and must be a member of this Camera.
        return [this, name, &field](const T& value) {
            field = value;
            applied.emplace_back(name);
        };
    }

    // The order of the calls matters: the records test expects its JSON in exactly this order.
    void declare() {
        table.addBool(
            "flag", "A switch", [this] { return flag; }, store("flag", flag));
        // Both limits are set, so a refusal names the range: 105 is a multiple of 5 but lies above
        // 100. 12 is in range but leaves a remainder of 2, so it meets the increment's message
        // instead.
        table
            .addInt(
                "level", "Steps of 5 from 0", [this] { return level; }, store("level", level))
            .min(0)
            .max(100)
            .increment(5);
        // With no limits declared, the whole 64-bit range has to pass; the case
        // -9223372036854775808 is the lowest value a long long can hold.
        table.addInt(
            "offset", "Any whole number", [this] { return offset; }, store("offset", offset));
        // An increment without a min also has to work below zero: -4 is taken as a multiple of 2,
        // while -3 is refused.
        table
            .addInt(
                "steps", "Even numbers, no limits", [this] { return steps; }, store("steps", steps))
            .increment(2);
        // One limit alone has its own wording: this one gives "must be at least 5", and the max of
        // 'ceiling' gives "must be at most 5".
        table
            .addInt(
                "floor", "From 5 up", [this] { return floor; }, store("floor", floor))
            .min(5);
        table
            .addInt(
                "ceiling", "Up to 5", [this] { return ceiling; }, store("ceiling", ceiling))
            .max(5);
        // 0.1 has no exact binary form: 0.3 / 0.1 gives slightly less than 3 in doubles. An exact
        // test for multiples would refuse 0.3, which is why the check needs a tolerance, yet 0.25
        // at 2.5 steps must still fail.
        table
            .addFloat(
                "gain", "Gain in dB", [this] { return gain; }, store("gain", gain))
            .min(0)
            .max(24)
            .increment(0.1);
        // The max is large enough to tell two number formats apart: as a value it is written
        // "1e+06", as a limit "1000000".
        table
            .addFloat(
                "rate", "Frames per second", [this] { return rate; }, store("rate", rate))
            .min(0.5)
            .max(1000000);
        // No apply function is given, and that alone makes the parameter read-only with the
        // standard message. The one decimal turns the reading 35 into "35.0".
        table.addFloat("temperature", "A reading", [this] { return temperature; }).decimals(1);
        table
            .addString(
                "label", "Any text but blank", [this] { return label; }, store("label", label))
            .check([](const std::string& text) {
                // The text given to refuse becomes the whole message of the exception that set()
                // throws, with nothing added around it.
                if (text.empty()) {
                    Kit::refuse("'label' is empty");
                }
            });
        table.addEnum(
            "mode", "Fixed entries", {"fast", "slow"}, [this] { return mode; },
            store("mode", mode));
        // The entries come from a function over sizes, so a test can change the list after the
        // declaration and see the next set() follow it.
        table.addEnum(
            "size", "Entries asked for each time", [this] { return sizes; },
            [this] { return size; }, store("size", size));
        // Unlike 'temperature' this one has an apply function, so it is readOnly that must stop
        // the setting. If it did not, "locked" would show up in applied and the test of refused
        // values would fail.
        table
            .addInt(
                "locked", "Read-only with a reason", [] { return 7; },
                [this](int) { applied.emplace_back("locked"); })
            .readOnly("'locked' is read-only while acquiring");
    }
};

// --- One value at a time: accepted with its canonical text, or refused with its message -------

struct SetCase {
    const char* name;
    const char* text;
    // Selects the branch of the test: the returned text is compared when true, the exception's
    // message when false.
    bool ok;
    const char* answer; // the canonical text when ok, else the whole message
};

// GoogleTest prints a parameter with this operator when a case fails; without it the report would
// show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const SetCase& c) {
    return out << c.name << "=" << c.text;
}

// Each row runs on a new Camera, so rows do not depend on each other and can be added anywhere.
// Answers are compared as whole texts, not as parts.
const SetCase s_setCases[] = {
    // bool
    {"flag", "true", true, "true"},
    {"flag", "1", true, "true"},
    {"flag", "0", true, "false"},
    {"flag", "false", true, "false"},
    {"flag", "yes", false, "'yes' is not true, false, 1 or 0 ('flag' is a bool)"},
    {"flag", "True", false, "'True' is not true, false, 1 or 0 ('flag' is a bool)"},
    // int: parsing of the whole text, limits, increment from the min
    {"level", "15", true, "15"},
    {"level", "0015", true, "15"},
    {"level", "0", true, "0"},
    {"level", "100", true, "100"},
    {"level", "1.5", false, "'1.5' is not an integer ('level' is an int)"},
    {"level", " 15", false, "' 15' is not an integer ('level' is an int)"},
    {"level", "+15", false, "'+15' is not an integer ('level' is an int)"},
    {"level", "", false, "'' is not an integer ('level' is an int)"},
    {"level", "99999999999999999999", false,
     "'99999999999999999999' is not an integer ('level' is an int)"},
    {"level", "-5", false, "'level' must be between 0 and 100, got -5"},
    {"level", "105", false, "'level' must be between 0 and 100, got 105"},
    {"level", "12", false, "'level' must be a multiple of the increment 5, got 12"},
    {"offset", "-9223372036854775808", true, "-9223372036854775808"},
    {"steps", "-4", true, "-4"},
    {"steps", "-3", false, "'steps' must be a multiple of the increment 2, got -3"},
    {"floor", "4", false, "'floor' must be at least 5, got 4"},
    {"ceiling", "6", false, "'ceiling' must be at most 5, got 6"},
    // float: finite numbers only, steps with some tolerance, the shortest canonical text
    {"gain", "6.5", true, "6.5"},
    {"gain", "0.3", true, "0.3"},
    {"gain", "1e1", true, "10"},
    {"gain", "24.0", true, "24"},
    {"gain", "0.25", false, "'gain' must be a multiple of the increment 0.1, got 0.25"},
    {"gain", "24.1", false, "'gain' must be between 0 and 24, got 24.1"},
    {"gain", "-0.1", false, "'gain' must be between 0 and 24, got -0.1"},
    {"gain", "nan", false, "'nan' is not a finite number ('gain' is a float)"},
    {"gain", "inf", false, "'inf' is not a finite number ('gain' is a float)"},
    {"gain", "6,5", false, "'6,5' is not a finite number ('gain' is a float)"},
    {"rate", "1000000", true, "1e+06"},
    {"rate", "0.4", false, "'rate' must be between 0.5 and 1000000, got 0.4"},
    // string and its check, enums with fixed and asked-for entries
    {"label", "any text", true, "any text"},
    {"label", "", false, "'label' is empty"},
    {"mode", "slow", true, "slow"},
    {"mode", "Slow", false, "'Slow' is not a value of 'mode' (choose from fast, slow)"},
    {"size", "large", true, "large"},
    {"size", "huge", false, "'huge' is not a value of 'size' (choose from small, large)"},
    // read-only, the camera base's "Version", unknown names
    {"temperature", "20", false, "'temperature' is read-only"},
    {"locked", "7", false, "'locked' is read-only while acquiring"},
    {"Version", "2.0", false, "'Version' is read-only"},
    {"nonsense", "1", false, "unknown parameter 'nonsense'"},
    {"", "1", false, "unknown parameter ''"},
};

class ParameterTableSetTest : public testing::TestWithParam<SetCase> {};

TEST_P(ParameterTableSetTest, AcceptsOrRefusesWithTheStandardText) {
    const SetCase& c = GetParam();
    Camera camera;
    if (c.ok) {
        EXPECT_EQ(camera.table.set(c.name, c.text), c.answer);
        // Exactly one entry is allowed, so applying the value twice fails as well as not applying
        // it.
        EXPECT_THAT(camera.applied, ElementsAre(c.name));
        return;
    }
    // EXPECT_THROW would check only the type; the catch is needed to compare the message. An
    // exception of another type is not caught here and fails the test.
    try {
        camera.table.set(c.name, c.text);
        // This records the failure without leaving the test, so the check of applied below still
        // runs and shows whether the value also got through.
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& refusal) {
        EXPECT_STREQ(refusal.what(), c.answer);
    }
    EXPECT_TRUE(camera.applied.empty()) << "a refused value is never applied";
}

INSTANTIATE_TEST_SUITE_P(Values, ParameterTableSetTest, testing::ValuesIn(s_setCases));

// The canonical text alone does not show what the apply function received, so the fields are read
// here. "0015" must arrive as decimal 15; read as octal it would be 13.
TEST(ParameterTable, AppliesTheParsedValue) {
    Camera camera;
    camera.table.set("level", "0015");
    camera.table.set("gain", "1e1");
    camera.table.set("flag", "1");
    EXPECT_EQ(camera.level, 15);
    EXPECT_EQ(camera.gain, 10.0);
    EXPECT_TRUE(camera.flag);
}

TEST(ParameterTable, EntriesAskedForChangeWhatIsTaken) {
    Camera camera;
    // "large" was an entry when the parameter was declared and now is not. The current size
    // "small" is no entry any more either, which must not stop "tiny" from being set.
    camera.sizes = {"tiny"};
    EXPECT_THROW(camera.table.set("size", "large"), std::invalid_argument);
    EXPECT_EQ(camera.table.set("size", "tiny"), "tiny");
}

// --- setConfig: one status per parameter, in order --------------------------------------------

std::vector<std::string> s_logged;

// Appends to s_logged, which outlives a single test, so a test that compares the log has to clear
// it first. The last two arguments are ignored.
void recordLog(SDK::PluginLogLevel level, const std::string& message, const std::string&,
               std::int32_t) {
    s_logged.push_back(SDK::PluginLogger::logLevelToString(level) + " " + message);
}

SDK::CameraParameter setting(const char* name, const char* value) {
    SDK::CameraParameter parameter;
    parameter.setName(name);
    parameter.setValue(value);
    return parameter;
}

// Joins the three parts of a status into one text to compare. The value is the canonical text when
// Ok and the message otherwise; an empty name leaves a leading blank, as in " ERROR the parameter
// has no ...".
std::string statusText(const SDK::CameraParameterStatus& status) {
    return status.name() + (status.status() == Status::Ok ? " OK " : " ERROR ") + status.value();
}

// Good and bad settings alternate, so the test shows that a refusal neither stops the later
// settings nor undoes the earlier ones.
TEST(ParameterTable, SetConfigAnswersEachParameterInOrderAndAppliesTheGoodOnes) {
    Camera camera;
    SDK::PluginLogger logger("kit");
    s_logged.clear();
    logger.registerCallback("test", &recordLog);
    // No name is ever set here, which is a different case from an empty name: set("", "1") answers
    // "unknown parameter ''".
    SDK::CameraParameter noName;
    noName.setValue("1");
    SDK::CameraParameter noValue;
    noValue.setName("level");
    std::vector<std::string> told;

    // Six settings give six statuses, 'level' three times among them: 20 is taken, the one without
    // a value is refused, and 25 is taken last.
    const auto statuses = camera.table.setConfig(
        {setting("level", "20"), setting("gain", "99"), noName, setting("mode", "slow"), noValue,
         setting("level", "25")},
        logger, "cam-0", [&told](const std::string& name, const std::string& canonical) {
            // Called for accepted settings only, with the canonical text, so three of the six
            // settings arrive here.
            told.push_back(name + "=" + canonical);
        });

    std::vector<std::string> texts;
    for (const SDK::CameraParameterStatus& status : statuses) {
        texts.push_back(statusText(status));
    }
    EXPECT_THAT(texts,
                ElementsAre("level OK 20", "gain ERROR 'gain' must be between 0 and 24, got 99",
                            " ERROR the parameter has no \"parameter_name\" text", "mode OK slow",
                            "level ERROR 'level' has no \"parameter_value\" text", "level OK 25"));
    EXPECT_THAT(told, ElementsAre("level=20", "mode=slow", "level=25"));
    EXPECT_THAT(camera.applied, ElementsAre("level", "mode", "level"));
    EXPECT_EQ(camera.level, 25);
    // Only the table's refusals are logged, once each, at Info.
    EXPECT_THAT(s_logged, ElementsAre("INFO [kit] cam-0: 'gain' must be between 0 and 24, got 99"));
}

// Separates two kinds of failure in an apply function: a refusal becomes an error status, while
// any other exception, here a runtime_error, leaves setConfig and the caller gets no statuses.
TEST(ParameterTable, SetConfigPassesOnWhatAnApplyFunctionThrowsBesidesARefusal) {
    Kit::ParameterTable table;
    table.addInt(
        "broken", "", [] { return 0; }, [](int) { throw std::runtime_error("device"); });
    table.addInt(
        "picky", "", [] { return 0; }, [](int) { Kit::refuse("not now"); });
    SDK::PluginLogger logger("kit");
    logger.registerCallback("test", &recordLog);

    const auto statuses = table.setConfig({setting("picky", "1")}, logger, "cam-0");
    // An assertion, not an expectation, because the next line reads the first element and must not
    // do so on an empty list.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statusText(statuses[0]), "picky ERROR not now");
    EXPECT_THROW(table.setConfig({setting("broken", "1")}, logger, "cam-0"), std::runtime_error);
}

// --- getConfig: the records, as CameraParameter::CreateParameter and the setters write them ---

TEST(ParameterTable, RecordsHoldTypeValueLimitsAndEntriesInTheOrderDeclared) {
    Camera camera;
    // Written straight to the field, not through set(), so the record can show it only by calling
    // the read function. The same number then appears in both formats, as value and as max.
    camera.rate = 1000000;
    std::vector<std::string> records;
    for (const SDK::CameraParameter& record : camera.table.records()) {
        // Comparing the whole JSON text also proves which keys are absent, such as "min" and "max"
        // for a parameter without limits.
        records.push_back(SDK::Object::toString(record.object()));
    }
    // Keys in byte order: description, inc, max, min, parameter_name, parameter_value,
    // read_only, symbolics, type. Limits in plain decimals, values in the shortest text.
    EXPECT_THAT(
        records,
        ElementsAre(
            R"({"description":"A switch","parameter_name":"flag","parameter_value":"false",)"
            R"("read_only":false,"type":"bool"})",
            R"({"description":"Steps of 5 from 0","inc":"5","max":"100","min":"0",)"
            R"("parameter_name":"level","parameter_value":"10","read_only":false,"type":"int"})",
            R"({"description":"Any whole number","parameter_name":"offset",)"
            R"("parameter_value":"0","read_only":false,"type":"int"})",
            R"({"description":"Even numbers, no limits","inc":"2","parameter_name":"steps",)"
            R"("parameter_value":"0","read_only":false,"type":"int"})",
            R"({"description":"From 5 up","min":"5","parameter_name":"floor",)"
            R"("parameter_value":"5","read_only":false,"type":"int"})",
            R"({"description":"Up to 5","max":"5","parameter_name":"ceiling",)"
            R"("parameter_value":"5","read_only":false,"type":"int"})",
            R"({"description":"Gain in dB","inc":"0.1","max":"24","min":"0",)"
            R"("parameter_name":"gain","parameter_value":"0","read_only":false,"type":"float"})",
            R"({"description":"Frames per second","max":"1000000","min":"0.5",)"
            R"("parameter_name":"rate","parameter_value":"1e+06","read_only":false,)"
            R"("type":"float"})",
            R"({"description":"A reading","parameter_name":"temperature",)"
            R"("parameter_value":"35.0","read_only":true,"type":"float"})",
            R"({"description":"Any text but blank","parameter_name":"label",)"
            R"("parameter_value":"a","read_only":false,"type":"string"})",
            R"({"description":"Fixed entries","parameter_name":"mode","parameter_value":"fast",)"
            R"("read_only":false,"symbolics":["fast","slow"],"type":"enum"})",
            R"({"description":"Entries asked for each time","parameter_name":"size",)"
            R"("parameter_value":"small","read_only":false,"symbolics":["small","large"],)"
            R"("type":"enum"})",
            R"({"description":"Read-only with a reason","parameter_name":"locked",)"
            R"("parameter_value":"7","read_only":true,"type":"int"})"));
}

// --- Declarations the table refuses --------------------------------------------------------------

struct DeclarationCase {
    // Also used as the test's name by the function at the end of the instantiation, so it must be
    // unique and hold only letters, digits and underscores.
    const char* label;
    // Makes one faulty declaration on the table it is given, which already holds a parameter
    // "taken".
    std::function<void(Kit::ParameterTable&)> declare;
};

std::ostream& operator<<(std::ostream& out, const DeclarationCase& c) {
    return out << c.label;
}

class ParameterTableDeclarationTest : public testing::TestWithParam<DeclarationCase> {};

TEST_P(ParameterTableDeclarationTest, IsRefusedAndAddsNothing) {
    Kit::ParameterTable table;
    // Gives the case "Twice" a name to collide with, an int against a bool, and sets the count
    // that must stay at 1.
    table.addInt("taken", "", [] { return 0; });
    EXPECT_THROW(GetParam().declare(table), std::invalid_argument);
    // A declaration that threw after adding its parameter would leave 2 records here.
    EXPECT_EQ(table.records().size(), 1u);
}

// At namespace scope, so the lambdas below can use it without a capture.
const auto readZero = [] { return 0; };

INSTANTIATE_TEST_SUITE_P(
    Faults, ParameterTableDeclarationTest,
    testing::Values(
        DeclarationCase{"EmptyName", [](Kit::ParameterTable& t) { t.addInt("", "", readZero); }},
        DeclarationCase{"Version",
                        [](Kit::ParameterTable& t) { t.addInt("Version", "", readZero); }},
        DeclarationCase{
            "Twice", [](Kit::ParameterTable& t) { t.addBool("taken", "", [] { return true; }); }},
        DeclarationCase{"NoRead", [](Kit::ParameterTable& t) { t.addInt("x", "", nullptr); }},
        DeclarationCase{"NoEntries",
                        [](Kit::ParameterTable& t) {
                            // The name and the read function are both valid, so the default
                            // Entries is the only thing left to refuse.
                            t.addEnum("x", "", Kit::EnumParameter::Entries(), [] { return ""; });
                        }}),
    [](const testing::TestParamInfo<DeclarationCase>& info) { return info.param.label; });

TEST(ParameterTable, RefusesLimitsThatCannotHold) {
    Kit::ParameterTable table;
    // The reference is used again after addFloat below, so adding a parameter must not invalidate
    // references to earlier ones.
    Kit::IntParameter& level = table.addInt("level", "", readZero).min(10);
    EXPECT_THROW(level.max(9), std::invalid_argument);
    EXPECT_THROW(level.increment(0), std::invalid_argument);
    // Here the max comes first, so the min is the one checked against it: limits are compared in
    // whichever order they are set.
    Kit::FloatParameter& gain = table.addFloat("gain", "", [] { return 0.0; }).max(1);
    EXPECT_THROW(gain.min(2), std::invalid_argument);
    // Minus infinity is below the max of 1 and would pass a plain comparison of the limits, so it
    // has to be refused for not being finite.
    EXPECT_THROW(gain.min(-std::numeric_limits<double>::infinity()), std::invalid_argument);
    // Every ordering comparison with NaN is false, so a test such as "not above zero" written as
    // <= 0 would let it through.
    EXPECT_THROW(gain.increment(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    // A max equal to the min is allowed and leaves the single value 10; only 9, below the min, was
    // refused.
    EXPECT_NO_THROW(level.max(10));
}

} // namespace
