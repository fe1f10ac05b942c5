/*
 * Runs a fixed table of checks against a camera plug-in and reports pass, fail or skip for each.
 * Runner takes the plug-in's steps first, then the camera steps once per camera, and skips a step
 * whose needed checks did not pass. Steps run in this process under a watchdog thread, or in
 * forked checking processes that send calls, log lines, facts and results back; a process that
 * dies costs the step in progress and the rest of that camera's steps. Checks share a Context,
 * where early ones store the ids, configuration and images that later ones judge.
 */
#include "Conformance.h"

#include "CheckProcess.h"
#include "Common.h"
#include "Options.h"
#include "Settings.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/SDK/Plugin.h>
#include <Ostrel/Transport/WireFormat.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <variant>

// Under AddressSanitizer freed memory waits in a quarantine and stays resident, so the resource
// check compares open file descriptors only (LeakSanitizer reports lost memory at exit instead).
#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_CHECK_RESIDENT_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_CHECK_RESIDENT_MEMORY 0
#endif
#endif
#ifndef OSTREL_CHECK_RESIDENT_MEMORY
// Defined as 0 or 1 rather than left undefined, so that resourcesLeak can use it in an ordinary
// expression and both of its branches are compiled in every build.
#define OSTREL_CHECK_RESIDENT_MEMORY 1
#endif

namespace Ostrel::Tool::Conformance {

namespace {

namespace SDK = Ostrel::SDK;
using Text::decimal;

// ---------------------------------------------------------------------------------------------
// Outcomes

struct Outcome {
    // Runner::record stores this under the camera and the check's name; unmetNeed looks it up
    // there for later steps.
    Verdict verdict;
    std::string reason;
};

Outcome pass(std::string reason) {
    return {Verdict::Pass, std::move(reason)};
}
Outcome fail(std::string reason) {
    return {Verdict::Fail, std::move(reason)};
}
Outcome skip(std::string reason) {
    return {Verdict::Skip, std::move(reason)};
}

/// Thrown inside a check to fail it with this message; a plug-in call that throws becomes one.
class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// "1 image", "3 images": \p count and the noun, in the plural unless \p count is 1.
std::string counted(std::uint64_t count, const std::string& noun, const std::string& plural = "") {
    // An empty plural means the noun plus "s". Irregular nouns pass their own: counted(1,
    // "status", "statuses") gives "1 status", and with 2 it gives "2 statuses".
    return decimal(count) + " " + (count == 1 ? noun : plural.empty() ? noun + "s" : plural);
}

// ---------------------------------------------------------------------------------------------
// The time limit

/// Ends the run when the plug-in stops answering in the tool's own process (Options::inProcess;
/// a checking process is watched by the tool instead). Armed while a check runs, it calls onHang
/// (on its own thread, which never comes back from it) when no plug-in call has returned within
/// the limit. Without a limit no thread is started.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    Watchdog(double seconds, std::function<void()> onHang)
        : m_limit(durationOf(seconds)), m_onHang(std::move(onHang)) {
        // The thread starts in the constructor's body, when every member it reads has been
        // initialised. With 0 or a negative limit there is no thread; arm, beat and disarm then
        // only update fields that nobody reads.
        if (seconds > 0) {
            m_thread = std::thread([this] { watch(); });
        }
    }
    ~Watchdog() {
        if (m_thread.joinable()) {
            {
                // The flag is set under the mutex. Otherwise the thread could test m_stopping,
                // miss the notification sent before it starts to wait, and leave join waiting for
                // ever.
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_stopping = true;
            }
            m_changed.notify_all();
            m_thread.join();
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    /// A check starts: its first plug-in call has the whole limit.
    void arm() { set(true); }
    /// A plug-in call returned: the next one has the whole limit. Any thread may call it.
    void beat() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // No notification is needed: the watching thread wakes at the old deadline, sees the newer
        // beat and waits again. With a limit of 10 s and a beat at second 7, it wakes at second
        // 10, finds 3 s elapsed and waits until second 17.
        m_lastBeat = Clock::now();
    }
    /// The check is over.
    void disarm() { set(false); }

private:
    void set(bool armed) {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_armed = armed;
            // The time is renewed together with the flag, so that the thread never measures a
            // newly armed check from a beat of the check before it.
            m_lastBeat = Clock::now();
        }
        // Wakes the thread out of its wait without a deadline when arming, and lets it drop a
        // deadline that no longer applies when disarming.
        m_changed.notify_all();
    }
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Every wait can end early or without a reason, so each pass decides again from the fields
        // under the lock instead of trusting the cause of the wake-up.
        while (!m_stopping) {
            if (!m_armed) {
                m_changed.wait(lock);
            } else if (Clock::now() - m_lastBeat >= m_limit) {
                m_onHang(); // the lock stays taken: no checking thread gets past its next beat
            } else {
                // The wait releases the mutex, which lets beat and set get through while the
                // deadline is pending.
                m_changed.wait_until(lock, m_lastBeat + m_limit);
            }
        }
    }

    Clock::duration m_limit;
    std::function<void()> m_onHang;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_stopping = false;
    // Guarded by m_mutex like the two flags; beat may write it from any of the worker threads of
    // threadsWrappers.
    Clock::time_point m_lastBeat;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------------
// What the checks work on

/// What the checks of one camera share: the camera, its configuration as config.get read it,
/// and the images image.acquire took.
struct CameraState {
    std::string id;
    // Members are destroyed in reverse order of declaration, so the images and the configuration
    // below go before this reference to the camera. Keep the camera above them.
    std::shared_ptr<SDK::Camera> camera;
    std::vector<SDK::CameraParameter> config;
    std::vector<std::unique_ptr<SDK::Image>> images;
};

/// Told of each plug-in call the checks make: when it starts and when it returned. Any thread may
/// call it.
class CallObserver {
public:
    virtual ~CallObserver() = default;
    virtual void starting(const std::string& what) = 0;
    virtual void returned() = 0;
};

struct Context {
    const Options& options;
    CallObserver& calls;
    // Empty until plugin.load has passed. The checks that use it name plugin.load among their
    // needs, directly or through another check, so they do not test it for null.
    std::shared_ptr<Host::Plugin> plugin;
    std::vector<std::string> listedIds; ///< as the plug-in listed them (plugin.camera-ids)
    CameraState* camera = nullptr;      ///< the camera being checked (camera checks only)

    // Requires a camera state whose camera has been created; the camera checks that call it depend
    // on camera.create through the table.
    SDK::Camera& device() const { return *camera->camera; }
};

/// Runs one plug-in call: its return counts as progress for the time limit, and whatever it
/// throws becomes a Fault naming the call.
template <typename Call> auto call(Context& context, const std::string& what, Call&& body) {
    try {
        // Announced before the call, so that a process dying inside the plug-in leaves the name of
        // the call behind for the failure's reason.
        context.calls.starting(what);
        if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
            body();
            context.calls.returned();
        } else {
            // The result is taken by value, so even a call that returns a reference hands the
            // check an object of its own. A call without a result needs the other branch, since a
            // variable cannot be void.
            auto result = body();
            context.calls.returned();
            return result;
        }
    } catch (const std::exception& error) {
        // A call that throws reports no return. Its name remains the last call on the receiving
        // side until the next progress report or the step's result clears it.
        throw Fault(what + " threw: " + error.what());
    } catch (...) {
        throw Fault(what + " threw an exception not derived from std::exception");
    }
}

/// The text under \p key, or null when the Object has none there (or another kind).
const std::string* textAt(const SDK::Object& object, const std::string& key) {
    // get_if returns null when the value is of another kind, so a field of the wrong kind looks
    // like a missing one here. keysFault inspects the Object itself to tell the two apart.
    return object.contains(key) ? std::get_if<std::string>(&object.at(key)) : nullptr;
}

std::string textOr(const SDK::Object& object, const std::string& key, const std::string& other) {
    const std::string* text = textAt(object, key);
    return text != nullptr ? *text : other;
}

/// "camera_status" of a status record ("ONLINE", "OFFLINE"), or a note that it has none.
std::string statusText(const SDK::CameraStatus& status) {
    return textOr(*status.object(), "camera_status", "(no \"camera_status\" text)");
}

