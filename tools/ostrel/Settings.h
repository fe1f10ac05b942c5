#ifndef OSTREL_TOOL_SETTINGS_H
#define OSTREL_TOOL_SETTINGS_H

// Camera settings as the tool reads and writes them: the value texts of the parameter types, a
// camera's configuration as typed JSON (ostrel info --json), and the settings a command applies
// after it connects (--settings FILE, then each -s name=value).

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <cmath>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace CLI {
class App;
}

namespace Ostrel::Tool {

/// The value texts of the parameter types, as the checks read them too (Ostrel/Common/Text.h).
using Text::flagIn;
using Text::numberIn;
using Text::numberText;

/// \p text as the JSON value of a parameter of \p type ("int", "float", "bool", ...): a number for
/// int and float, a bool for bool, when the text reads as one (flagIn, numberIn); the text itself
/// otherwise. How configurationJson() and `set --json` write values.
nlohmann::ordered_json typedValue(const std::string& type, const std::string& text);

/// A camera's configuration as one JSON object: "plugin", "camera", "status" and "parameters",
/// the records as the camera gave them, except that "parameter_value", "min", "max" and "inc" of
/// an int or float parameter are JSON numbers and the value of a bool parameter a JSON bool
/// wherever the text reads as one (a text that does not stays a text: nothing is lost).
std::string configurationJson(const std::string& plugin, const std::string& camera,
                              const std::string& status,
                              const std::vector<SDK::CameraParameter>& parameters);

/// The settings in the JSON file \p path, in file order. The file holds either an object of
/// name: value pairs (a number, a bool or a text each), or a configuration as
/// configurationJson() writes it, of which every parameter that is not read-only counts.
/// \throws std::runtime_error naming the file and what is wrong with it: unreadable, not JSON, a
///         name given twice or empty, or a value that is null, a list or an object.
std::vector<SDK::CameraParameter> settingsFromFile(const std::string& path);

/// The settings options of a command that connects a camera.
struct SettingsOptions {
    std::string file;                     ///< --settings FILE, "" when not given
    std::vector<std::string> assignments; ///< each -s name=value, in command-line order
};

/// Adds --settings FILE and, when \p assignmentOption is not empty (say "-s,--set"), the
/// repeatable name=value option, both filling \p options.
void addSettingsOptions(CLI::App& command, SettingsOptions& options,
                        const std::string& assignmentOption);

/// The settings to apply, in order: the file's first, then the assignments.
/// \throws UsageError for an assignment without "=" and what settingsFromFile() throws.
std::vector<SDK::CameraParameter> settingsOf(const SettingsOptions& options);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_SETTINGS_H
