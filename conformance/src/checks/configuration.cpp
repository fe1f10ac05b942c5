// The checks of a camera's configuration, read and set while it is connected: the records
// getConfig gives are well formed, "Version" comes once, setConfig answers one status per
// setting, refuses what it must (unknown names, read-only parameters, values outside the limits)
// and takes valid values so that getConfig reads them back. Every value a check sets is set back
// before the next check.

#include "../Checks.h"
#include "../Support.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

namespace Ostrel::Conformance {

namespace {

using Text::decimal;
using Text::flagIn;
using Text::numberIn;
using Text::numberText;

// ---------------------------------------------------------------------------------------------
// Values of a parameter

bool onStep(long long value, long long base, long long increment) {
    // The distance is taken in unsigned arithmetic because the signed difference can overflow: the
    // largest long long and a base of -1 are 2^63 apart, which fits only the unsigned type. The
    // increment must be above 0, which numericLimitsFault tests before it calls this. With base 1
    // and increment 2, 7 is on a step (distance 6) and 8 is not (distance 7).
    const auto distance =
        value >= base
            ? static_cast<unsigned long long>(value) - static_cast<unsigned long long>(base)
            : static_cast<unsigned long long>(base) - static_cast<unsigned long long>(value);
    return distance % static_cast<unsigned long long>(increment) == 0;
}

bool onStep(double value, double base, double increment) {
    const double steps = (value - base) / increment;
    // Decimal steps are rarely exact in binary: 0.3 from 0 by 0.1 comes out just below 3 steps.
    // The tolerance is a millionth of a step, growing with the number of steps as the rounding
    // error does.
    return std::fabs(steps - std::round(steps)) <= 1e-6 * std::max(1.0, std::fabs(steps));
}

/// Whether two values of a parameter of \p type mean the same (numbers compared as numbers).
bool sameValue(const std::string& type, const std::string& a, const std::string& b) {
    // Identical texts are equal whatever the type, even when they do not parse as that type.
    if (a == b) {
        return true;
    }
    if (type == SDK::ParameterType::Int) {
        const auto x = numberIn<long long>(a);
        const auto y = numberIn<long long>(b);
        // Both sides have to parse. A text that is no integer equals nothing but itself.
        return x && y && *x == *y;
    }
    if (type == SDK::ParameterType::Float) {
        const auto x = numberIn<double>(a);
        const auto y = numberIn<double>(b);
        // The tolerance is absolute up to magnitude 1 and relative above it: 1000 and 1000.0005
        // count as the same (0.0005 against 0.001), while 0.1 and 0.1001 do not (0.0001 against
        // 0.000001). This lets a camera print a float with other digits than it was sent.
        return x && y && std::fabs(*x - *y) <= 1e-6 * std::max({1.0, std::fabs(*x), std::fabs(*y)});
    }
    if (type == SDK::ParameterType::Bool) {
        const auto x = flagIn(a);
        // x is known to hold a flag here, so a b that is no flag compares unequal.
        return x && x == flagIn(b);
    }
    // Strings and enums end here: for them only the identical text counts as the same value.
    return false;
}

// Derived from the camera's own names, so it cannot hit an existing record even if a camera has a
// parameter called like the base. The same records give the same name, so the checks that use it
// try the same parameter.
std::string unknownParameter(const std::vector<Record>& records) {
    std::vector<std::string> names;
    for (const Record& record : records) {
        names.push_back(record.name);
    }
    return unusedName("ostrel-check-no-such-parameter", names);
}

// ---------------------------------------------------------------------------------------------
// What a well-formed record is: one rule after the other, each assuming the earlier ones held.

enum class Kind { Text, Flag, Texts };

// An optional key may be absent, but when it is there it must have the kind given here.
struct KeyRule {
    const char* key;
    Kind kind;
    bool required; // CameraParameter::CreateParameter writes it
};

// keysFault goes through the rows in order and reports the first that fails. The "description" is
// not copied into Record, so this table is the one place where it is examined.
constexpr KeyRule s_recordKeys[] = {
    {"parameter_name", Kind::Text, true}, {"parameter_value", Kind::Text, true},
    {"type", Kind::Text, true},           {"description", Kind::Text, true},
    {"read_only", Kind::Flag, true},      {"min", Kind::Text, false},
    {"max", Kind::Text, false},           {"inc", Kind::Text, false},
    {"symbolics", Kind::Texts, false},
};

// Asks which alternative the variant holds and converts nothing: a bool under a Text key fails
// even if it could be printed.
bool holds(const SDK::ObjectValue& value, Kind kind) {
    switch (kind) {
    case Kind::Text:
        return std::holds_alternative<std::string>(value);
    case Kind::Flag:
        return std::holds_alternative<bool>(value);
    case Kind::Texts:
        return std::holds_alternative<std::vector<std::string>>(value);
    }
    // Reached just for a value outside the enumerators; it gives every path a result.
    return false;
}

using RecordFault = std::optional<std::string>;

// Looks at the raw object because a Record cannot tell a missing key from one of the wrong kind:
// both leave the field empty. Once this rule has passed, the later ones can take an empty min, max
// or increment as "not given".
RecordFault keysFault(const SDK::Object& object, const Record& record) {
    for (const KeyRule& rule : s_recordKeys) {
        const char* kind = rule.kind == Kind::Text   ? "a text"
                           : rule.kind == Kind::Flag ? "a bool"
                                                     : "a list of texts";
        if (!object.contains(rule.key)) {
            if (rule.required) {
                return std::string("has no \"") + rule.key + "\"";
            }
        } else if (!holds(object.at(rule.key), rule.kind)) {
            return std::string("has a \"") + rule.key + "\" that is not " + kind;
        }
    }
    // Tested after the loop, when "parameter_name" is known to be there as a text, so an empty
    // name here really is an empty text.
    if (record.name.empty()) {
        return "has an empty name";
    }
    return std::nullopt;
}

RecordFault typeFault(const SDK::Object&, const Record& record) {
    using Type = SDK::ParameterType;
    // Pointers, so that the names are compared without being copied into the list.
    for (const std::string* name :
         {&Type::Bool, &Type::Int, &Type::Float, &Type::String, &Type::Enum}) {
        if (record.type == *name) {
            return std::nullopt;
        }
    }
    return "has the type " + Text::quoted(record.type) + " (types: bool, int, float, string, enum)";
}

RecordFault valueFault(const SDK::Object&, const Record& record) {
    // Strings and enums fall through to true: any text is a string, and entriesFault compares an
    // enum's value with its entries. An unknown type would pass here as well, which is why
    // typeFault has to run earlier.
    const bool parses =
        record.type == SDK::ParameterType::Bool    ? flagIn(record.value).has_value()
        : record.type == SDK::ParameterType::Int   ? numberIn<long long>(record.value).has_value()
        : record.type == SDK::ParameterType::Float ? numberIn<double>(record.value).has_value()
                                                   : true;
    if (!parses) {
        return "has the value " + Text::quoted(record.value) + ", which is no " + record.type;
    }
    return std::nullopt;
}

template <typename T> RecordFault numericLimitsFault(const Record& record) {
    // Dereferenced without a test, because valueFault has already shown that the value parses as
    // T. Running this rule before that one would read an empty optional.
    const T value = *numberIn<T>(record.value);
    std::optional<T> min;
    std::optional<T> max;
    std::optional<T> increment;
    // Each tuple joins a text of the record, the optional that receives its number and the key for
    // the message. The pointers let the loop write to the three locals above.
    for (auto [text, target, key] :
         {std::tuple{&record.min, &min, "min"}, std::tuple{&record.max, &max, "max"},
          std::tuple{&record.increment, &increment, "inc"}}) {
        // An empty text leaves its optional unset, which the tests below take as "no such limit".
        // The assignment inside the condition stores the number and tests in one go whether there
        // was one.
        if (!text->empty() && !(*target = numberIn<T>(*text))) {
            return std::string("has the ") + key + " " + Text::quoted(*text) + ", which is no " +
                   record.type;
        }
    }
    // Comes before the test of the value, since no value could lie within a min of 10 and a max of
    // 5 and the message would blame the value instead of the limits.
    if (min && max && *min > *max) {
        return "has the min " + record.min + " above its max " + record.max;
    }
    // Negated instead of written as <= 0, so that a NaN, for which every ordering comparison is
    // false, would be refused too. It also keeps 0 out of the division in onStep.
    if (increment && !(*increment > 0)) {
        return "has the increment " + record.increment + ", which is not above 0";
    }
    // Each limit counts by itself, so a record with just a min is still checked on that side; the
    // missing side stays blank in the message.
    if ((min && value < *min) || (max && value > *max)) {
        return "has the value " + record.value + " outside " + record.min + ".." + record.max;
    }
    // Steps are counted from the min, or from 0 without one. With min 1 and increment 2, the value
    // 4 is refused because it lies 3 away; without the min it passes as two steps from 0.
    if (increment && !onStep(value, min.value_or(T{}), *increment)) {
        return "has the value " + record.value + ", which is not " +
               (min ? record.min : std::string("0")) + " plus a multiple of the increment " +
               record.increment;
    }
    return std::nullopt;
}

RecordFault limitsFault(const SDK::Object&, const Record& record) {
    if (record.type == SDK::ParameterType::Int) {
        return numericLimitsFault<long long>(record);
    }
    if (record.type == SDK::ParameterType::Float) {
        return numericLimitsFault<double>(record);
    }
    // What is left here is a bool, a string or an enum, and for those even a single limit is a
    // contradiction.
    if (!record.min.empty() || !record.max.empty() || !record.increment.empty()) {
        return "has a min, max or increment, which a " + record.type + " parameter cannot use";
    }
    return std::nullopt;
}

RecordFault entriesFault(const SDK::Object&, const Record& record) {
    const std::vector<std::string>& entries = record.entries;
    // Entries on another type are a fault, and no entries on another type are what is expected, so
    // the rest of the function deals with enums alone.
    if (record.type != SDK::ParameterType::Enum) {
        return entries.empty()
                   ? RecordFault()
                   : "lists entries, which only an enum has (it is a " + record.type + ")";
    }
    if (entries.empty()) {
        return RecordFault("is an enum without entries (\"symbolics\")");
    }
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        // The search covers just the entries before this one, and finding nothing returns its end,
        // which is the entry itself. In A, B, A the third entry finds the first and is reported as
        // listed twice. An empty entry is a fault at its first appearance.
        if (entry->empty() || std::find(entries.begin(), entry, *entry) != entry) {
            return "lists the entry " + Text::quoted(*entry) + (entry->empty() ? "" : " twice");
        }
    }
    // The value must match an entry character for character; no comparison by meaning is made for
    // enums.
    if (std::find(entries.begin(), entries.end(), record.value) == entries.end()) {
        return "has the value " + Text::quoted(record.value) +
               ", which is not among its entries (" + Text::joined(entries, ", ") + ")";
    }
    return std::nullopt;
}

RecordFault recordFault(const SDK::CameraParameter& parameter) {
    using Rule = RecordFault (*)(const SDK::Object&, const Record&);
    // The order matters: limitsFault dereferences the number that valueFault has parsed, and
    // valueFault relies on typeFault having refused unknown types. The first fault ends the walk,
    // so a record yields at most one, and a new rule belongs after those it relies on.
    static constexpr Rule s_rules[] = {keysFault, typeFault, valueFault, limitsFault, entriesFault};
    const Record record = recordOf(parameter);
    for (Rule rule : s_rules) {
        if (RecordFault fault = rule(*parameter.object(), record)) {
            return fault;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Setting parameters

/// The camera's answer to one setting: accepted or not, and the value or the message.
struct Answer {
    bool ok = false;
    // Empty when the status has no text under the key that belongs to its outcome.
    std::string text;
};

Answer setOne(Context& context, const std::string& name, const std::string& value) {
    const std::vector<SDK::CameraParameterStatus> statuses = call(context, "safeSetConfig", [&] {
        return context.device().safeSetConfig({setting(name, value)});
    });
    // Any other count leaves no answer that could be tied to the setting, and front() below needs
    // an element. Throwing a Fault spares the callers a third outcome besides accepted and
    // refused.
    if (statuses.size() != 1) {
        throw Fault("answered " + counted(statuses.size(), "status", "statuses") +
                    " for the one setting " + name + "=" + value);
    }
    const SDK::Object& status = *statuses.front().object();
    // Just the exact text "OK" counts as accepted. A status that is missing or of another kind
    // reads as an empty text and so counts as refused.
    const bool ok = textOr(status, "status", "") == "OK";
    return {ok, textOr(status, ok ? "parameter_value" : "error_message", "")};
}

/// The value getConfig reports now for \p name, or nothing when no record has that name.
std::optional<std::string> valueInForce(Context& context, const std::string& name) {
    // Asks the camera anew. The configuration kept in the context is the one configGet stored, and
    // it does not follow the settings made since.
    const std::vector<SDK::CameraParameter> config =
        call(context, "safeGetConfig", [&] { return context.device().safeGetConfig(); });
    for (const SDK::CameraParameter& parameter : config) {
        const Record record = recordOf(parameter);
        if (record.name == name) {
            return record.value;
        }
    }
    return std::nullopt;
}

/// A value to try on a parameter: what it is, and why it should be refused or taken.
struct Probe {
    std::string value;
    std::string why;
};

template <typename T> std::vector<Probe> numericOutOfRange(const Record& record) {
    // Each side is probed on its own: a record with a max but no min yields one probe, and one
    // with neither yields none.
    const auto min = numberIn<T>(record.min);
    const auto max = numberIn<T>(record.max);
    const auto increment = numberIn<T>(record.increment);
    // The distance to go beyond a limit: the increment if there is one, otherwise 1 for integers.
    // For floats without an increment it grows with the limit, because a small step can vanish in
    // rounding: 1e20 + 1 is still 1e20, while 1e20 + 1e20 clearly lies outside.
    const auto stepFrom = [&](T bound) {
        if constexpr (std::is_integral_v<T>) {
            return increment.value_or(T{1});
        } else {
            return increment.value_or(std::max(T{1}, std::fabs(bound)));
        }
    };
    std::vector<Probe> probes;
    // The room is tested by subtracting from the largest T, since adding first could overflow. A
    // max of 100 without an increment gives the probe 101; a max equal to the largest long long
    // gives none, as no larger value can be written.
    if (max && *max <= std::numeric_limits<T>::max() - stepFrom(*max)) {
        probes.push_back({numberText(*max + stepFrom(*max)), "above the max " + record.max});
    }
    // The mirror image for the min. It uses lowest() because min() of a floating-point type is its
    // smallest positive normal number, not its most negative one.
    if (min && *min >= std::numeric_limits<T>::lowest() + stepFrom(*min)) {
        probes.push_back({numberText(*min - stepFrom(*min)), "below the min " + record.min});
    }
    return probes;
}

std::vector<Probe> outOfRange(const Record& record) {
    if (record.type == SDK::ParameterType::Int) {
        return numericOutOfRange<long long>(record);
    }
    if (record.type == SDK::ParameterType::Float) {
        return numericOutOfRange<double>(record);
    }
    if (record.type == SDK::ParameterType::Enum) {
        // Made from the entries themselves, so the probe is not one of them whatever the camera
        // lists.
        return {{unusedName("ostrel-check-not-an-entry", record.entries), "not among its entries"}};
    }
    // Bools and strings have no limits or entries to break, so they yield no probes and do not
    // count as tried.
    return {};
}

// Prefers the min, then one step above it, then the max. For 0 to 10 with increment 5, a value of
// 10 gives 0 and a value of 0 gives 5; without the increment, 0 gives 10.
template <typename T> std::string otherNumberInRange(const Record& record) {
    const auto min = numberIn<T>(record.min);
    const auto max = numberIn<T>(record.max);
    const auto increment = numberIn<T>(record.increment);
    // With one side open, the record does not name a range to choose from, so the current value is
    // used again.
    if (!min || !max) {
        return record.value;
    }
    // Compared as numbers, so a float min that is merely written differently from the current
    // value does not pass for another value.
    if (!sameValue(record.type, record.value, record.min)) {
        return record.min;
    }
    // Makes sure that one step above the min is still within the max. Comparing with max minus
    // increment avoids adding to the min before the result is known to fit.
    if (increment && *min <= *max - *increment) {
        return numberText(*min + *increment);
    }
    return record.max;
}

/// A valid value of \p record other than its current one where the record says of one: the
/// flipped bool, the min (or the next step) of a bounded number, another entry of an enum;
/// otherwise the current value.
std::string otherValidValue(const Record& record) {
    if (record.type == SDK::ParameterType::Bool) {
        // Each text flips within its own spelling, so a camera that reports "1" is sent "0" and
        // not "false".
        static const std::map<std::string, std::string> s_flipped{
            {"true", "false"}, {"false", "true"}, {"1", "0"}, {"0", "1"}};
        return s_flipped.at(record.value);
    }
    if (record.type == SDK::ParameterType::Int) {
        return otherNumberInRange<long long>(record);
    }
    if (record.type == SDK::ParameterType::Float) {
        return otherNumberInRange<double>(record);
    }
    if (record.type == SDK::ParameterType::Enum) {
        // The first entry that differs is enough. An enum with a single entry leaves the loop and
        // keeps its value.
        for (const std::string& entry : record.entries) {
            if (entry != record.value) {
                return entry;
            }
        }
    }
    // For a string, the record says nothing about which other texts are valid, so the current one
    // is sent. The read-back check then still shows that setting it is accepted.
    return record.value;
}

// ---------------------------------------------------------------------------------------------
// The checks

Outcome configGet(Context& context) {
    // Kept in the camera's state as the common starting point: the other checks here take names,
    // limits and original values from this copy and do not read the configuration again for them.
    context.camera->config =
        call(context, "safeGetConfig", [&] { return context.device().safeGetConfig(); });
    return pass(counted(context.camera->config.size(), "record"));
}

Outcome configRecords(Context& context) {
    const std::vector<SDK::CameraParameter>& config = context.camera->config;
    // Faults are gathered over all records, so one run names every malformed record and not just
    // the first.
    std::vector<std::string> faults;
    std::map<std::string, std::size_t> uses; // of each name among the plug-in's own records
    for (std::size_t i = 0; i < config.size(); ++i) {
        const Record record = recordOf(config[i]);
        if (RecordFault fault = recordFault(config[i])) {
            faults.push_back("record " + decimal(i + 1) + " " +
                             (record.name.empty() ? "" : Text::quoted(record.name) + " ") + *fault);
        }
        // The last one is the "Version" the camera base appends; config.version checks it.
        uses[record.name] += i + 1 < config.size() ? 1 : 0;
    }
    // The last record adds 0 to its name: Gain, Gain, Version gives Gain 2 and Version 0, so just
    // Gain is reported. A "Version" from the plug-in plus the appended one counts 1 here and is
    // left to configVersion.
    for (const auto& [name, count] : uses) {
        if (count > 1) {
            faults.push_back("the name " + Text::quoted(name) + " is used by " + decimal(count) +
                             " records");
        }
    }
    if (!faults.empty()) {
        return fail(Text::joined(faults, "; "));
    }
    return pass(decimal(config.size()) +
                " records, each with a known type, a value of that type and consistent limits");
}

Outcome configVersion(Context& context) {
    const std::vector<Record> records = recordsOf(context.camera->config);
    const auto count = std::count_if(records.begin(), records.end(),
                                     [](const Record& record) { return record.name == "Version"; });
    // The empty test has to come first, as back() on an empty vector is undefined.
    if (records.empty() || records.back().name != "Version") {
        return fail("the last record is not the \"Version\" the camera base appends");
    }
    // The last record is known to be a "Version" here, so the count is at least 1 and anything
    // above that comes from an earlier record.
    if (count > 1) {
        return fail("\"Version\" appears " + decimal(count) +
                    " times; the camera base appends it, so getConfig must not list it");
    }
    const std::string& version = records.back().value;
    // Both texts count as a version that was never set.
    if (version.empty() || version == "Not Defined") {
        return fail("the camera's version is " + Text::quoted(version) +
                    ": set it with Camera::setVersion in the camera's constructor");
    }
    return pass("\"Version\" once, last: " + version);
}

Outcome configAnswers(Context& context) {
    const std::vector<Record> records = recordsOf(context.camera->config);
    // The writable ones last to first (an order of the checker's, not the plug-in's), then the
    // read-only ones and an unknown one, which are refused but answered all the same.
    std::vector<SDK::CameraParameter> settings;
    // Every writable parameter is sent the value it was read with, so accepting the whole list
    // should leave the configuration as it was. Records A, B (read-only) and C give the settings
    // C, A, B and the unknown name.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        if (!record->readOnly) {
            settings.push_back(setting(record->name, record->value));
        }
    }
    for (const Record& record : records) {
        if (record.readOnly) {
            settings.push_back(setting(record.name, record.value));
        }
    }
    settings.push_back(setting(unknownParameter(records), "1"));
    const std::vector<SDK::CameraParameterStatus> statuses =
        call(context, "safeSetConfig", [&] { return context.device().safeSetConfig(settings); });
    // Compared before the loop, which uses the index of a setting to reach into the statuses.
    if (statuses.size() != settings.size()) {
        return fail("answered " + counted(statuses.size(), "status", "statuses") + " for " +
                    counted(settings.size(), "setting") + " (one per setting, in order)");
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        // Just the name is compared; whether a setting was accepted is judged by the checks that
        // send one at a time. A status without a name reads as an empty text and does not match a
        // named setting.
        const std::string name = textOr(*statuses[i].object(), "parameter_name", "");
        if (name != settings[i].name()) {
            return fail("status " + decimal(i + 1) + " is for " + Text::quoted(name) +
                        ", but setting " + decimal(i + 1) + " was " +
                        Text::quoted(settings[i].name()) + " (one status per setting, in order)");
        }
    }
    return pass("one status per setting, in order, for " + counted(settings.size(), "setting"));
}

Outcome configUnknownRefused(Context& context) {
    const std::string name = unknownParameter(recordsOf(context.camera->config));
    const Answer answer = setOne(context, name, "1");
    if (answer.ok) {
        return fail("accepted the unknown parameter " + Text::quoted(name));
    }
    // The camera's own message goes into the result, so a reader can see the reason it gave for
    // refusing.
    return pass("refused " + Text::quoted(name) + ": " + answer.text);
}

Outcome configReadOnlyRefused(Context& context) {
    std::vector<std::string> accepted;
    std::size_t tried = 0;
    for (const Record& record : recordsOf(context.camera->config)) {
        if (record.readOnly) {
            ++tried;
            // Sends the value the parameter already has, so a camera that wrongly accepts it is
            // not left with a changed one and nothing has to be set back.
            if (setOne(context, record.name, record.value).ok) {
                accepted.push_back(Text::quoted(record.name));
            }
        }
    }
    if (!accepted.empty()) {
        return fail("accepted a value for the read-only " + Text::joined(accepted, ", "));
    }
    // A camera without read-only parameters passes as well, and the count of 0 in the text shows
    // that nothing was tried.
    return pass("refused a value for each read-only parameter (" + counted(tried, "parameter") +
                ")");
}

Outcome configOutOfRangeRefused(Context& context) {
    std::vector<std::string> faults;
    std::size_t tried = 0;
    for (const Record& record : recordsOf(context.camera->config)) {
        // Read-only parameters get an empty list: they would be refused for being read-only, which
        // says nothing about their limits.
        for (const Probe& probe : record.readOnly ? std::vector<Probe>() : outOfRange(record)) {
            ++tried;
            const std::string what = record.name + "=" + probe.value + " (" + probe.why + ")";
            if (setOne(context, record.name, probe.value).ok) {
                faults.push_back("accepted " + what);
                setOne(context, record.name, record.value); // so that later checks start alike
                continue;
            }
            // A refusal alone is not enough. With value 5 and max 10, a camera that refuses 11 but
            // moves the value to 10 is caught by this reading. A record that has disappeared is a
            // fault as well.
            const std::optional<std::string> now = valueInForce(context, record.name);
            if (!now || !sameValue(record.type, *now, record.value)) {
                faults.push_back("refused " + what + " but its value changed from " +
                                 Text::quoted(record.value) + " to " +
                                 Text::quoted(now.value_or("(none)")));
            }
        }
    }
    // Reported as skipped and not as passed, since nothing was tested. Faults arise just from
    // tried probes, so this return cannot hide one.
    if (tried == 0) {
        return skip("no writable parameter has a min, a max or entries");
    }
    if (!faults.empty()) {
        return fail(Text::joined(faults, "; "));
    }
    return pass("refused " + decimal(tried) +
                " values outside their limits or entries, each leaving the value as it was");
}

Outcome configReadBack(Context& context) {
    std::vector<std::string> faults;
    std::size_t tried = 0;
    for (const Record& record : recordsOf(context.camera->config)) {
        if (record.readOnly) {
            continue;
        }
        ++tried;
        const std::string value = otherValidValue(record);
        const Answer answer = setOne(context, record.name, value);
        // The camera is read just after an accepted setting. After a refusal there is nothing to
        // read back, and the first branch below reports the refusal without looking at this value.
        const std::optional<std::string> now =
            answer.ok ? valueInForce(context, record.name) : std::nullopt;
        if (!answer.ok) {
            faults.push_back("refused " + record.name + "=" + value +
                             ", a valid value: " + answer.text);
        } else if (!now || !sameValue(record.type, *now, value)) {
            faults.push_back("accepted " + record.name + "=" + value + ", but getConfig reads " +
                             Text::quoted(now.value_or("(no such record)")));
        }
        // Done whatever happened above, even after a refusal, so that the next parameter and the
        // later checks start from the original configuration. The answer is tested too: a camera
        // that does not take its own earlier value back is at fault.
        const Answer restored = setOne(context, record.name, record.value);
        if (!restored.ok) {
            faults.push_back("refused to set " + record.name + " back to " +
                             Text::quoted(record.value) + ": " + restored.text);
        }
    }
    // With read-only parameters alone there is nothing to set, so the check is skipped, not
    // passed.
    if (tried == 0) {
        return skip("no writable parameter");
    }
    if (!faults.empty()) {
        return fail(Text::joined(faults, "; "));
    }
    return pass(counted(tried, "parameter") +
                " set to another valid value, read back and set back");
}

} // namespace

// The prerequisites follow what the functions rely on. The checks that set one parameter at a time
// name config.answers, since setOne needs one status per setting. Those that take read-only flags,
// limits or entries from the records also name config.records, because contradictory records would
// make their probes meaningless. The unknown-name check uses just the names and does without it.
Area configurationChecks() {
    constexpr Scope C = Scope::Camera;
    return {
        "configuration",
        {
            {"config.get",
             C,
             {"camera.connect"},
             configGet,
             "`safeGetConfig` returns",
             "a configuration that cannot be read, which every host needs to show and set "
             "parameters"},
            {"config.records",
             C,
             {"config.get"},
             configRecords,
             "every record has the keys `CreateParameter` writes, with their kinds; a type among "
             "`bool`, `int`, `float`, `string`, `enum`; a value of that type; min ≤ max, an "
             "increment above 0, the value within the limits and min plus a whole number of "
             "increments; limits only on numbers; entries only on an enum, non-empty, unique and "
             "holding its value; no name twice",
             "records that hosts cannot show, check values against or set: keys missing or of "
             "the wrong kind, unknown types, values or limits that contradict each other"},
            {"config.version",
             C,
             {"config.get"},
             configVersion,
             "`\"Version\"` comes once, last (the camera base appends it, so `getConfig` must "
             "not list it), and is set (`Camera::setVersion`: not empty, not \"Not Defined\")",
             "a camera that does not say which version it is, or lists \"Version\" itself so "
             "that hosts see it twice"},
            {"config.answers",
             C,
             {"config.get"},
             configAnswers,
             "`setConfig` answers one status per setting, in the order of the settings, for a "
             "list of every writable parameter at its value (last to first), the read-only ones "
             "and an unknown one",
             "answers that hosts cannot match to their settings: statuses left out, added or in "
             "another order"},
            {"config.unknown-refused",
             C,
             {"config.answers"},
             configUnknownRefused,
             "an unknown parameter is refused",
             "a camera that accepts a parameter it does not have, so that a misspelt setting "
             "goes unnoticed"},
            {"config.read-only-refused",
             C,
             {"config.answers", "config.records"},
             configReadOnlyRefused,
             "a value for each read-only parameter is refused",
             "a camera that accepts values for parameters it says cannot be written"},
            {"config.out-of-range-refused",
             C,
             {"config.answers", "config.records"},
             configOutOfRangeRefused,
             "for each writable parameter, a value above its max, one below its min, and a name "
             "outside an enum's entries are refused and leave the value as it was",
             "a camera that takes values outside the limits or entries it publishes, or changes "
             "a value while refusing it"},
            {"config.read-back",
             C,
             {"config.answers", "config.records"},
             configReadBack,
             "another valid value of each writable parameter (the other bool, the min or the "
             "next step, another entry) is accepted, read back by `getConfig`, and the old value "
             "is accepted again",
             "a camera that refuses values its records call valid, or accepts a value that "
             "does not take effect"},
        }};
}
} // namespace Ostrel::Conformance
