/*
 * Converts camera settings between parameter objects and JSON in both directions. Going out,
 * configurationJson() copies the records and turns the texts of numbers and bools into real JSON
 * values, using the type that the record itself names. Coming in, settingsFromFile() parses a
 * file, decides from its shape whether it is a plain object of names or a written configuration,
 * and turns the values back into setting texts. settingsOf() puts the file's settings ahead of the
 * command line's. Both directions use an insertion-ordered JSON type, so file order survives, and
 * file errors go through refuseFile(), which names the path.
 */
#include "Settings.h"

#include "Common.h"

#include <CLI/CLI.hpp>
#include <Ostrel/SDK/Object.h>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;
using Json = nlohmann::ordered_json;

// --- Writing: records to typed JSON ----------------------------------------------------------

// Records are flat; a nesting this deep is a cycle or a fault of the plug-in's.
constexpr int s_deepestRecord = 64;

// Declared ahead because the two overloads call each other: an object converts its values, and a
// value may hold further objects.
Json jsonOf(const SDK::ObjectValue& value, int depth);

/// An Object as JSON, leaving out the keys that rendering hides.
Json jsonOf(const SDK::Object& object, int depth) {
    // recordJson() starts at depth 1 and one is added for each object inside another, so depth 64
    // still converts and depth 65 throws. Without this limit a record that refers to itself would
    // recurse until the stack ran out.
    if (depth > s_deepestRecord) {
        throw std::runtime_error("the camera gave a configuration record nested deeper than " +
                                 Text::decimal(s_deepestRecord) + " levels");
    }
    Json json = Json::object();
    for (const auto& [key, value] : object.values()) {
        // A hidden key is dropped at every nesting level, since nested objects come through here
        // too.
        if (SDK::Object::ignoredFields().count(key) == 0) {
            json[key] = jsonOf(value, depth + 1);
        }
    }
    return json;
}

Json jsonOf(const SDK::ObjectValue& value, int depth) {
    return std::visit(
        [depth](const auto& item) -> Json {
            using Item = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<Item, std::shared_ptr<SDK::Object>>) {
                // A null pointer becomes JSON null. The depth is passed on unchanged because the
                // object overload has already added one for this value.
                return item ? jsonOf(*item, depth) : Json();
            } else if constexpr (std::is_same_v<Item, std::vector<std::shared_ptr<SDK::Object>>>) {
                // List elements share one depth, so a long list does not count towards the nesting
                // limit; an empty list stays an empty JSON array.
                Json list = Json::array();
                for (const std::shared_ptr<SDK::Object>& object : item) {
                    list.push_back(object ? jsonOf(*object, depth) : Json());
                }
                return list;
            } else {
                return Json(item);
            }
        },
        value);
}

/// \p text as the JSON value of a parameter of \p type: a number for int and float, a bool for
/// bool, when the text reads as one; the text itself otherwise.
Json typedValue(const std::string& type, const std::string& text) {
    if (type == SDK::ParameterType::Int) {
        // Signed is tried first so that negative numbers work; unsigned then catches the upper
        // half of the 64-bit range. For example, "9223372036854775808" is one too large for long
        // long but still becomes a number.
        if (const auto number = numberIn<long long>(text)) {
            return *number;
        }
        if (const auto number = numberIn<unsigned long long>(text)) {
            return *number;
        }
    } else if (type == SDK::ParameterType::Float) {
        // numberIn() refuses infinity and NaN, which JSON cannot express as numbers, so such a
        // value is kept as its text.
        if (const auto number = numberIn<double>(text)) {
            return *number;
        }
    } else if (type == SDK::ParameterType::Bool) {
        if (const auto flag = flagIn(text)) {
            return *flag;
        }
    }
    return text;
}

// Replaces a field in place if it exists and is a text. A missing field is not created, and one
// that is already a number or bool is left alone.
void typeField(Json& record, const char* key, const std::string& type) {
    const auto field = record.find(key);
    if (field != record.end() && field->is_string()) {
        *field = typedValue(type, field->get<std::string>());
    }
}

