#include "Settings.h"

#include "Common.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Host/FileKind.h>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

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

// A map-backed JSON for reading: see parseFile.
using FileJson = nlohmann::json;

[[noreturn]] void refuseFile(const std::string& path, const std::string& what) {
    throw std::runtime_error("settings file '" + path + "' " + what);
}

/// The whole text of the regular file \p path. It is opened without waiting (O_NONBLOCK), so that
/// a FIFO without a writer cannot hold the command up, and refused unless fstat says it is a
/// regular file: a FIFO, a device or a folder is named as what it is.
std::string fileText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refuseFile(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        refuseFile(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    const std::string_view kind = Host::irregularKind(Host::fileTypeOf(status.st_mode));
    if (!kind.empty()) {
        refuseFile(path, "is " + std::string(kind) + ", not a regular file");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            return text;
        }
        if (got < 0 && errno != EINTR) {
            refuseFile(path, std::string("cannot be read: ") + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
}

/// The first name, in \p names' order, that \p names holds twice, or "" when none is.
std::string firstRepeated(const std::vector<std::string>& names) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names) {
        if (!seen.insert(name).second) {
            return name;
        }
    }
    return {};
}

/// A settings file parsed: its JSON, and the names of its top-level object in file order.
struct ParsedFile {
    FileJson json;
    std::vector<std::string> names;
};

/// The file's text parsed, refusing a name that the top-level object holds twice (the parser
/// would keep one value silently). The object is kept in a map, whose insertions take
/// logarithmic time (an insertion-ordered object searches all its keys on each one, which
/// makes millions of settings take hours); the file's order is kept in ParsedFile::names.
ParsedFile parseFile(const std::string& path) {
    const std::string text = fileText(path);
    ParsedFile parsed;
    const FileJson::parser_callback_t keepOrder = [&](int depth, FileJson::parse_event_t event,
                                                      FileJson& value) {
        if (depth == 1 && event == FileJson::parse_event_t::key) {
            parsed.names.push_back(value.get<std::string>());
        }
        return true;
    };
    try {
        parsed.json = FileJson::parse(text, keepOrder);
    } catch (const nlohmann::json::exception& error) {
        // parse_error, and out_of_range for a number beyond a double (1e400).
        refuseFile(path, std::string("is not JSON: ") + error.what());
    }
    if (parsed.json.is_object() && parsed.json.size() != parsed.names.size()) {
        refuseFile(path, "names '" + firstRepeated(parsed.names) + "' twice");
    }
    return parsed;
}

/// A JSON value as the text of a setting.
std::string settingText(const std::string& path, const std::string& name, const FileJson& value) {
    switch (value.type()) {
    case FileJson::value_t::string:
        return value.get<std::string>();
    case FileJson::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case FileJson::value_t::number_integer:
        return numberText(value.get<long long>());
    case FileJson::value_t::number_unsigned:
        return Text::decimal(value.get<unsigned long long>());
    case FileJson::value_t::number_float:
        return numberText(value.get<double>());
    default:
        const char* given = value.is_null() ? "null" : value.is_array() ? "a list" : "an object";
        refuseFile(path, "gives '" + name + "' " + given +
                             " (a setting takes a number, a bool or a text)");
    }
}

SDK::CameraParameter setting(const std::string& path, const std::string& name,
                             const FileJson& value) {
    if (name.empty()) {
        refuseFile(path, "holds a setting with an empty name");
    }
    SDK::CameraParameter parameter;
    parameter.setName(name);
    parameter.setValue(settingText(path, name, value));
    return parameter;
}

/// Whether \p json is a configuration as configurationJson() writes it.
bool isConfiguration(const FileJson& json) {
    const auto parameters = json.find("parameters");
    return parameters != json.end() && parameters->is_array();
}

std::vector<SDK::CameraParameter> configurationSettings(const std::string& path,
                                                        const FileJson& json) {
    std::vector<SDK::CameraParameter> settings;
    std::set<std::string> names;
    std::size_t index = 0;
    for (const FileJson& record : json.at("parameters")) {
        const std::string where = "parameter " + Text::decimal(index++);
        if (!record.is_object() || !record.contains("parameter_name") ||
            !record["parameter_name"].is_string() || !record.contains("parameter_value")) {
            refuseFile(path, "has a " + where +
                                 " that is not an object with \"parameter_name\" (a text) and "
                                 "\"parameter_value\"");
        }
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

std::vector<SDK::CameraParameter> settingsFromFile(const std::string& path) {
    const ParsedFile parsed = parseFile(path);
    const FileJson& json = parsed.json;
    if (!json.is_object()) {
        refuseFile(path, std::string("holds a JSON ") + json.type_name() +
                             ", not an object of name: value settings");
    }
    if (isConfiguration(json)) {
        return configurationSettings(path, json);
    }
    std::vector<SDK::CameraParameter> settings;
    settings.reserve(parsed.names.size());
    for (const std::string& name : parsed.names) {
        settings.push_back(setting(path, name, json.find(name).value()));
    }
    return settings;
}

void addSettingsOptions(CLI::App& command, SettingsOptions& options,
                        const std::string& assignmentOption) {
    command
        .add_option("--settings", options.file,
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