/// A fault when the camera's status and connected flag are not what \p connected means.
std::optional<std::string> stateFault(Context& context, bool connected, const std::string& when) {
    // Both sources have to agree: the status text is compared exactly, then the flag. The status
    // is read first, so when both are wrong the fault speaks of the status.
    const char* expected = connected ? "ONLINE" : "OFFLINE";
    const std::string status =
        statusText(call(context, "getStatus", [&] { return context.device().getStatus(); }));
    if (status != expected) {
        return "getStatus answered " + Text::quoted(status) + " " + when + ", expected " + expected;
    }
    if (context.device().isConnected() != connected) {
        return std::string("isConnected() is ") + (connected ? "false " : "true ") + when;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Parameter records and their values

/// A parameter record's fields as plain values, empty where the record has none; so that a
/// malformed record never throws from a reader.
struct Record {
    std::string name;
    std::string value;
    std::string type;
    std::string min;
    std::string max;
    std::string increment;
    bool readOnly = false;
    std::vector<std::string> entries;
};

Record recordOf(const SDK::CameraParameter& parameter) {
    // Each field falls back to empty or false when it is missing or of another kind. Rules that
    // must see the difference therefore get the raw Object beside the Record.
    const SDK::Object& object = *parameter.object();
    Record record;
    record.name = textOr(object, "parameter_name", "");
    record.value = textOr(object, "parameter_value", "");
    record.type = textOr(object, "type", "");
    record.min = textOr(object, "min", "");
    record.max = textOr(object, "max", "");
    record.increment = textOr(object, "inc", "");
    if (object.contains("read_only")) {
        const bool* flag = std::get_if<bool>(&object.at("read_only"));
        record.readOnly = flag != nullptr && *flag;
    }
    if (object.contains("symbolics")) {
        if (const auto* names = std::get_if<std::vector<std::string>>(&object.at("symbolics"))) {
            record.entries = *names;
        }
    }
    return record;
}

std::vector<Record> recordsOf(const std::vector<SDK::CameraParameter>& config) {
    std::vector<Record> records;
    std::transform(config.begin(), config.end(), std::back_inserter(records), recordOf);
    return records;
}

// The distance is computed unsigned because the signed difference can overflow: from the lowest to
// the highest long long it is 2^64 - 1, which only the unsigned type holds. For value -3, base 7
// and increment 5 the distance is 10, which is on a step. The increment must be above 0.
bool onStep(long long value, long long base, long long increment) {
    const auto distance =
        value >= base
            ? static_cast<unsigned long long>(value) - static_cast<unsigned long long>(base)
            : static_cast<unsigned long long>(base) - static_cast<unsigned long long>(value);
    return distance % static_cast<unsigned long long>(increment) == 0;
}

bool onStep(double value, double base, double increment) {
    // Decimal steps are rarely exact in binary, so the number of steps may miss a whole number
    // slightly. For value 0.3, base 0 and increment 0.1 the quotient is just below 3, well inside
    // the allowance of 3e-6; for 0.25 it is 2.5, and the miss of 0.5 is refused.
    const double steps = (value - base) / increment;
    return std::fabs(steps - std::round(steps)) <= 1e-6 * std::max(1.0, std::fabs(steps));
}

/// Whether two values of a parameter of \p type mean the same (numbers compared as numbers).
bool sameValue(const std::string& type, const std::string& a, const std::string& b) {
    // Equal texts are equal for every type, and for strings and enums this is the only way to
    // match. The comparisons below forgive a different spelling of the same number or flag; a text
    // that does not parse equals nothing else.
    if (a == b) {
        return true;
    }
    if (type == SDK::ParameterType::Int) {
        const auto x = numberIn<long long>(a);
        const auto y = numberIn<long long>(b);
        return x && y && *x == *y;
    }
    if (type == SDK::ParameterType::Float) {
        const auto x = numberIn<double>(a);
        const auto y = numberIn<double>(b);
        // The allowance is one millionth of the larger magnitude but at least 1e-6: around 1000
        // two readings may differ by 0.001, around 0 by 0.000001.
        return x && y && std::fabs(*x - *y) <= 1e-6 * std::max({1.0, std::fabs(*x), std::fabs(*y)});
    }
    if (type == SDK::ParameterType::Bool) {
        const auto x = flagIn(a);
        // Testing x first matters: two texts that are both no flag would give two empty optionals,
        // which compare equal.
        return x && x == flagIn(b);
    }
    return false;
}

/// A name that is not taken by any record or entry in \p taken.
std::string unusedName(const std::string& base, const std::vector<std::string>& taken) {
    std::string name = base;
    // Ends because the taken names are finite and each round makes the name longer: with "a" and
    // "a-x" taken, the base "a" becomes "a-x-x".
    while (std::find(taken.begin(), taken.end(), name) != taken.end()) {
        name += "-x";
    }
    return name;
}

// The name is checked against the camera's own records, so a refusal can only be about a parameter
// that getConfig does not list.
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

// One row per known key. An optional key may be absent, but when present it must still hold the
// right kind; keys that are not in the table are not judged.
struct KeyRule {
    const char* key;
    Kind kind;
    bool required; // CameraParameter::CreateParameter writes it
};

constexpr KeyRule s_recordKeys[] = {
    {"parameter_name", Kind::Text, true}, {"parameter_value", Kind::Text, true},
    {"type", Kind::Text, true},           {"description", Kind::Text, true},
    {"read_only", Kind::Flag, true},      {"min", Kind::Text, false},
    {"max", Kind::Text, false},           {"inc", Kind::Text, false},
    {"symbolics", Kind::Texts, false},
};

bool holds(const SDK::ObjectValue& value, Kind kind) {
    switch (kind) {
    case Kind::Text:
        return std::holds_alternative<std::string>(value);
    case Kind::Flag:
        return std::holds_alternative<bool>(value);
    case Kind::Texts:
        return std::holds_alternative<std::vector<std::string>>(value);
    }
    // Reached only for a value outside the enumeration; it keeps every path returning something.
    return false;
}

using RecordFault = std::optional<std::string>;

RecordFault keysFault(const SDK::Object& object, const Record& record) {
    for (const KeyRule& rule : s_recordKeys) {
        const char* kind = rule.kind == Kind::Text   ? "a text"
                           : rule.kind == Kind::Flag ? "a bool"
                                                     : "a list of texts";
        // Works on the raw Object because recordOf has already turned missing and wrongly typed
        // fields into empty values. The first fault ends the search, in the order of the table.
        if (!object.contains(rule.key)) {
            if (rule.required) {
                return std::string("has no \"") + rule.key + "\"";
            }
        } else if (!holds(object.at(rule.key), rule.kind)) {
            return std::string("has a \"") + rule.key + "\" that is not " + kind;
        }
    }
    // An empty name would pass the kind test above, as it is a text, but neither setOne nor
    // valueInForce could address such a parameter.
    if (record.name.empty()) {
        return "has an empty name";
    }
    return std::nullopt;
}

RecordFault typeFault(const SDK::Object&, const Record& record) {
    using Type = SDK::ParameterType;
    // The exact spelling of the SDK's type names is required; the rules after this one choose
    // their branch by comparing with the same constants.
    for (const std::string* name :
         {&Type::Bool, &Type::Int, &Type::Float, &Type::String, &Type::Enum}) {
        if (record.type == *name) {
            return std::nullopt;
        }
    }
    return "has the type " + Text::quoted(record.type) + " (types: bool, int, float, string, enum)";
}

RecordFault valueFault(const SDK::Object&, const Record& record) {
    // typeFault has let only the five known types through, so the last branch covers string and
    // enum. A string takes any text, and entriesFault judges an enum's value.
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
    // The value is dereferenced without a test because valueFault has already established that it
    // parses as this type. This rule must stay behind that one.
    const T value = *numberIn<T>(record.value);
    std::optional<T> min;
    std::optional<T> max;
    std::optional<T> increment;
    for (auto [text, target, key] :
         {std::tuple{&record.min, &min, "min"}, std::tuple{&record.max, &max, "max"},
          std::tuple{&record.increment, &increment, "inc"}}) {
        // An empty text means the record sets no such limit and leaves the optional empty.
        // Otherwise the parsed number is stored through the pointer and tested in the same
        // expression.
        if (!text->empty() && !(*target = numberIn<T>(*text))) {
            return std::string("has the ") + key + " " + Text::quoted(*text) + ", which is no " +
                   record.type;
        }
    }
    // From here on the comparisons may rely on each limit being either absent or a valid number. A
    // min equal to the max is allowed.
    if (min && max && *min > *max) {
        return "has the min " + record.min + " above its max " + record.max;
    }
    // Written as "not above 0" so that a NaN is refused as well as 0 and negative numbers; onStep
    // divides by this value.
    if (increment && !(*increment > 0)) {
        return "has the increment " + record.increment + ", which is not above 0";
    }
    if ((min && value < *min) || (max && value > *max)) {
        return "has the value " + record.value + " outside " + record.min + ".." + record.max;
    }
    // Steps are counted from the min, or from 0 when there is none. With min 10 and increment 4
    // the value 18 fits, as 8 is two steps, while 20 does not, as 10 leaves a remainder of 2. The
    // max itself need not lie on a step.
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
    // What is left are bool, string and enum; a limit on them has no meaning, and outOfRange would
    // not test it.
    if (!record.min.empty() || !record.max.empty() || !record.increment.empty()) {
        return "has a min, max or increment, which a " + record.type + " parameter cannot use";
    }
    return std::nullopt;
}

RecordFault entriesFault(const SDK::Object&, const Record& record) {
    const std::vector<std::string>& entries = record.entries;
    if (record.type != SDK::ParameterType::Enum) {
        // The explicit RecordFault gives both branches of the conditional a common type: empty for
        // "no fault", or the message.
        return entries.empty()
                   ? RecordFault()
                   : "lists entries, which only an enum has (it is a " + record.type + ")";
    }
    if (entries.empty()) {
        return RecordFault("is an enum without entries (\"symbolics\")");
    }
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        // Searches only the entries before this one. When nothing matches, find returns the end of
        // that range, which is the entry itself. In "A", "B", "A" the third entry finds the first
        // and is reported as a duplicate.
        if (entry->empty() || std::find(entries.begin(), entry, *entry) != entry) {
            return "lists the entry " + Text::quoted(*entry) + (entry->empty() ? "" : " twice");
        }
    }
    if (std::find(entries.begin(), entries.end(), record.value) == entries.end()) {
        return "has the value " + Text::quoted(record.value) +
               ", which is not among its entries (" + Text::joined(entries, ", ") + ")";
    }
    return std::nullopt;
}

RecordFault recordFault(const SDK::CameraParameter& parameter) {
    using Rule = RecordFault (*)(const SDK::Object&, const Record&);
    // The order is part of the logic: numericLimitsFault dereferences a value that valueFault has
    // parsed, and valueFault expects a type that typeFault has accepted. Add a rule behind the
    // ones it relies on.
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

SDK::CameraParameter setting(const std::string& name, const std::string& value) {
    // Only name and value are set. A setting is a request, not a complete record, so it is not
    // meant to pass recordFault.
    SDK::CameraParameter parameter;
    parameter.setName(name);
    parameter.setValue(value);
    return parameter;
}

/// The camera's answer to one setting: accepted or not, and the value or the message.
struct Answer {
    bool ok = false;
    std::string text;
};

Answer setOne(Context& context, const std::string& name, const std::string& value) {
    const std::vector<SDK::CameraParameterStatus> statuses = call(context, "safeSetConfig", [&] {
        return context.device().safeSetConfig({setting(name, value)});
    });
    // Exactly one status is expected for one setting; the access to the front element below
    // depends on this test, since the list could be empty.
    if (statuses.size() != 1) {
        throw Fault("answered " + counted(statuses.size(), "status", "statuses") +
                    " for the one setting " + name + "=" + value);
    }
    const SDK::Object& status = *statuses.front().object();
    // Only the exact text "OK" counts as accepted. A missing or differently typed status field
    // counts as a refusal, and the text then comes from the error message instead of the value.
    const bool ok = textOr(status, "status", "") == "OK";
    return {ok, textOr(status, ok ? "parameter_value" : "error_message", "")};
}

/// The value getConfig reports now for \p name, or nothing when no record has that name.
std::optional<std::string> valueInForce(Context& context, const std::string& name) {
    // Reads the whole configuration again each time instead of using the stored one, since the
    // point is to see what the camera holds after a setting. The first record with the name wins.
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
    const auto min = numberIn<T>(record.min);
    const auto max = numberIn<T>(record.max);
    const auto increment = numberIn<T>(record.increment);
    // The distance to go past a bound: the increment if there is one, so that the probe fails on
    // the range and not on the step. Otherwise 1 for integers and at least the bound's own size
    // for floats, because adding 1 to a bound like 1e20 would round back to the bound.
    const auto stepFrom = [&](T bound) {
        if constexpr (std::is_integral_v<T>) {
            return increment.value_or(T{1});
        } else {
            return increment.value_or(std::max(T{1}, std::fabs(bound)));
        }
    };
    std::vector<Probe> probes;
    // Tested by subtraction so that the test itself does not overflow at the upper end. With max
    // 100 and increment 5 the probe is 105; a max at the type's largest value leaves no room above
    // it and gives no probe.
    if (max && *max <= std::numeric_limits<T>::max() - stepFrom(*max)) {
        probes.push_back({numberText(*max + stepFrom(*max)), "above the max " + record.max});
    }
    // The mirror case for the lower bound. lowest() is needed because min() of a floating-point
    // type is its smallest positive number, not its most negative one.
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
        return {{unusedName("ostrel-check-not-an-entry", record.entries), "not among its entries"}};
    }
    // A bool or string record has no limits, so there is nothing to step outside of and the list
    // stays empty.
    return {};
}

template <typename T> std::string otherNumberInRange(const Record& record) {
    const auto min = numberIn<T>(record.min);
    const auto max = numberIn<T>(record.max);
    const auto increment = numberIn<T>(record.increment);
    // Without both bounds no other value is known to be valid, so the current one is used.
    if (!min || !max) {
        return record.value;
    }
    // The min is the first choice, returned in the record's own spelling. Only when the value
    // already is the min does the search go on.
    if (!sameValue(record.type, record.value, record.min)) {
        return record.min;
    }
    // One step above the min, provided that this stays within the max. With 0..10 and increment 5,
    // the current value 0 leads to 5 and the current value 5 leads back to 0; without an
    // increment, 0 leads to 10.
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
        // The opposite is given in the same notation, so a camera that writes "1" is sent "0" and
        // not "false". at() throws for a text outside these four.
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
        for (const std::string& entry : record.entries) {
            if (entry != record.value) {
                return entry;
            }
        }
    }
    return record.value;
}