/// A record with its value typed, and its limits too when it is a number.
Json recordJson(const SDK::CameraParameter& parameter) {
    Json record = jsonOf(*parameter.object(), 1);
    const auto typeEntry = record.find("type");
    // Without a text under "type" there is nothing to interpret the value by, so the record goes
    // out as it was converted.
    if (typeEntry == record.end() || !typeEntry->is_string()) {
        return record;
    }
    const std::string type = typeEntry->get<std::string>();
    typeField(record, "parameter_value", type);
    if (type == SDK::ParameterType::Int || type == SDK::ParameterType::Float) {
        for (const char* key : {"min", "max", "inc"}) {
            typeField(record, key, type);
        }
    }
    return record;
}

// --- Reading: a settings file ----------------------------------------------------------------

[[noreturn]] void refuseFile(const std::string& path, const std::string& what) {
    throw std::runtime_error("settings file '" + path + "' " + what);
}

/// The file's text parsed, refusing a name that the top-level object holds twice (the parser
/// would keep one value silently).
Json parseFile(const std::string& path) {
    // The error code selects the overload that does not throw. If the query itself fails, the
    // result is false and the attempt to open the file below reports the problem.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        refuseFile(path, "is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        refuseFile(path, "cannot be read");
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        refuseFile(path, "cannot be read");
    }
    std::set<std::string> names;
    const Json::parser_callback_t noRepeats = [&](int depth, Json::parse_event_t event,
                                                  Json& parsed) {
        // Depth 1 is a key directly inside the top-level object. Keys of nested objects arrive
        // with a greater depth and are not compared, so the records of a configuration may all use
        // the same keys.
        if (depth == 1 && event == Json::parse_event_t::key &&
            !names.insert(parsed.get<std::string>()).second) {
            refuseFile(path, "names '" + parsed.get<std::string>() + "' twice");
        }
        // True tells the parser to keep what it has just read; false would discard it.
        return true;
    };
    try {
        // The std::runtime_error that the callback throws for a repeated name is not an nlohmann
        // exception, so it passes the handler below with its own message.
        return Json::parse(text, noRepeats);
    } catch (const nlohmann::json::exception& error) {
        // parse_error, and out_of_range for a number beyond a double (1e400).
        refuseFile(path, std::string("is not JSON: ") + error.what());
    }
}

/// A JSON value as the text of a setting.
std::string settingText(const std::string& path, const std::string& name, const Json& value) {
    // The parser stores a non-negative integer as unsigned and a negative one as signed, hence the
    // two integer cases. A number written with a fraction or exponent arrives as a double and is
    // rewritten in its shortest form: 2.50 becomes "2.5" and 100000.0 becomes "1e+05".
    switch (value.type()) {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
        return numberText(value.get<long long>());
    case Json::value_t::number_unsigned:
        return Text::decimal(value.get<unsigned long long>());
    case Json::value_t::number_float:
        return numberText(value.get<double>());
    default:
        const char* given = value.is_null() ? "null" : value.is_array() ? "a list" : "an object";
        refuseFile(path, "gives '" + name + "' " + given +
                             " (a setting takes a number, a bool or a text)");
    }
}

// Both file forms build their settings here, so the checks for an empty name and for an unusable
// value apply equally to each.
SDK::CameraParameter setting(const std::string& path, const std::string& name, const Json& value) {
    if (name.empty()) {
        refuseFile(path, "holds a setting with an empty name");
    }
    SDK::CameraParameter parameter;
    parameter.setName(name);
    parameter.setValue(settingText(path, name, value));
    return parameter;
}

/// Whether \p json is a configuration as configurationJson() writes it.
bool isConfiguration(const Json& json) {
    // The list decides, not the name alone: {"parameters": 5} is still read as a plain setting
    // called "parameters".
    const auto parameters = json.find("parameters");
    return parameters != json.end() && parameters->is_array();
}

