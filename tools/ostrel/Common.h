#ifndef OSTREL_TOOL_COMMON_H
#define OSTREL_TOOL_COMMON_H

// What the subcommands of the ostrel tool share: exit codes, error lines, the log threshold,
// loading plug-ins (each in its own helper process unless --in-process) with the tool's log
// callback, parsing name=value settings, and plain text tables. Opening a camera is
// ToolSession.h's.

#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginHandle.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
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

/// " (did you mean '<closest>'?)" for the candidate closest to a word, or "" (Host::didYouMean).
using Host::didYouMean;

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
/// The threshold in force.
LogThreshold logThreshold();

/// The line printPluginLog writes for a plug-in's log message, "<LEVEL> <message> (<file>:<line>)"
/// with the plug-in's texts made printable; nothing when the level is below the threshold.
std::optional<std::string> pluginLogLine(Ostrel::SDK::PluginLogLevel level,
                                         const std::string& message, const std::string& file,
                                         std::int32_t line);

/// The tool's plug-in log callback: one line per message on standard error, with its level, when
/// the level is at or above the threshold (levels outside the enumeration count by their value);
/// the plug-in's text is made printable.
void printPluginLog(Ostrel::SDK::PluginLogLevel level, const std::string& message,
                    const std::string& file, std::int32_t line);

/// Whether plug-ins are loaded into the tool's process (--in-process) instead of each into its
/// own helper process. Set before any plug-in is loaded.
void setInProcess(bool inProcess);
/// Whether plug-ins are loaded into the tool's process (setInProcess).
bool inProcess();

/// Loads a plug-in by name or path (Host::PluginHandle::open through pluginLoader()), in its own
/// helper process unless setInProcess(true), its log lines going to printPluginLog.
/// \throws Ostrel::Host::PluginError when it cannot be loaded (or its helper died loading it);
///         for a name that the search path does not hold, the message suggests the closest
///         discovered name.
std::shared_ptr<Ostrel::Host::PluginHandle> loadPlugin(const std::string& nameOrPath);
/// Loads a plug-in from an exact file (see loadPlugin).
std::shared_ptr<Ostrel::Host::PluginHandle> openPluginFile(const std::string& path);
/// Loads a plug-in by name or path into the tool's process, whatever setInProcess said: for the
/// conformance check, which calls the library's own entry function (see loadPlugin). Its log lines
/// go to \p log.
std::shared_ptr<Ostrel::Host::Plugin>
loadPluginInProcess(const std::string& nameOrPath,
                    Ostrel::SDK::PluginLogCallback log = &printPluginLog);

/// The plug-in names of the files the tool's search path holds (Host::discoveredNames).
std::vector<std::string> discoveredNames();

/// The search path the tool uses (OSTREL_PLUGIN_PATH, then the built-in folders).
const Ostrel::Host::PluginLoader& pluginLoader();

/// Parameters from "name=value" arguments (the value may be empty and may contain "=").
/// \throws UsageError naming the argument when it has no "=" or an empty name.
std::vector<Ostrel::SDK::CameraParameter>
parseAssignments(const std::vector<std::string>& arguments);

/// The text under a key of a record's Object, or "" when it is missing or not text
/// (Host::textField).
using Host::textField;

/// Prints rows as left-aligned columns separated by two blanks; the last column is not padded.
/// Every cell is made printable first (cells hold plug-in names, ids and texts).
void printTable(std::ostream& out, std::vector<std::vector<std::string>> rows);

/// Whether \p stream is a terminal (progress lines are only drawn there).
bool isTerminal(std::FILE* stream);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_COMMON_H