// ---------------------------------------------------------------------------------------------
// The plug-in's log lines

/// How many log lines a result carries at most: the last ones, which tell most about a failure.
constexpr std::size_t s_logLinesKept = 20;

/// The log lines of the check in progress. Any thread may add.
class StepLog {
public:
    void add(std::string line) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
        if (m_lines.size() > s_logLinesKept) {
            m_lines.erase(m_lines.begin());
            ++m_dropped;
        }
    }
    /// The lines so far, the count of those left out first; and a fresh start.
    std::vector<std::string> take() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> lines;
        // The note about dropped lines comes on top of the kept ones, so a result may carry one
        // line more than the limit: 21 for the 23 lines of the example.
        if (m_dropped > 0) {
            lines.push_back("(" + counted(m_dropped, "earlier log line") + " left out)");
        }
        lines.insert(lines.end(), std::make_move_iterator(m_lines.begin()),
                     std::make_move_iterator(m_lines.end()));
        // The strings were moved out above, so the vector still holds emptied entries; without
        // clear() they would show up as blank lines in the next step's log.
        m_lines.clear();
        m_dropped = 0;
        return lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::size_t m_dropped = 0;
};

/// Where capturePluginLog hands the lines (a log callback is a plain function).
std::mutex g_logMutex;
// Guarded by g_logMutex, since plug-in threads log while LogSink changes it. An empty function
// means that nobody listens and the lines are dropped.
std::function<void(std::string)> g_logSink;

/// The plug-in's log callback while it is checked.
void capturePluginLog(SDK::PluginLogLevel level, const std::string& message,
                      const std::string& file, std::int32_t line) {
    // The text is built before the lock is taken, so threads wait for each other only while
    // handing over. Lines below the tool's threshold have no text and end here.
    std::optional<std::string> text = pluginLogLine(level, message, file, line);
    const std::lock_guard<std::mutex> lock(g_logMutex);
    if (text && g_logSink) {
        // Called with g_logMutex held, so a sink must not log through this callback again: the
        // mutex is not recursive and the thread would wait for itself.
        g_logSink(std::move(*text));
    }
}

/// Sets where the plug-in's log lines go for its lifetime.
class LogSink {
public:
    explicit LogSink(std::function<void(std::string)> sink) { set(std::move(sink)); }
    // Taking the mutex waits for a sink call in progress. Once the destructor has returned, no
    // thread is inside the old function, and what it captured may go.
    ~LogSink() { set(nullptr); }
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

private:
    static void set(std::function<void(std::string)> sink) {
        const std::lock_guard<std::mutex> lock(g_logMutex);
        // There is one slot for the whole process: a second LogSink would replace the first one's
        // function, and its destructor would clear the slot rather than restore it.
        g_logSink = std::move(sink);
    }
};

// ---------------------------------------------------------------------------------------------
// Checks of the plug-in

Outcome pluginLoad(Context& context) {
    // Not wrapped in call(), so loading reports no start or return and the whole load has to fit
    // in one limit. A load that throws becomes a failure in guarded.
    context.plugin = loadPluginInProcess(context.options.plugin, &capturePluginLog);
    return pass(Text::quoted(context.plugin->name()) + " " + context.plugin->version() + " from " +
                context.plugin->path());
}

Outcome pluginName(Context& context) {
    const std::string& name = context.plugin->name();
    const std::string file = std::filesystem::path(context.plugin->path()).filename().string();
    // The expected file name is derived from the name in the descriptor by the loader's own rule,
    // so this check follows any change of that rule.
    const std::string expected = Host::PluginLoader::fileName(name);
    if (file != expected) {
        return fail("the plug-in calls itself " + Text::quoted(name) +
                    ", so its file must be named " + expected + ", not " + file +
                    " (hosts find plug-ins by that name)");
    }
    return pass(Text::quoted(name) + " matches " + file);
}

Outcome pluginVersion(Context& context) {
    if (context.plugin->version().empty()) {
        return fail("the descriptor's version is empty");
    }
    return pass("version " + context.plugin->version());
}

Outcome pluginCameraIds(Context& context) {
    const auto list = [&] {
        return call(context, "listing the cameras", [&] { return context.plugin->cameraIds(); });
    };
    // Stored before any judgement, so the ids stay available to camerasToCheck and to
    // pluginUnknownId even when this check goes on to fail.
    context.listedIds = list();
    const std::vector<std::string>& ids = context.listedIds;
    if (ids.empty()) {
        return skip("the plug-in lists no camera, so no camera can be checked");
    }
    for (auto id = ids.begin(); id != ids.end(); ++id) {
        if (id->empty()) {
            return fail("camera " + decimal(id - ids.begin() + 1) + " of the list has an empty id");
        }
        // The search covers the ids before this one, so a duplicate is found at its second
        // appearance; the count in the message then covers the whole list.
        if (std::find(ids.begin(), id, *id) != id) {
            return fail("the camera id " + Text::quoted(*id) + " is listed " +
                        decimal(std::count(ids.begin(), ids.end(), *id)) +
                        " times (ids must be unique)");
        }
    }
    // The vectors are compared element by element, so the same ids in another order are a fault
    // too.
    if (list() != ids) {
        return fail("a second listing gave other ids than the first");
    }
    return pass(counted(ids.size(), "unique id") + ": " + Text::joined(ids, ", "));
}

