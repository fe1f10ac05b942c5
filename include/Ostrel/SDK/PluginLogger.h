#ifndef OSTREL_SDK_PLUGINLOGGER_H
#define OSTREL_SDK_PLUGINLOGGER_H

/// \file
/// Plug-in logging: a plug-in's PluginLogger sends its messages to the callbacks the host
/// registers, or to standard output while none is registered.

#include <Ostrel/SDK/Export.h>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Ostrel::SDK {
inline namespace v1 {

/// Log levels, passed as 32-bit values. Values outside the enumeration are passed through to
/// callbacks unchanged and shown as "UNKNOWN" on the console.
enum class PluginLogLevel : std::int32_t {
    Info = 0,
    Warning = 1,
    Error = 2,
};

/// A host's log callback: level, message with the "[plug-in name] " prefix, the file-name
/// component of the source file, and the line.
using PluginLogCallback = void (*)(PluginLogLevel level, const std::string& message,
                                   const std::string& file, std::int32_t line);

/// The logging channel of one plug-in. The logger owns its name and its registry; callbacks are
/// plain functions, so nothing else is kept.
///
/// \context Not thread-safe for registry changes: registerCallback and deregisterCallback on one
///          thread must not overlap with any other use of the logger on another thread.
/// \context With a fixed registry any number of threads may log at once; the callbacks must then
///          tolerate concurrent calls. Each console line is written with its newline in one
///          write, so lines of concurrent calls never interleave.
/// \context A callback may itself register and deregister callbacks (itself included) on the
///          thread that runs it; the change applies from the next message on.
class OSTREL_SDK_API PluginLogger {
public:
    /// A logger for the plug-in \p pluginName (copied), with no callback registered.
    explicit PluginLogger(const std::string& pluginName);

    /// The plug-in name given at construction.
    const std::string& pluginName() const;

    /// Registers \p callback under \p name. Returns false, changing nothing, when the name is
    /// taken (the first callback stays).
    /// \throws std::invalid_argument when \p callback is null; nothing is registered.
    bool registerCallback(const std::string& name, PluginLogCallback callback);
    /// Returns true when a callback of that name was removed, false when there was none.
    bool deregisterCallback(const std::string& name);
    /// Whether a callback is registered under \p name.
    bool contains(const std::string& name) const;
    /// The registry: callback name to callback, in the hash map's own order.
    const std::unordered_map<std::string, PluginLogCallback>& callbacks() const;

    /// "INFO", "WARNING", "ERROR", or "UNKNOWN" for any other value.
    static std::string logLevelToString(PluginLogLevel level);
    /// The current wall-clock time as formatTimestamp() writes it.
    std::string getCurrentTimestamp() const;
    /// The timestamp text of a wall-clock reading in nanoseconds since the Unix epoch, in the
    /// process's local time zone: "YYYY-MM-DD HH:MM:SS,mmm". The reading is cut down to the
    /// millisecond it falls in, before 1970 too (-1 ns is 23:59:59,999 of 1969-12-31 in UTC):
    /// the milliseconds are never negative.
    /// \throws std::runtime_error when the C library cannot convert the time to local time.
    static std::string formatTimestamp(std::int64_t nanosecondsSinceEpoch);
    /// "[" + plug-in name + "] " + \p message.
    std::string createMessageWithPluginPrefix(const std::string& message) const;
    /// Writes "<timestamp> [<LEVEL>] {<file>:<line>}: [<plug-in>] <message>" and a newline to
    /// standard output in one write, then flushes.
    void fallbackLogToConsole(PluginLogLevel level, const std::string& message,
                              const std::string& file, std::int32_t line) const;

    /// Sends \p message to every registered callback (with \p file reduced to its file name),
    /// or, while none is registered, writes a warning line and then the message to standard
    /// output.
    ///
    /// The callbacks registered when the call starts are each called exactly once, in the
    /// registry's order; registry changes that a callback makes (a one-shot callback
    /// deregistering itself, say) apply from the next message on.
    /// \throws whatever a callback throws: it passes to the caller, and the callbacks after it
    ///         are not called for that message. std::bad_alloc when memory runs out.
    void log(PluginLogLevel level, const std::string& message, const std::string& file,
             std::int32_t line) const;

private:
    std::string m_pluginName;
    std::unordered_map<std::string, PluginLogCallback> m_callbacks;
};

} // namespace v1
} // namespace Ostrel::SDK

/// Logs \p message at \p level through \p logger with the caller's source location.
#define OSTREL_SDK_LOG(logger, level, message) (logger).log((level), (message), __FILE__, __LINE__)

#endif // OSTREL_SDK_PLUGINLOGGER_H
