/*
 * Turns the JSON body of a settings change into camera parameters, and the camera's statuses back
 * into JSON. settingsFromRequest looks each name up among the parameters the camera reported,
 * refuses locked ones, then converts the value to text by the parameter's type. It throws at the
 * first problem, so the caller gets a complete list or none at all. Nothing here calls the camera
 * or keeps state between calls.
 */
#include "SettingsRequest.h"

#include "Common.h"
#include "Settings.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

namespace Ostrel::Tool::View {

namespace {

// Ordered: the settings reach the camera in the body's order, as --settings does, since one
// feature of a device may depend on another.
using Json = nlohmann::ordered_json;

/// The value's text for a parameter of \p type, or nothing when the JSON value has another type.
std::optional<std::string> valueText(const std::string& type, const Json& value) {
    if (type == SDK::ParameterType::Int) {
        // The parser stores whole numbers without a minus sign as unsigned, so 5 takes this branch
        // and -5 the next. Testing this first matters: 18446744073709551615 read as a long long
        // would turn into -1.
        if (value.is_number_unsigned()) {
            // Beyond a long long: the camera refuses it as out of range, by its own words.
            return Text::decimal(value.get<std::uint64_t>());
        }
        // 1.0 is a floating-point number to the parser, so it is refused here even though its
        // value is whole.
        return value.is_number_integer() ? std::optional(numberText(value.get<long long>()))
                                         : std::nullopt;
    }
    if (type == SDK::ParameterType::Float) {
        // Whole numbers pass too: 3 is a valid value for a float parameter.
        return value.is_number() ? std::optional(numberText(value.get<double>())) : std::nullopt;
    }
    if (type == SDK::ParameterType::Bool) {
        return value.is_boolean() ? std::optional<std::string>(value.get<bool>() ? "true" : "false")
                                  : std::nullopt;
    }
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

const char* expectedOf(const std::string& type) {
    return type == SDK::ParameterType::Int     ? "a whole number"
           : type == SDK::ParameterType::Float ? "a number"
           : type == SDK::ParameterType::Bool  ? "true or false"
                                               : "a text";
}

const SDK::CameraParameter* find(const std::vector<SDK::CameraParameter>& known,
                                 const std::string& name) {
    for (const SDK::CameraParameter& parameter : known) {
        if (textField(parameter, "parameter_name") == name) {
            return &parameter;
        }
    }
    return nullptr;
}

} // namespace

std::string notWritableReason(const std::string& name) {
    return Text::quoted(name) +
           " names a program to run: the page may change it only when "
           "ostrel view was started with --allow-http-parameter " +
           name;
}

std::vector<SDK::CameraParameter>
settingsFromRequest(const std::string& body, const std::vector<SDK::CameraParameter>& known,
                    const std::vector<std::string>& locked) {
    Json json;
    try {
        json = Json::parse(body);
    } catch (const Json::parse_error& error) {
        throw BadRequest(std::string("the body is not JSON: ") + error.what());
    }
    if (!json.is_object()) {
        throw BadRequest(std::string("the body must be a JSON object of name: value, not ") +
                         json.type_name());
    }
    // {} is valid JSON but would change nothing, so it is refused rather than answered as a
    // success.
    if (json.empty()) {
        throw BadRequest("the object names no parameter");
    }
    std::vector<SDK::CameraParameter> settings;
    for (const auto& [name, value] : json.items()) {
        const SDK::CameraParameter* parameter = find(known, name);
        if (parameter == nullptr) {
            throw BadRequest("the camera has no parameter '" + name + "'" +
                             didYouMean(name, Host::parameterNamesOf(known)));
        }
        // Checked before the value's type, so a locked name gives NotWritable whatever value came
        // with it.
        if (std::find(locked.begin(), locked.end(), name) != locked.end()) {
            throw NotWritable(notWritableReason(name));
        }
        const std::string type = textField(*parameter, "type");
        const std::optional<std::string> text = valueText(type, value);
        if (!text) {
            // dump() shows the value as JSON, so the text "5" sent for an int appears with its
            // quotes and can be told from the number 5.
            throw BadRequest("'" + name + "' is of type " + type + " and takes " +
                             expectedOf(type) + ", not " + value.dump());
        }
        settings.push_back(SDK::CameraParameter::CreateParameter(type, name, *text, "", false));
    }
    return settings;
}

std::string statusesJson(const std::vector<SDK::CameraParameterStatus>& statuses) {
    Json list = Json::array();
    for (const SDK::CameraParameterStatus& status : statuses) {
        const bool ok = status.status() == SDK::CameraParameterStatus::Status::Ok;
        // The third key depends on the outcome: an accepted setting carries "value", a refused one
        // "message" with the camera's error.
        list.push_back({{"name", textField(status, "parameter_name")},
                        {"status", textField(status, "status")},
                        {ok ? "value" : "message",
                         textField(status, ok ? "parameter_value" : "error_message")}});
    }
    // The replace handler swaps invalid UTF-8 in the camera's texts for U+FFFD; the default
    // handler would throw and lose the whole answer.
    return Json{{"statuses", list}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace Ostrel::Tool::View
