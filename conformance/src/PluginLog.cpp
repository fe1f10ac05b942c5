#include "PluginLog.h"

#include "Support.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <iterator>
#include <optional>
#include <utility>

namespace Ostrel::Conformance {

namespace {

/// How many log lines a result carries at most.
constexpr std::size_t s_logLinesKept = 20;

/// The name the checks' callback is registered under in the plug-in's logger.
const char* const s_callbackName = "ostrel-conformance";

/// What capturePluginLog works with (a log callback is a plain function).
struct Capture {
    LogLine line;
    std::function<void(std::string)> sink;
};
std::mutex g_captureMutex;
Capture g_capture;

std::optional<std::string> defaultLine(SDK::PluginLogLevel level, const std::string& message,
                                       const std::string& file, std::int32_t line) {
    return SDK::PluginLogger::logLevelToString(level) + " " + Text::printable(message) + " (" +
           Text::printable(file) + ":" + Text::decimal(line) + ")";
}

/// The plug-in's log callback while it is checked.
void capturePluginLog(SDK::PluginLogLevel level, const std::string& message,
                      const std::string& file, std::int32_t line) {
    try {
        const std::lock_guard<std::mutex> lock(g_captureMutex);
        if (!g_capture.sink) {
            return;
        }
        std::optional<std::string> text = g_capture.line
                                              ? g_capture.line(level, message, file, line)
                                              : defaultLine(level, message, file, line);
        if (text) {
            g_capture.sink(std::move(*text));
        }
    } catch (...) {
        // out of memory, or a line function that broke its promise: the line is lost
    }
}

} // namespace

std::shared_ptr<Host::Plugin> loadPlugin(const Options& options) {
    if (options.load) {
        return options.load(options.plugin, &capturePluginLog);
    }
    std::shared_ptr<Host::Plugin> plugin = Host::PluginLoader().load(options.plugin);
    // The name is taken already when the plug-in was loaded before; the first callback stays.
    plugin->logger().registerCallback(s_callbackName, &capturePluginLog);
    return plugin;
}

LogSink::LogSink(LogLine line, std::function<void(std::string)> sink) {
    const std::lock_guard<std::mutex> lock(g_captureMutex);
    g_capture = {std::move(line), std::move(sink)};
}

LogSink::~LogSink() {
    const std::lock_guard<std::mutex> lock(g_captureMutex);
    g_capture = {};
}

void StepLog::add(std::string line) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::move(line));
    if (m_lines.size() > s_logLinesKept) {
        m_lines.erase(m_lines.begin());
        ++m_dropped;
    }
}

std::vector<std::string> StepLog::take() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    if (m_dropped > 0) {
        lines.push_back("(" + counted(m_dropped, "earlier log line") + " left out)");
    }
    lines.insert(lines.end(), std::make_move_iterator(m_lines.begin()),
                 std::make_move_iterator(m_lines.end()));
    m_lines.clear();
    m_dropped = 0;
    return lines;
}

} // namespace Ostrel::Conformance
