#ifndef OSTREL_CONFORMANCE_PLUGINLOG_H
#define OSTREL_CONFORMANCE_PLUGINLOG_H

// The plug-in's log lines while it is checked: the plug-in is loaded with a log callback of the
// checks' own, which turns each message into a line (Options::logLine) and hands it to the sink
// a LogSink sets; the runner keeps the lines of the check in progress in a StepLog.

#include <Ostrel/Conformance/Conformance.h>
#include <Ostrel/Host/PluginLoader.h>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel::Conformance {

/// Loads Options::plugin with Options::load (or the default search path), its log messages going
/// to the sink of the LogSink in force.
/// \throws what the loader throws (Host::PluginError with the reason, for one).
std::shared_ptr<Host::Plugin> loadPlugin(const Options& options);

/// Sets, for its lifetime, how the plug-in's log messages become lines (\p line; empty: the
/// default form) and where they go (\p sink, called on the plug-in's thread, which may be any).
/// One at a time in a process. A line that cannot be made or handed on is dropped: the
/// plug-in's logger is never thrown into.
class LogSink {
public:
    LogSink(LogLine line, std::function<void(std::string)> sink);
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
};

/// The log lines of the check in progress: the last ones, which tell most about a failure, and
/// the count of those left out. Any thread may add.
class StepLog {
public:
    void add(std::string line);
    /// The lines so far, "(N earlier log lines left out)" first when there were too many; and a
    /// fresh start.
    std::vector<std::string> take();

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::size_t m_dropped = 0;
};

} // namespace Ostrel::Conformance

#endif // OSTREL_CONFORMANCE_PLUGINLOG_H
