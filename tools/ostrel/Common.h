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

/// Writes "ostrel: error: <message>" as one line to standard error, the message made printable
/// (Ostrel::Text::printable): it may carry text from a plug-in or a peer.
void printError(const std::string& message);

/// Records that the command failed after reporting the failure itself (exit code 1).
void markFailure();
/// Records that Ctrl-C stopped the command before it was done (exit code 130, unless it failed).
void markInterrupted();
/// The exit code of a command that returned normally.
int commandExitCode();

/// The tool's plug-in log callback: one line per message on standard error, with its level; the
/// plug-in's text is made printable.
void printPluginLog(Ostrel::SDK::PluginLogLevel level, const std::string& message,
                    const std::string& file, std::int32_t line);

/// Loads a plug-in by name or path and registers printPluginLog with its logger.
/// \throws Ostrel::Host::PluginError when it cannot be loaded.
std::shared_ptr<Ostrel::Host::Plugin> loadPlugin(const std::string& nameOrPath);
/// Loads a plug-in from an exact file (see loadPlugin).
std::shared_ptr<Ostrel::Host::Plugin> openPluginFile(const std::string& path);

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
