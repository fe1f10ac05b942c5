#ifndef OSTREL_TOOL_COMMON_H
#define OSTREL_TOOL_COMMON_H

// What the subcommands of the ostrel tool share: exit codes, error lines, loading plug-ins with
// the tool's log callback, parsing name=value settings, and plain text tables.

#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <cstdio>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrel::Tool {

/// Exit codes of the tool.
constexpr int s_exitSuccess = 0;
constexpr int s_exitFailure = 1;       // something went wrong at run time
constexpr int s_exitUsage = 2;         // the command line was wrong
constexpr int s_exitInterrupted = 130; // stopped by Ctrl-C before it was done (128 + SIGINT)

/// A command line that parses but does not make sense (exit code 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Writes "ostrel: note: <message>" as one line to standard error, the message made printable.
void printNote(const std::string& message);

/// " (did you mean '<closest>'?)" for the candidate closest to \p word (Text::closestMatch), or ""
/// when none is close enough. Meant to be appended to an error message.
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates);

/// Writes "ostrel: error: <message>" as one line to standard error, the message made printable
/// (Ostrel::Text::printable): it may carry text from a plug-in or a peer.
void printError(const std::string& message);

/// Records that the command failed after reporting the failure itself (exit code 1).
void markFailure();
/// Records that Ctrl-C stopped the command before it was done (exit code 130, unless it failed).
void markInterrupted();
/// The exit code of a command that returned normally.
int commandExitCode();

/// The least level of plug-in log lines the tool prints. Quiet prints none.
enum class LogThreshold { Info, Warning, Error, Quiet };

/// The threshold named \p text: "info", "warning", "error" or "quiet", in any case.
/// \throws UsageError naming \p text and \p origin (say "OSTREL_LOG_LEVEL") for any other text.
LogThreshold logThresholdFromText(const std::string& text, const std::string& origin);
/// Sets the threshold of printPluginLog (Warning until set). Call before plug-ins log.
void setLogThreshold(LogThreshold threshold);

/// The tool's plug-in log callback: one line per message on standard error, with its level, when
/// the level is at or above the threshold (levels outside the enumeration count by their value);
/// the plug-in's text is made printable.
void printPluginLog(Ostrel::SDK::PluginLogLevel level, const std::string& message,
                    const std::string& file, std::int32_t line);

/// Loads a plug-in by name or path and registers printPluginLog with its logger.
/// \throws Ostrel::Host::PluginError when it cannot be loaded; for a name that the search path
///         does not hold, the message suggests the closest discovered name.
std::shared_ptr<Ostrel::Host::Plugin> loadPlugin(const std::string& nameOrPath);
/// Loads a plug-in from an exact file (see loadPlugin).
std::shared_ptr<Ostrel::Host::Plugin> openPluginFile(const std::string& path);

/// Creates camera \p id of \p plugin.
/// \throws Ostrel::Host::PluginError when the plug-in has no such camera (suggesting the closest
///         id), or what Plugin::createCamera throws.
std::shared_ptr<Ostrel::SDK::Camera> createCamera(Ostrel::Host::Plugin& plugin,
                                                  const std::string& id);

/// The plug-in names of the files PluginLoader::discover finds ("simcam" for libostrel-simcam.so).
std::vector<std::string> discoveredNames();

/// The search path the tool uses (OSTREL_PLUGIN_PATH, then the built-in folders).
const Ostrel::Host::PluginLoader& pluginLoader();

/// Parameters from "name=value" arguments (the value may be empty and may contain "=").
/// \throws UsageError naming the argument when it has no "=" or an empty name.
std::vector<Ostrel::SDK::CameraParameter>
parseAssignments(const std::vector<std::string>& arguments);

/// The text under \p key of a record's Object, or "" when it is missing or not text.
std::string textField(const Ostrel::SDK::ObjectContainer& record, const std::string& key);

/// Prints rows as left-aligned columns separated by two blanks; the last column is not padded.
/// Every cell is made printable first (cells hold plug-in names, ids and texts).
void printTable(std::ostream& out, std::vector<std::vector<std::string>> rows);

/// Whether a camera answered one status per setting; reports "camera <id> answered <n> statuses
/// for <m> settings" with one error line when it did not (a status the camera left out says
/// nothing about its setting).
bool settingsAnswered(const std::string& cameraId, std::size_t settings,
                      const std::vector<Ostrel::SDK::CameraParameterStatus>& statuses);

/// A refused setting's error message, with a "did you mean" hint when \p name is none of
/// \p known (the camera's parameter names).
std::string refusalText(const std::string& name, const std::string& message,
                        const std::vector<std::string>& known);
/// The names of the camera's parameters (Camera::safeGetConfig); none when it cannot tell.
std::vector<std::string> parameterNames(Ostrel::SDK::Camera& camera);

/// Applies \p parameters to \p camera (nothing when there are none) and checks the answer: one
/// error line per refused setting, and settingsAnswered. Returns whether the camera took them all.
/// \throws what Camera::safeSetConfig throws.
bool applySettings(Ostrel::SDK::Camera& camera, const std::string& cameraId,
                   const std::vector<Ostrel::SDK::CameraParameter>& parameters);

/// Whether \p stream is a terminal (progress lines are only drawn there).
bool isTerminal(std::FILE* stream);

/// Connects a camera for the length of a command and disconnects it however the command ends;
/// a failing disconnect is reported with one error line, not thrown from the destructor.
class ConnectionGuard {
public:
    explicit ConnectionGuard(SDK::Camera& camera) : m_camera(camera) { m_camera.connect(); }
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

private:
    SDK::Camera& m_camera;
};

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_COMMON_H