// Repeated names need their own check here, because in this form they are values inside list
// elements, which the parser callback does not compare.
std::vector<SDK::CameraParameter> configurationSettings(const std::string& path, const Json& json) {
    std::vector<SDK::CameraParameter> settings;
    std::set<std::string> names;
    std::size_t index = 0;
    for (const Json& record : json.at("parameters")) {
        // The index counts from 0 and includes read-only records, so the number in a message is
        // the element's position in the file's list.
        const std::string where = "parameter " + Text::decimal(index++);
        if (!record.is_object() || !record.contains("parameter_name") ||
            !record["parameter_name"].is_string() || !record.contains("parameter_value")) {
            refuseFile(path, "has a " + where +
                                 " that is not an object with \"parameter_name\" (a text) and "
                                 "\"parameter_value\"");
        }
        // Skipping needs a JSON true; a missing field or another kind of value leaves the
        // parameter in. Since this comes before the name check, skipped records do not take part
        // in the search for repeats.
        const auto readOnly = record.find("read_only");
        if (readOnly != record.end() && readOnly->is_boolean() && readOnly->get<bool>()) {
            continue;
        }
        const std::string name = record["parameter_name"].get<std::string>();
        if (!names.insert(name).second) {
            refuseFile(path, "names '" + name + "' twice");
        }
        settings.push_back(setting(path, name, record["parameter_value"]));
    }
    return settings;
}

} // namespace

// The match is exact and case-sensitive: "True" or " 1" gives nothing, and typedValue() then keeps
// the text.
std::optional<bool> flagIn(const std::string& text) {
    if (text == "true" || text == "1") {
        return true;
    }
    if (text == "false" || text == "0") {
        return false;
    }
    return std::nullopt;
}

std::string numberText(long long value) {
    return Text::decimal(value);
}

// The shortest form of a double needs at most 24 characters, as in "-1.7976931348623157e+308", so
// the buffer cannot overflow. to_chars writes no terminator, hence the explicit end pointer, and
// it ignores the locale.
std::string numberText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string configurationJson(const std::string& plugin, const std::string& camera,
                              const std::string& status,
                              const std::vector<SDK::CameraParameter>& parameters) {
    Json json = {{"plugin", plugin}, {"camera", camera}, {"status", status}};
    // The ordered object stores its members in a vector, so adding another key to json while this
    // reference is in use could leave it dangling. Add new keys before this line.
    Json& records = json["parameters"] = Json::array();
    for (const SDK::CameraParameter& parameter : parameters) {
        records.push_back(recordJson(parameter));
    }
    // Plug-in texts need not be UTF-8: replace what is not, rather than refuse the whole answer.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shape is tested before any value is read, because the list of a configuration would be
// refused as the value of a plain setting.
std::vector<SDK::CameraParameter> settingsFromFile(const std::string& path) {
    const Json json = parseFile(path);
    if (!json.is_object()) {
        refuseFile(path, std::string("holds a JSON ") + json.type_name() +
                             ", not an object of name: value settings");
    }
    if (isConfiguration(json)) {
        return configurationSettings(path, json);
    }
    std::vector<SDK::CameraParameter> settings;
    for (const auto& [name, value] : json.items()) {
        settings.push_back(setting(path, name, value));
    }
    return settings;
}

// CLI11 keeps references to the fields of options and fills them during parsing, so options must
// outlive the command's parsing.
void addSettingsOptions(CLI::App& command, SettingsOptions& options,
                        const std::string& assignmentOption) {
    command.add_option("--settings", options.file,
                       "JSON file of settings applied after connecting, in file order, before "
                       "any name=value: an object of name: value pairs, or what 'ostrel info "
                       "PLUGIN CAMERA --json' writes (its read-only parameters left out)")
        ->type_name("FILE");
    if (!assignmentOption.empty()) {
        command.add_option(assignmentOption, options.assignments,
                           "Setting name=value applied after connecting and after --settings "
                           "(repeatable)");
    }
}

// Nothing is merged: a name given both in the file and as an assignment appears twice, with the
// assignment later.
std::vector<SDK::CameraParameter> settingsOf(const SettingsOptions& options) {
    std::vector<SDK::CameraParameter> settings;
    if (!options.file.empty()) {
        settings = settingsFromFile(options.file);
    }
    for (SDK::CameraParameter& parameter : parseAssignments(options.assignments)) {
        settings.push_back(std::move(parameter));
    }
    return settings;
}

} // namespace Ostrel::Tool