/// The factory itself must refuse an id it does not list (the loader refuses those before
/// calling it, so the factory is called here through the plug-in's own entry function).
Outcome pluginUnknownId(Context& context) {
    const Host::LibraryHandle library(context.plugin->path()); // the loaded library, once more
    const auto entry =
        reinterpret_cast<OstrelSdkPluginEntry>(library.symbol(OSTREL_SDK_PLUGIN_ENTRY_NAME));
    const SDK::PluginDescriptor* descriptor = entry != nullptr ? entry() : nullptr;
    // A null pointer arises either from a missing symbol or from an entry function that returned
    // null; both end here before the descriptor is used.
    if (descriptor == nullptr) {
        return fail("the entry function gave no descriptor when called again");
    }
    const std::string id = unusedName("ostrel-check-no-such-camera", context.listedIds);
    SDK::Camera* camera = nullptr;
    // Starts zeroed, so it reads as an empty text when the factory writes no message.
    char error[512] = {};
    // Start and return are reported by hand because the factory is called directly and answers
    // with a code, not an exception from which call() could make a Fault.
    context.calls.starting("the factory");
    const int code = descriptor->createCamera(id.c_str(), &camera, error, sizeof error);
    context.calls.returned();
    // Either sign of acceptance is enough: a success code, or a camera handed out in spite of an
    // error code. The camera goes back through the descriptor's own destroy function, not through
    // delete.
    if (code == OSTREL_SDK_PLUGIN_OK || camera != nullptr) {
        descriptor->destroyCamera(camera);
        return fail("the factory made a camera for the id " + Text::quoted(id) +
                    ", which it does not list");
    }
    return pass("refused " + Text::quoted(id) + ": " + error);
}

// ---------------------------------------------------------------------------------------------
// Checks of a camera: create, connect

Outcome cameraCreate(Context& context) {
    CameraState& state = *context.camera;
    // Kept in the shared state before the id is compared, so the camera remains owned there when
    // the comparison fails.
    state.camera = call(context, "creating the camera",
                        [&] { return context.plugin->createCamera(state.id); });
    const std::string& made = state.camera->cameraUniqueId();
    if (made != state.id) {
        return fail("asked for " + Text::quoted(state.id) +
                    ", the factory made a camera with the id " + Text::quoted(made));
    }
    return pass("created, with the id asked for");
}

Outcome cameraStatusOffline(Context& context) {
    // This runs between creation and connect, a time the table fixes by its order; the check
    // cannot be moved behind camera.connect.
    if (auto fault = stateFault(context, false, "before connect")) {
        return fail(*fault);
    }
    return pass("OFFLINE before connect");
}

Outcome cameraConnect(Context& context) {
    call(context, "connect", [&] { context.device().connect(); });
    // Only the flag is tested here. The status text has a check of its own, so a camera with a
    // wrong status can still be configured and asked for images.
    if (!context.device().isConnected()) {
        return fail("connect returned, but isConnected() is false");
    }
    return pass("connected");
}

Outcome cameraStatusOnline(Context& context) {
    if (auto fault = stateFault(context, true, "after connect")) {
        return fail(*fault);
    }
    return pass("ONLINE after connect");
}

// ---------------------------------------------------------------------------------------------
// Checks of a camera: configure

Outcome configGet(Context& context) {
    // This copy is the baseline for the checks that follow: they take names, limits and the values
    // to restore from it, and do not refresh it.
    context.camera->config =
        call(context, "safeGetConfig", [&] { return context.device().safeGetConfig(); });
    return pass(counted(context.camera->config.size(), "record"));
}

Outcome configRecords(Context& context) {
    const std::vector<SDK::CameraParameter>& config = context.camera->config;
    // Faults are collected instead of returned one by one, so a single run shows the plug-in's
    // author every malformed record.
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
    // Counts the appended record too, so 1 is the right number and 2 means that getConfig listed
    // one of its own.
    const auto count = std::count_if(records.begin(), records.end(),
                                     [](const Record& record) { return record.name == "Version"; });
    // The empty list is tested first because back() needs an element. The rest of the check relies
    // on the last record being the version.
    if (records.empty() || records.back().name != "Version") {
        return fail("the last record is not the \"Version\" the camera base appends");
    }
    if (count > 1) {
        return fail("\"Version\" appears " + decimal(count) +
                    " times; the camera base appends it, so getConfig must not list it");
    }
    const std::string& version = records.back().value;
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
    // Each writable parameter is sent the value it already has, so the order of the answers can be
    // tested without meaning to change the camera.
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
    // Goes last and brings the number of settings to one more than the records: 8 records make 9
    // settings and need 9 statuses.
    settings.push_back(setting(unknownParameter(records), "1"));
    const std::vector<SDK::CameraParameterStatus> statuses =
        call(context, "safeSetConfig", [&] { return context.device().safeSetConfig(settings); });
    // The sizes are compared before the loop because it indexes both lists with the same i.
    if (statuses.size() != settings.size()) {
        return fail("answered " + counted(statuses.size(), "status", "statuses") + " for " +
                    counted(settings.size(), "setting") + " (one per setting, in order)");
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const std::string name = textOr(*statuses[i].object(), "parameter_name", "");
        // Only the name is compared. Whether a setting was accepted is left to the checks that
        // need this one, so a refusal of a writable value does not fail here.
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
    // Goes through setOne, which needs exactly one status per setting; that is why this check
    // waits for config.answers.
    const Answer answer = setOne(context, name, "1");
    if (answer.ok) {
        return fail("accepted the unknown parameter " + Text::quoted(name));
    }
    return pass("refused " + Text::quoted(name) + ": " + answer.text);
}

Outcome configReadOnlyRefused(Context& context) {
    std::vector<std::string> accepted;
    std::size_t tried = 0;
    for (const Record& record : recordsOf(context.camera->config)) {
        if (record.readOnly) {
            ++tried;
            // The parameter's current value is sent, so a camera that wrongly accepts it is still
            // left as the later checks expect. A camera without read-only records passes with a
            // count of 0.
            if (setOne(context, record.name, record.value).ok) {
                accepted.push_back(Text::quoted(record.name));
            }
        }
    }
    if (!accepted.empty()) {
        return fail("accepted a value for the read-only " + Text::joined(accepted, ", "));
    }
    return pass("refused a value for each read-only parameter (" + counted(tried, "parameter") +
                ")");
}

Outcome configOutOfRangeRefused(Context& context) {
    std::vector<std::string> faults;
    std::size_t tried = 0;
    for (const Record& record : recordsOf(context.camera->config)) {
        // For a read-only record the list of probes is empty, as its refusal would say nothing
        // about limits. The chosen vector lives for the whole loop.
        for (const Probe& probe : record.readOnly ? std::vector<Probe>() : outOfRange(record)) {
            ++tried;
            const std::string what = record.name + "=" + probe.value + " (" + probe.why + ")";
            if (setOne(context, record.name, probe.value).ok) {
                faults.push_back("accepted " + what);
                setOne(context, record.name, record.value); // so that later checks start alike
                continue;
            }
            // A refusal is not enough: the camera is read again, because it might report an error
            // and still have taken or clamped the value. A camera that refuses 105 but then reads
            // 100 where it had 50 fails here.
            const std::optional<std::string> now = valueInForce(context, record.name);
            if (!now || !sameValue(record.type, *now, record.value)) {
                faults.push_back("refused " + what + " but its value changed from " +
                                 Text::quoted(record.value) + " to " +
                                 Text::quoted(now.value_or("(none)")));
            }
        }
    }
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
        // The value is read back only after an accepted setting; after a refusal there is nothing
        // to compare and the first branch reports it.
        const std::optional<std::string> now =
            answer.ok ? valueInForce(context, record.name) : std::nullopt;
        if (!answer.ok) {
            // sameValue in the next branch compares by type, so a camera may answer with another
            // spelling of the number it was given.
            faults.push_back("refused " + record.name + "=" + value +
                             ", a valid value: " + answer.text);
        } else if (!now || !sameValue(record.type, *now, value)) {
            faults.push_back("accepted " + record.name + "=" + value + ", but getConfig reads " +
                             Text::quoted(now.value_or("(no such record)")));
        }
        // Restored after a refusal as well, since a camera may have changed its value all the
        // same. The next parameter is then tried against the configuration that config.get saw.
        const Answer restored = setOne(context, record.name, record.value);
        if (!restored.ok) {
            faults.push_back("refused to set " + record.name + " back to " +
                             Text::quoted(record.value) + ": " + restored.text);
        }
    }
    if (tried == 0) {
        return skip("no writable parameter");
    }
    if (!faults.empty()) {
        return fail(Text::joined(faults, "; "));
    }
    return pass(counted(tried, "parameter") +
                " set to another valid value, read back and set back");
}

// ---------------------------------------------------------------------------------------------
// Checks of a camera: acquire

std::string imageLabel(std::size_t index) {
    // Images count from 1 in messages while the index counts from 0. Parts keep the SDK's own
    // numbering from 0, so the first one is "image 1 part 0".
    return "image " + decimal(index + 1);
}

std::string partLabel(std::size_t image, std::int32_t part) {
    return imageLabel(image) + " part " + decimal(part);
}

Outcome imageAcquire(Context& context) {
    std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    images.clear();
    for (std::uint64_t i = 0; i < context.options.images; ++i) {
        std::unique_ptr<SDK::Image> image =
            call(context, imageLabel(i) + ": safeAcquireImage",
                 [&] { return context.device().safeAcquireImage(); });
        // Fails at the first missing image. The ones taken so far stay in the state, but the
        // checks that read them need this one to pass.
        if (!image) {
            return fail(imageLabel(i) + ": safeAcquireImage returned no image");
        }
        // The images are all kept at the same time, so the plug-in has to be able to have as many
        // outstanding as Options::images asks for.
        images.push_back(std::move(image));
    }
    return pass(counted(images.size(), "image") + " acquired");
}

