/*
 * Turns SDK objects, whose values are variants, into plain strings and records, and builds the
 * settings and unused names that checks send to a camera. The record readers rest on textOr, so a
 * missing key or a value of another kind becomes an empty field that a check can report, not an
 * exception. stateFault is the one function here that queries the camera, and it does so through
 * call.
 */
#include "Support.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <iterator>
#include <variant>

namespace Ostrel::Conformance {

std::string counted(std::uint64_t count, const std::string& noun, const std::string& plural) {
    // An empty plural means the noun plus "s": 0 and "image" give "0 images". A noun like "status"
    // needs its own plural passed in.
    return Text::decimal(count) + " " + (count == 1 ? noun : plural.empty() ? noun + "s" : plural);
}

std::string textOr(const SDK::Object& object, const std::string& key, const std::string& other) {
    // The contains test keeps at() away from absent keys, and get_if on a pointer yields null for
    // another kind instead of throwing.
    const std::string* text =
        object.contains(key) ? std::get_if<std::string>(&object.at(key)) : nullptr;
    return text != nullptr ? *text : other;
}

std::string statusText(const SDK::CameraStatus& status) {
    return textOr(*status.object(), "camera_status", "(no \"camera_status\" text)");
}

std::optional<std::string> stateFault(Context& context, bool connected, const std::string& when) {
    const char* expected = connected ? "ONLINE" : "OFFLINE";
    const std::string status =
        statusText(call(context, "getStatus", [&] { return context.device().getStatus(); }));
    if (status != expected) {
        return "getStatus answered " + Text::quoted(status) + " " + when + ", expected " + expected;
    }
    // Reached once the status text has matched, so a mismatch here means that the camera's two
    // answers disagree.
    if (context.device().isConnected() != connected) {
        // The flag differs from connected at this point, so its real value is the opposite:
        // connected true prints "false".
        return std::string("isConnected() is ") + (connected ? "false " : "true ") + when;
    }
    return std::nullopt;
}

Record recordOf(const SDK::CameraParameter& parameter) {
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
        // A "read_only" of another kind reads as false, so such a parameter counts as writable.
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

SDK::CameraParameter setting(const std::string& name, const std::string& value) {
    SDK::CameraParameter parameter;
    parameter.setName(name);
    parameter.setValue(value);
    return parameter;
}

std::string unusedName(const std::string& base, const std::vector<std::string>& taken) {
    std::string name = base;
    // Each round lengthens the name and taken is finite, so the loop ends: "a" with "a" and "a-x"
    // taken gives "a-x-x".
    while (std::find(taken.begin(), taken.end(), name) != taken.end()) {
        name += "-x";
    }
    return name;
}

} // namespace Ostrel::Conformance