Outcome imageParts(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    std::size_t parts = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        SDK::Image& image = *images[i];
        const std::int32_t count = image.count();
        if (count < 1) {
            return fail(imageLabel(i) + " has no part (an image has at least one)");
        }
        // Compared before the part loop, so that the later checks can rely on one buffer for each
        // part. The count is known to be at least 1 here, which makes the cast to an unsigned type
        // harmless.
        const std::size_t buffers = image.zmqPayload()->buffers.size();
        if (buffers != static_cast<std::size_t>(count)) {
            return fail(imageLabel(i) + " counts " + counted(count, "part") + " but holds " +
                        counted(buffers, "buffer"));
        }
        for (std::int32_t part = 0; part < count; ++part) {
            // Width and height are signed; requiring them to be positive is what allows imageSizes
            // to cast them to unsigned numbers.
            if (image.width(part) <= 0 || image.height(part) <= 0) {
                return fail(partLabel(i, part) + " is " + decimal(image.width(part)) + " x " +
                            decimal(image.height(part)) + " pixels");
            }
            if (image.pixelFormat(part).empty()) {
                return fail(partLabel(i, part) + " has no pixel format");
            }
        }
        parts += static_cast<std::size_t>(count);
    }
    return pass(counted(parts, "part") + " in " + counted(images.size(), "image") +
                ", each with a buffer, a size and a pixel format");
}

Outcome imageSizes(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    std::vector<std::string> unknown;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const SDK::Image& image = *images[i];
        for (std::int32_t part = 0; part < image.count(); ++part) {
            const std::string& format = image.pixelFormat(part);
            const auto info = SDK::pixelFormatInfo(format);
            if (!info) {
                // Each unknown format is named once however many parts use it. Such parts are left
                // out of the count and do not fail the check, since their size cannot be computed.
                if (std::find(unknown.begin(), unknown.end(), format) == unknown.end()) {
                    unknown.push_back(format);
                }
                continue;
            }
            const auto width = static_cast<std::uint64_t>(image.width(part));
            const auto height = static_cast<std::uint64_t>(image.height(part));
            // Empty when the size cannot be given, which the message words as "too many".
            // Otherwise the buffer must match exactly; padding at its end is a fault as much as
            // missing bytes.
            const auto expected = info->imageBytes(width, height);
            if (!expected || *expected != image.bufferSize(part)) {
                return fail(partLabel(i, part) + " holds " + decimal(image.bufferSize(part)) +
                            " bytes, but " + decimal(width) + " x " + decimal(height) + " " +
                            format + " takes " + (expected ? decimal(*expected) : "too many"));
            }
            ++checked;
        }
    }
    return pass(counted(checked, "part") + " of a known format, each with exactly its bytes" +
                (unknown.empty() ? std::string()
                                 : "; formats the SDK does not know, not size-checked: " +
                                       Text::joined(unknown, ", ")));
}

/// Why \p text is not a JSON object under the wire format's rules, or nothing when it is. The
/// transport checks a detail's "metadata" text as exactly that, so the text is checked as the
/// metadata of a one-part message whose format is unknown (which has no size check).
std::optional<std::string> jsonObjectFault(const std::string& text) {
    // The other fields are filled with plain valid values, so that an error from checkMessage can
    // be put down to the text under test.
    auto detail = std::make_shared<SDK::Object>();
    (*detail)["id"] = std::string("check_part_0");
    (*detail)["seq"] = std::uint32_t{0};
    (*detail)["timestamp"] = std::string("0");
    (*detail)["width"] = std::int32_t{1};
    (*detail)["height"] = std::int32_t{1};
    (*detail)["format"] = std::string("ostrel-check-unknown-format");
    (*detail)["metadata"] = text;
    auto document = std::make_shared<SDK::Object>();
    (*document)["version"] = std::string("1");
    (*document)["count"] = std::int32_t{1};
    (*document)["detail"] = std::vector<std::shared_ptr<SDK::Object>>{detail};
    // Has to stay a named variable: checkMessage gets views, and this string owns the characters.
    // The empty view behind it is the buffer of the single part.
    const std::string frame = SDK::Object::toString(document);
    const Transport::MessageCheck check = Transport::checkMessage({frame, std::string_view()});
    return check.ok() ? std::nullopt : std::optional<std::string>(check.error);
}

Outcome imageWire(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::unique_ptr<SDK::ZmqPayload>& payload = images[i]->zmqPayload();
        // The order is that of the message: the JSON text first, then the buffers in their own
        // order. The frames are views into the payload, which the image keeps alive, so no pixels
        // are copied.
        std::vector<std::string_view> frames{payload->metadataJson};
        for (const auto& [address, size] : payload->buffers) {
            frames.emplace_back(reinterpret_cast<const char*>(address), size);
        }
        const Transport::MessageCheck check = Transport::checkMessage(frames);
        if (!check.ok()) {
            return fail(imageLabel(i) + " is no message a receiver accepts: " + check.error);
        }
        // Checked on its own as well, and only when not empty, because an image without custom
        // fields is valid while an empty text is no JSON object.
        const std::string fields = images[i]->customFields(); // empty: none
        if (auto fault = fields.empty() ? std::nullopt : jsonObjectFault(fields)) {
            return fail(imageLabel(i) + ": its custom fields are no JSON object: " + *fault);
        }
    }
    return pass("every image is a message a receiver accepts (JSON texts, fields, CRC-32 where "
                "given) with custom fields that are a JSON object");
}

Outcome imageSequence(Context& context) {
    const std::vector<std::unique_ptr<SDK::Image>>& images = context.camera->images;
    if (images.size() < 2) {
        return skip("one image only, nothing to compare (--images)");
    }
    std::int32_t parts = images.front()->count();
    // Images may differ in their number of parts; only the parts present in every image can be
    // followed through the series. With 3, 2 and 3 parts, parts 0 and 1 are compared.
    for (const auto& image : images) {
        parts = std::min(parts, image->count());
    }
    for (std::int32_t part = 0; part < parts; ++part) {
        for (std::size_t i = 1; i < images.size(); ++i) {
            const std::uint32_t before = images[i - 1]->sequence(part);
            const std::uint32_t now = images[i]->sequence(part);
            // Unsigned subtraction carries over the wrap: from 4294967295 to 0 the step is 1.
            // Going back from 5 to 3 gives 4294967294, which is in the upper half and therefore
            // counts as backwards.
            const std::uint32_t step = now - before; // modulo 2^32, as receivers count
            if (step == 0 || step >= (std::uint32_t{1} << 31)) {
                return fail(partLabel(i, part) + " has the frame number " + decimal(now) +
                            " after " + decimal(before) + " (frame numbers must increase)");
            }
        }
    }
    std::vector<std::string> numbers;
    for (const auto& image : images) {
        numbers.push_back(decimal(image->sequence(0)));
    }
    return pass("frame numbers increase: " + Text::joined(numbers, ", "));
}

// ---------------------------------------------------------------------------------------------
// Checks of a camera: several threads, reconnecting, disconnect, destroy

constexpr int s_workerThreads = 3;
constexpr int s_workerRounds = 4;
constexpr int s_reconnectCycles = 3;
// These cycles run before the first measurement, so that what a plug-in or library allocates once
// and keeps does not count as growth.
constexpr std::uint64_t s_warmUpCycles = 2;

/// The first fault any thread found.
class FirstFault {
public:
    void note(const std::string& fault) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first message is kept, since a camera in trouble tends to make the other
        // threads fail in its wake.
        if (m_fault.empty()) {
            m_fault = fault;
        }
        m_found = true;
    }
    // Reads the atomic without the mutex, which keeps it cheap enough for the loops. The flag is
    // set after the text, so whoever sees it finds the text when it calls text().
    bool found() const { return m_found; }
    std::string text() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_fault;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_fault;
    std::atomic<bool> m_found{false};
};

/// One worker of threads.wrappers: rounds of every wrapper, each answer as the camera gave it
/// alone.
void workRounds(Context& context, int thread, const std::vector<SDK::CameraParameter>& settings,
                FirstFault& fault) {
    SDK::Camera& camera = context.device();
    const std::size_t records = context.camera->config.size();
    try {
        // Stops between two rounds as soon as any thread has noted a fault; a call already in
        // progress is left to finish.
        for (int round = 0; round < s_workerRounds && !fault.found(); ++round) {
            const auto config =
                call(context, "safeGetConfig", [&] { return camera.safeGetConfig(); });
            // Only the number of records is compared with the stored configuration, not their
            // values.
            if (config.size() != records) {
                throw Fault("safeGetConfig gave " + counted(config.size(), "record") + ", not " +
                            decimal(records));
            }
            const auto statuses =
                call(context, "safeSetConfig", [&] { return camera.safeSetConfig(settings); });
            if (statuses.size() != settings.size()) {
                throw Fault("safeSetConfig answered " +
                            counted(statuses.size(), "status", "statuses") + " for " +
                            counted(settings.size(), "setting"));
            }
            const auto image =
                call(context, "safeAcquireImage", [&] { return camera.safeAcquireImage(); });
            if (!image || image->count() < 1) {
                throw Fault("safeAcquireImage gave no image or one without parts");
            }
        }
    } catch (const std::exception& error) {
        // An exception that left a thread's function would end the process. call() turns
        // everything the plug-in throws into a Fault, so this one handler is enough here.
        fault.note("thread " + decimal(thread + 1) + ": " + error.what());
    }
}

/// getStatus and isConnected, over and over while the workers run (the host calls getStatus
/// without the camera's mutex, so it meets the wrappers' operations half-way).
void pollStatus(Context& context, const std::atomic<bool>& done, FirstFault& fault) {
    SDK::Camera& camera = context.device();
    try {
        while (!done) {
            // Made without call() on purpose: these returns must not count as progress, or a
            // steady getStatus would hide from the time limit that every worker is stuck.
            const std::string status = statusText(camera.getStatus());
            if (status != "ONLINE" || !camera.isConnected()) {
                throw Fault("answered " + Text::quoted(status) + " (isConnected() " +
                            (camera.isConnected() ? "true" : "false") +
                            ") while other threads used the connected camera");
            }
            std::this_thread::yield();
        }
    } catch (const std::exception& error) {
        fault.note("getStatus, called while other threads used the camera's wrappers: " +
                   std::string(error.what()));
    } catch (...) {
        // Needed here, unlike in workRounds, because the plug-in is called directly and may throw
        // anything.
        fault.note("getStatus, called while other threads used the camera's wrappers, threw an "
                   "exception not derived from std::exception");
    }
}

Outcome threadsWrappers(Context& context) {
    std::vector<SDK::CameraParameter> settings; // one writable parameter at its value, if any
    for (const Record& record : recordsOf(context.camera->config)) {
        // Takes the first writable parameter at the value it already has, so the threads do not
        // disturb each other's configuration. Without one, the list stays empty and each call
        // expects zero statuses.
        if (!record.readOnly && settings.empty()) {
            settings.push_back(setting(record.name, record.value));
        }
    }
    FirstFault fault;
    std::atomic<bool> done{false};
    std::thread poller([&] { pollStatus(context, done, fault); });
    std::vector<std::thread> workers;
    for (int thread = 0; thread < s_workerThreads; ++thread) {
        workers.emplace_back([&, thread] { workRounds(context, thread, settings, fault); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Set only after the workers have been joined, so the polling covers their whole run. The
    // poller must then be joined before the fault is read and before the variables it refers to
    // go.
    done = true;
    poller.join();
    if (fault.found()) {
        return fail(fault.text());
    }
    return pass(decimal(s_workerThreads) + " threads, " + decimal(s_workerRounds) +
                " rounds each of safeGetConfig, safeSetConfig and safeAcquireImage, while "
                "another polled getStatus");
}

Outcome lifecycleReconnect(Context& context) {
    SDK::Camera& camera = context.device();
    // Each cycle starts from a connected camera and ends with one, so lifecycle.disconnect finds
    // the state it expects after this check as well as without it.
    for (int cycle = 1; cycle <= s_reconnectCycles; ++cycle) {
        const std::string when = "in cycle " + decimal(cycle);
        call(context, "disconnect " + when, [&] { camera.disconnect(); });
        if (auto fault = stateFault(context, false, "after disconnect " + when)) {
            return fail(*fault);
        }
        call(context, "connect " + when, [&] { camera.connect(); });
        if (auto fault = stateFault(context, true, "after connect " + when)) {
            return fail(*fault);
        }
        // The stored images are left alone; this one belongs to the cycle and is released at the
        // end of the round, before the next disconnect.
        const auto image = call(context, "safeAcquireImage after connect " + when,
                                [&] { return camera.safeAcquireImage(); });
        if (!image || image->count() < 1) {
            return fail("no image, or one without parts, after connect " + when);
        }
    }
    return pass(decimal(s_reconnectCycles) +
                " cycles of disconnect and connect, the status following, an image after each");
}

Outcome lifecycleDisconnect(Context& context) {
    call(context, "disconnect", [&] { context.device().disconnect(); });
    if (context.device().isConnected()) {
        return fail("disconnect returned, but isConnected() is true");
    }
    return pass("disconnected");
}

Outcome cameraDestroy(Context& context) {
    // The images are released before the camera that delivered them, in case they use memory which
    // belongs to it.
    context.camera->images.clear();
    call(context, "destroying the camera", [&] { context.camera->camera.reset(); });
    return pass("destroyed through the plug-in");
}

// ---------------------------------------------------------------------------------------------
// The resource check

struct Usage {
    std::size_t descriptors = 0;
    std::uint64_t residentBytes = 0;
};

/// Open file descriptors (entries of /proc/self/fd) and resident memory (/proc/self/statm).
Usage usageNow() {
    Usage usage;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error)) {
        // The descriptor that the iterator itself holds open on the folder is listed as well. It
        // is part of both measurements, so it cancels out in the comparison.
        ++usage.descriptors;
    }
    std::ifstream statm("/proc/self/statm");
    std::string size;
    std::string resident;
    statm >> size >> resident;
    // The second field of statm counts pages. 1000 resident pages of 4096 bytes make 4096000
    // bytes, which kib() prints as 4000 KiB. If the file cannot be read, the result is 0.
    usage.residentBytes = numberIn<unsigned long long>(resident).value_or(0) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return usage;
}

void lifeCycle(Context& context, std::uint64_t cycle) {
    const std::string when = " in cycle " + decimal(cycle);
    // A camera of its own, apart from the one in the shared state. The table runs this check after
    // lifecycle.disconnect and camera.destroy, when the checks' own camera is out of the way.
    std::shared_ptr<SDK::Camera> camera = call(context, "creating the camera" + when, [&] {
        return context.plugin->createCamera(context.camera->id);
    });
    call(context, "connect" + when, [&] { camera->connect(); });
    // The image is not kept: it is released at the end of this statement, before the camera is
    // disconnected.
    call(context, "safeAcquireImage" + when, [&] { return camera->safeAcquireImage(); });
    call(context, "disconnect" + when, [&] { camera->disconnect(); });
    call(context, "destroying the camera" + when, [&] { camera.reset(); });
}

std::string kib(std::uint64_t bytes) {
    // Rounds down, so 2047 bytes are shown as 1 KiB. The comparison in resourcesLeak uses the
    // bytes, not this text.
    return decimal(bytes / 1024) + " KiB";
}

/// What was measured and the tolerance, for the reason of the resource check.
std::string usageReport(const Usage& before, const Usage& after, std::uint64_t cycles,
                        bool memory) {
    std::string text = "after " + counted(cycles, "cycle") +
                       " of create, connect, acquire, disconnect and destroy (" +
                       decimal(s_warmUpCycles) +
                       " more before, to warm up): open file descriptors " +
                       decimal(before.descriptors) + " -> " + decimal(after.descriptors);
    if (!memory) {
        return text + ", resident memory not compared under AddressSanitizer; tolerance " +
               decimal(s_descriptorTolerance) + " descriptors";
    }
    return text + ", resident memory " + kib(before.residentBytes) + " -> " +
           kib(after.residentBytes) + "; tolerance " + decimal(s_descriptorTolerance) +
           " descriptors, " + kib(s_residentToleranceBytes);
}

Outcome resourcesLeak(Context& context) {
    for (std::uint64_t cycle = 1; cycle <= s_warmUpCycles; ++cycle) {
        lifeCycle(context, cycle);
    }
    const Usage before = usageNow();
    for (std::uint64_t cycle = 1; cycle <= context.options.cycles; ++cycle) {
        // The numbering goes on from the warm-up so that messages are unambiguous: with 10
        // measured cycles they are called cycle 3 to cycle 12.
        lifeCycle(context, s_warmUpCycles + cycle);
    }
    const Usage after = usageNow();
    const bool memory = OSTREL_CHECK_RESIDENT_MEMORY != 0;
    std::vector<std::string> faults;
    // The tolerance is added to the earlier count instead of subtracting the counts, as they are
    // unsigned and a drop would wrap to a huge number. Once this holds, the subtraction in the
    // message cannot wrap.
    if (after.descriptors > before.descriptors + s_descriptorTolerance) {
        faults.push_back(decimal(after.descriptors - before.descriptors) +
                         " more open file descriptors");
    }
    if (memory && after.residentBytes > before.residentBytes + s_residentToleranceBytes) {
        faults.push_back("resident memory grew by " +
                         kib(after.residentBytes - before.residentBytes));
    }
    const std::string report = usageReport(before, after, context.options.cycles, memory);
    if (!faults.empty()) {
        return fail(Text::joined(faults, " and ") + " " + report);
    }
    return pass("no growth beyond the tolerance " + report);
}

// ---------------------------------------------------------------------------------------------
// The table of checks

enum class Scope { Plugin, Camera };

struct Check {
    // Doubles as part of the key under which verdicts are stored, so a name must be unique within
    // the table.
    const char* name;
    Scope scope;
    // A skipped check does not satisfy a need either, so skips travel down the chain: if
    // camera.connect fails, config.get is skipped, and so is config.records.
    std::vector<const char*> needs; // checks that must have passed (of the same camera)
    Outcome (*run)(Context&);
};

const std::vector<Check>& checks() {
    constexpr Scope P = Scope::Plugin;
    constexpr Scope C = Scope::Camera;
    // The order is the order of execution, and every need must stand above the check that names
    // it, since unmetNeed looks up a verdict that must already exist. Plug-in checks may need only
    // plug-in checks, as their steps run before any camera step.
    static const std::vector<Check> s_checks = {
        {"plugin.load", P, {}, pluginLoad},
        {"plugin.name", P, {"plugin.load"}, pluginName},
        {"plugin.version", P, {"plugin.load"}, pluginVersion},
        {"plugin.camera-ids", P, {"plugin.load"}, pluginCameraIds},
        {"plugin.unknown-id", P, {"plugin.load"}, pluginUnknownId},
        {"camera.create", C, {"plugin.load"}, cameraCreate},
        {"camera.status-offline", C, {"camera.create"}, cameraStatusOffline},
        {"camera.connect", C, {"camera.create"}, cameraConnect},
        {"camera.status-online", C, {"camera.connect"}, cameraStatusOnline},
        {"config.get", C, {"camera.connect"}, configGet},
        {"config.records", C, {"config.get"}, configRecords},
        {"config.version", C, {"config.get"}, configVersion},
        {"config.answers", C, {"config.get"}, configAnswers},
        {"config.unknown-refused", C, {"config.answers"}, configUnknownRefused},
        {"config.read-only-refused",
         C,
         {"config.answers", "config.records"},
         configReadOnlyRefused},
        {"config.out-of-range-refused",
         C,
         {"config.answers", "config.records"},
         configOutOfRangeRefused},
        {"config.read-back", C, {"config.answers", "config.records"}, configReadBack},
        {"image.acquire", C, {"camera.connect"}, imageAcquire},
        {"image.parts", C, {"image.acquire"}, imageParts},
        {"image.sizes", C, {"image.parts"}, imageSizes},
        {"image.wire", C, {"image.sizes"}, imageWire},
        {"image.sequence", C, {"image.parts"}, imageSequence},
        {"threads.wrappers",
         C,
         {"config.answers", "image.parts", "camera.status-online"},
         threadsWrappers},
        {"lifecycle.reconnect",
         C,
         {"camera.status-offline", "camera.status-online", "image.parts"},
         lifecycleReconnect},
        {"lifecycle.disconnect", C, {"camera.connect"}, lifecycleDisconnect},
        {"camera.destroy", C, {"camera.create"}, cameraDestroy},
        {"resources.leak", C, {"image.acquire", "lifecycle.disconnect"}, resourcesLeak},
    };
    return s_checks;
}

Scope scopeOf(const std::string& name) {
    for (const Check& check : checks()) {
        if (name == check.name) {
            return check.scope;
        }
    }
    // Reached when a needs list misspells a check; it stops the run instead of treating the need
    // as met.
    throw std::logic_error("no check named " + name);
}

Outcome guarded(const Check& check, Context& context) {
    // Each step ends in an Outcome, whatever is thrown, so one failing check does not keep the
    // following ones from running.
    try {
        return check.run(context);
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("an exception not derived from std::exception");
    }
}

// ---------------------------------------------------------------------------------------------
// Running the table

/// "config.get of camera sim-0", "plugin.camera-ids": where a step is.
std::string placeOf(const std::string& check, const std::string& camera) {
    return check + (camera.empty() ? "" : " of camera " + camera);
}

/// Runs the steps in order: in this process (Options::inProcess), or each stretch of them in a
/// checking process (runInChild) whose reports this process turns into results. The checking
/// process is a fork of this one, so it starts with the steps, verdicts and camera ids known so
/// far and records its results as this process would, sending them instead of reporting them.
class Runner final : public CallObserver {
public:
    Runner(const Options& options, Reporter& reporter)
        : m_reporter(reporter), m_context{options, *this, nullptr, {}, nullptr},
          m_watchdog(options.inProcess ? options.timeoutSeconds : 0, [this] { hung(); }) {
        m_summary.plugin = options.plugin;
    }

    Summary run() {
        plan(Scope::Plugin, "");
        // Installed before any plug-in is loaded and before any process is forked, so each
        // checking process inherits it. logged() decides where a line goes.
        const LogSink sink([this](std::string line) { logged(std::move(line)); });
        if (m_context.options.inProcess) {
            runSteps();
            if (m_context.plugin) {
                // Only this process knows the path here; with checking processes it arrives as a
                // Fact and takeFact stores it.
                m_summary.file = m_context.plugin->path();
            }
        } else {
            supervise();
        }
        // Releases a camera that is still there while the sink is in place, so what it logs on the
        // way out has somewhere to go.
        m_state.reset();
        m_context.camera = nullptr;
        m_reporter.finish(m_summary);
        return m_summary;
    }

    void starting(const std::string& what) override {
        // Without a sender there is nobody to tell: in this process the watchdog's failure message
        // does not name the call.
        if (m_sender != nullptr) {
            m_sender->send({Report::Kind::Call, {what}});
        }
    }
    void returned() override {
        if (m_sender != nullptr) {
            m_sender->send({Report::Kind::Progress, {}});
        } else {
            m_watchdog.beat();
        }
    }

private:
    struct Step {
        // Points into the static table of checks(), which is never changed, so copies of a step
        // stay valid for the whole run.
        const Check* check;
        std::string camera;
    };

    void plan(Scope scope, const std::string& camera) {
        // Appends to the end and keeps the table's order. It may move m_steps in memory, which is
        // why callers do not hold references to a step across it.
        for (const Check& check : checks()) {
            if (check.scope == scope) {
                m_steps.push_back({&check, camera});
            }
        }
    }

    static std::size_t stepsPer(Scope scope) {
        return static_cast<std::size_t>(
            std::count_if(checks().begin(), checks().end(),
                          [scope](const Check& check) { return check.scope == scope; }));
    }

    /// Runs the steps from m_next on, in this process.
    void runSteps() {
        while (m_next < m_steps.size()) {
            const Step step = m_steps[m_next]; // a copy: recording plans the cameras' steps
            // A new state is made when the step belongs to another camera, or when there is none
            // yet, as at the start of a checking process that continues with a later camera.
            if (step.check->scope == Scope::Camera && (!m_state || m_state->id != step.camera)) {
                m_state.reset(); // the last camera goes before the next is made
                m_state = std::make_unique<CameraState>(CameraState{step.camera, nullptr, {}, {}});
                m_context.camera = m_state.get();
            }
            if (const std::optional<std::string> need = unmetNeed(step)) {
                record(skip(*need));
                continue;
            }
            m_watchdog.arm();
            if (m_sender != nullptr) {
                // Gives the step a fresh start on the receiving side, as arm() does for a watchdog
                // in this process.
                m_sender->send({Report::Kind::Progress, {}});
            }
            Outcome outcome = guarded(*step.check, m_context);
            m_watchdog.disarm();
            // Must come before record: on the last plug-in result the receiving process plans the
            // camera steps, and for that it needs the ids already.
            shareFacts(step);
            record(std::move(outcome));
        }
    }

    std::optional<std::string> unmetNeed(const Step& step) const {
        for (const char* need : step.check->needs) {
            // Verdicts of plug-in checks are stored under an empty camera id, since they are valid
            // for all cameras.
            const std::string camera = scopeOf(need) == Scope::Plugin ? "" : step.camera;
            // at() throws when the needed check has no verdict yet, which is the case if it stands
            // below this one in the table.
            const Verdict verdict = m_verdicts.at({camera, need});
            if (verdict != Verdict::Pass) {
                return std::string("needs ") + need +
                       (verdict == Verdict::Fail ? ", which failed" : ", which was skipped");
            }
        }
        return std::nullopt;
    }

    /// Records the result of the step m_next and moves on; once the plug-in's steps are done,
    /// the cameras' steps are planned. In a checking process the result is sent, else reported.
    void record(Outcome outcome) {
        // m_next moves on before anything else, so the index keeps the number of this step while
        // the later test compares the number of finished ones.
        const std::size_t index = m_next++;
        // A reference into m_steps, valid only until plan() runs below. Everything needed from it
        // is copied into the result before that.
        const Step& step = m_steps[index];
        m_verdicts[{step.camera, step.check->name}] = outcome.verdict;
        Result result{step.check->name, step.camera, outcome.verdict, std::move(outcome.reason),
                      m_stepLog.take()};
        // True once per run, as m_next only grows. With the 5 plug-in checks and 22 camera checks
        // of the table, two cameras bring the total to 5 + 2 * 22 = 49 steps. The checking process
        // and its parent both do this with the same ids, so their step numbers agree.
        if (m_next == stepsPer(Scope::Plugin)) {
            for (const std::string& id : camerasToCheck()) {
                plan(Scope::Camera, id);
            }
        }
        if (m_sender != nullptr) {
            // The parent counts and reports the result when it takes this message. In the checking
            // process, m_summary and the reporter are left alone.
            m_sender->send({Report::Kind::Result,
                            {decimal(index), verdictName(result.verdict), result.reason}});
            return;
        }
        ++(result.verdict == Verdict::Pass   ? m_summary.passed
           : result.verdict == Verdict::Fail ? m_summary.failed
                                             : m_summary.skipped);
        // A failure keeps its log lines in any case; a pass or a skip keeps them only when the
        // options ask for it.
        if (result.verdict != Verdict::Fail && !m_context.options.logPassing) {
            result.log.clear();
        }
        m_reporter.result(result);
    }

    /// A plug-in log line: sent from a checking process, else kept for the step's result.
    void logged(std::string line) {
        if (m_sender != nullptr) {
            m_sender->send({Report::Kind::Log, {std::move(line)}});
        } else {
            m_stepLog.add(std::move(line));
        }
    }

    /// Each camera once, in the order given or listed.
    std::vector<std::string> camerasToCheck() const {
        const std::vector<std::string>& given = m_context.options.cameras;
        // Ids given in the options replace the plug-in's list entirely, so a camera that is not
        // listed can be asked for too.
        const std::vector<std::string>& source = given.empty() ? m_context.listedIds : given;
        std::vector<std::string> cameras;
        for (const std::string& id : source) {
            // A camera named twice would have two sets of steps writing to the same verdict keys.
            // "b", "a", "b" becomes "b", "a".
            if (std::find(cameras.begin(), cameras.end(), id) == cameras.end()) {
                cameras.push_back(id);
            }
        }
        return cameras;
    }

    // --- with Options::inProcess

    /// On the watchdog's thread, while the checking thread is stuck in the plug-in.
    [[noreturn]] void hung() {
        // A copy, because record() may enlarge m_steps, and the name is still needed for the
        // reasons of the skipped steps.
        const Step current = m_steps[m_next];
        record(fail("no plug-in call returned within " +
                    secondsText(m_context.options.timeoutSeconds) +
                    " s (--timeout); the run ends here, since a camera stuck in a plug-in call "
                    "can be neither disconnected nor destroyed"));
        // The size is read anew each time: if the last plug-in step was the one that hung,
        // record() has just added the camera steps, and they are reported as skipped as well.
        while (m_next < m_steps.size()) {
            record(skip("not run: the run ended when " +
                        placeOf(current.check->name, current.camera) + " hung"));
        }
        m_reporter.finish(m_summary);
        // _Exit neither runs destructors nor flushes streams, so the report would be lost without
        // this. Ordinary exit could wait for the thread that is stuck in the plug-in.
        std::fflush(nullptr);
        std::_Exit(s_exitFailure);
    }

    // --- in a checking process

    /// Runs the steps from m_next on in a checking process, one after the other, until all are
    /// done; each process that dies fails the step it was in.
    void supervise() {
        // Each pass makes progress: when steps are left over after the process has ended,
        // processDied records at least one of them. So the loop ends even if every process dies at
        // once.
        while (m_next < m_steps.size()) {
            // A call that an earlier process was making must not appear in the reason for the next
            // one's failure.
            m_lastCall.clear();
            ProcessEnd end;
            try {
                end = runInChild([this](ReportSender& sender) { runChecking(sender); },
                                 m_context.options.timeoutSeconds,
                                 [this](const Report& report) { return take(report); });
            } catch (const std::system_error& error) {
                // A process that could not be started or watched is treated like one that died,
                // with the system's message as the text, so the step fails and the run goes on.
                end = {ProcessEnd::How::Died, error.what()};
            }
            if (m_next < m_steps.size()) {
                processDied(end);
            }
        }
    }

    /// The body of a checking process: the plug-in loaded again when an earlier process loaded
    /// it, then the steps.
    void runChecking(ReportSender& sender) {
        // Set in the forked process only; the parent's copy of this object keeps its null pointer.
        // From here on results, log lines and progress are sent.
        m_sender = &sender;
        // The parent never loads the plug-in, so a process that starts later has to do so itself.
        // If plugin.load has no pass, nothing is loaded and the steps that need it are skipped by
        // unmetNeed.
        if (m_next > 0 && m_verdicts.at({"", "plugin.load"}) == Verdict::Pass) {
            try {
                m_context.plugin = loadPluginInProcess(m_context.options.plugin, &capturePluginLog);
            } catch (const std::exception& error) {
                // Counts against the step that was due next. The loop after it accounts for the
                // others, so the parent finds no step left and starts no further process.
                record(fail("loading the plug-in again in a fresh process failed: " +
                            std::string(error.what())));
                while (m_next < m_steps.size()) {
                    record(skip("not run: the plug-in could not be loaded again"));
                }
                return;
            }
        }
        runSteps();
    }

    /// What the tool needs from the checking process besides results: the file and the ids.
    void shareFacts(const Step& step) {
        const std::string name = step.check->name;
        if (m_sender == nullptr) {
            return;
        }
        if (name == "plugin.load" && m_context.plugin) {
            m_sender->send({Report::Kind::Fact, {"file", m_context.plugin->path()}});
        } else if (name == "plugin.camera-ids") {
            std::vector<std::string> fields{"ids"};
            // Sent for an empty list too: the parent then gets the field "ids" alone and has no
            // listed camera to plan.
            fields.insert(fields.end(), m_context.listedIds.begin(), m_context.listedIds.end());
            m_sender->send({Report::Kind::Fact, std::move(fields)});
        }
    }

    /// One report of the checking process; false when it makes no sense.
    bool take(const Report& report) {
        const std::vector<std::string>& fields = report.fields;
        switch (report.kind) {
        case Report::Kind::Call:
            // Remembered until a return or a result arrives. When several threads make calls, it
            // is the call that was announced last.
            m_lastCall = fields.empty() ? std::string() : fields.front();
            return fields.size() == 1;
        case Report::Kind::Progress:
            // The call has returned, so a death after this point is not blamed on it.
            m_lastCall.clear();
            return fields.empty();
        case Report::Kind::Log:
            m_stepLog.add(fields.empty() ? std::string() : fields.front());
            return fields.size() == 1;
        case Report::Kind::Fact:
            return takeFact(fields);
        case Report::Kind::Result:
            return takeResult(fields);
        }
        return false;
    }

    bool takeFact(const std::vector<std::string>& fields) {
        // The first field names the fact, the rest is its content. An unknown name or a wrong
        // number of fields is reported as nonsense, which protects the two facts stored here.
        if (fields.size() == 2 && fields[0] == "file") {
            m_summary.file = fields[1];
            return true;
        }
        if (!fields.empty() && fields[0] == "ids") {
            // Replaces the ids instead of adding to them, so the list is exactly what the checking
            // process saw.
            m_context.listedIds.assign(fields.begin() + 1, fields.end());
            return true;
        }
        return false;
    }

    bool takeResult(const std::vector<std::string>& fields) {
        // The step number has to be the one this process expects, which shows that no result was
        // lost, repeated or made up. A text that is no number gives an empty optional and differs
        // from m_next as well.
        if (fields.size() != 3 || Text::wholeNumber<std::size_t>(fields[0]) != m_next ||
            m_next >= m_steps.size()) {
            return false;
        }
        for (const Verdict verdict : {Verdict::Pass, Verdict::Fail, Verdict::Skip}) {
            if (fields[1] == verdictName(verdict)) {
                m_lastCall.clear();
                // The parent records the result by the same function as the checking process did,
                // so both hold the same verdicts, and a process forked later inherits them.
                record({verdict, fields[2]});
                return true;
            }
        }
        return false;
    }

    /// The checking process ended in the step m_next: that step fails, and the rest of its
    /// camera's steps are not run, since the camera and what the checks took from it are gone.
    /// The next process goes on with the next step of the plug-in or the next camera.
    void processDied(const ProcessEnd& end) {
        // A copy, since record() below may move m_steps when this was the last plug-in step.
        const Step step = m_steps[m_next];
        const std::string during = m_lastCall.empty() ? "" : " during " + m_lastCall;
        std::string reason;
        switch (end.how) {
        case ProcessEnd::How::Hung:
            reason = "hung" + during + ": no plug-in call returned within " +
                     secondsText(m_context.options.timeoutSeconds) +
                     " s (--timeout), so the checking process was killed";
            break;
        case ProcessEnd::How::Garbled:
            reason = "the checking process sent a report that makes no sense" + during +
                     " (did the plug-in write to a descriptor it does not own?), so it was killed";
            break;
        case ProcessEnd::How::Died:
        case ProcessEnd::How::Finished: // but before it reported every step
            // A process that finished properly but left steps unreported is handled like one that
            // died: the step it should have reported next has no result.
            reason = end.text + during;
            break;
        }
        record(fail(reason));
        const std::string why =
            "not run: the checking process ended in " + placeOf(step.check->name, step.camera);
        // Skips the rest of this camera only. If camera.connect, the third of the 22 camera
        // checks, kills the process, the 19 after it are skipped and the next camera starts
        // afresh. For a plug-in step the id is empty, so just that step is lost.
        while (!step.camera.empty() && m_next < m_steps.size() &&
               m_steps[m_next].camera == step.camera) {
            record(skip(why));
        }
    }

    Reporter& m_reporter;
    // Declared before m_state, so the plug-in's handle in it is destroyed after the camera state.
    // The camera's code lives in the plug-in's library.
    Context m_context;
    std::vector<Step> m_steps;
    std::size_t m_next = 0; // the step in progress, or the next to run
    // Plug-in checks have an empty camera id in the key.
    std::map<std::pair<std::string, std::string>, Verdict> m_verdicts; // by camera and check
    Summary m_summary;
    std::unique_ptr<CameraState> m_state; // of the camera being checked
    StepLog m_stepLog;
    ReportSender* m_sender = nullptr; // in a checking process only
    std::string m_lastCall;           // the plug-in call in progress, as the checking process said
    Watchdog m_watchdog;              // last: its thread stops before anything it reads goes
};

} // namespace

const char* verdictName(Verdict verdict) {
    // These texts also travel in the reports between the processes: takeResult turns them back
    // into verdicts by comparing with this function, so they must differ from each other.
    switch (verdict) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Fail:
        return "FAIL";
    case Verdict::Skip:
        return "SKIP";
    }
    return "SKIP";
}

std::vector<std::string> checkNames() {
    // In the order of the table, which is also the order in which the checks run for one camera.
    std::vector<std::string> names;
    for (const Check& check : checks()) {
        names.emplace_back(check.name);
    }
    return names;
}

Summary run(const Options& options, Reporter& reporter) {
    // A Runner serves one run: its steps, verdicts and counts are not reset. The options and the
    // reporter are held by reference and have to outlive it.
    Runner runner(options, reporter);
    return runner.run();
}

} // namespace Ostrel::Tool::Conformance
