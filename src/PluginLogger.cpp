#include "ClockText.h"

#include <Ostrel/SDK/PluginLogger.h>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

// The file-name component of a path: the text after the last '/', the whole text when it has
// none, and the empty text when it ends with '/'.
constexpr std::string_view fileNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The logger's own warning names this source file and a fixed line.
constexpr std::string_view kOwnFileName = fileNameOf(__FILE__);
constexpr std::int32_t kOwnWarningLine = 53;
const char* const kNoCallbackWarning = "No registered logger callback. Logging to stdout...";

} // namespace

PluginLogger::PluginLogger(const std::string& pluginName) : m_pluginName(pluginName) {}

const std::string& PluginLogger::pluginName() const {
    return m_pluginName;
}

bool PluginLogger::registerCallback(const std::string& name, PluginLogCallback callback) {
    if (callback == nullptr) {
        throw std::invalid_argument(
            "PluginLogger::registerCallback: the callback registered as \"" + name + "\" is null");
    }
    return m_callbacks.emplace(name, callback).second;
}

bool PluginLogger::deregisterCallback(const std::string& name) {
    return m_callbacks.erase(name) > 0;
}

bool PluginLogger::contains(const std::string& name) const {
    return m_callbacks.find(name) != m_callbacks.end();
}

const std::unordered_map<std::string, PluginLogCallback>& PluginLogger::callbacks() const {
    return m_callbacks;
}

std::string PluginLogger::logLevelToString(PluginLogLevel level) {
    switch (level) {
    case PluginLogLevel::Info:
        return "INFO";
    case PluginLogLevel::Warning:
        return "WARNING";
    case PluginLogLevel::Error:
        return "ERROR";
    }
    return "UNKNOWN";
}

std::string PluginLogger::getCurrentTimestamp() const {
    return formatTimestamp(internal::wallClockNanoseconds());
}

std::string PluginLogger::formatTimestamp(std::int64_t nanosecondsSinceEpoch) {
    const internal::ClockReading reading = internal::splitReading(nanosecondsSinceEpoch);
    std::tm local{};
    if (localtime_r(&reading.seconds, &local) == nullptr) {
        throw std::runtime_error("PluginLogger::formatTimestamp: the time cannot be converted to "
                                 "local time");
    }
    // "%Y-%m-%d %H:%M:%S,mmm", written digit by digit so that no locale is involved.
    std::string text;
    text.reserve(32);
    internal::appendCalendar(text, local, 0, ' ', ',', reading.milliseconds);
    return text;
}

std::string PluginLogger::createMessageWithPluginPrefix(const std::string& message) const {
    std::string text;
    text.reserve(m_pluginName.size() + message.size() + 3);
    text += '[';
    text += m_pluginName;
    text += "] ";
    text += message;
    return text;
}

void PluginLogger::fallbackLogToConsole(PluginLogLevel level, const std::string& message,
                                        const std::string& file, std::int32_t line) const {
    std::string text = getCurrentTimestamp();
    text += " [";
    text += logLevelToString(level);
    text += "] {";
    text += file;
    text += ':';
    internal::appendDecimal(text, line);
    text += "}: ";
    text += createMessageWithPluginPrefix(message);
    text += '\n';
    // One call for the whole line: stdio holds the stream's lock for it, so lines written by
    // concurrent calls never interleave.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void PluginLogger::log(PluginLogLevel level, const std::string& message, const std::string& file,
                       std::int32_t line) const {
    const std::string fileName(fileNameOf(file));
    if (m_callbacks.empty()) {
        fallbackLogToConsole(PluginLogLevel::Warning, kNoCallbackWarning, std::string(kOwnFileName),
                             kOwnWarningLine);
        fallbackLogToConsole(level, message, fileName, line);
        return;
    }
    const std::string prefixed = createMessageWithPluginPrefix(message);

    // The callbacks run from a snapshot of the registry taken now: a callback may register or
    // deregister callbacks (itself included), which changes the registry only from the next
    // message on and never invalidates this walk. A few callbacks fit on the stack; more take
    // one allocation per message.
    constexpr std::size_t kOnStack = 8;
    PluginLogCallback onStack[kOnStack];
    std::unique_ptr<PluginLogCallback[]> onHeap;
    PluginLogCallback* snapshot = onStack;
    if (m_callbacks.size() > kOnStack) {
        onHeap = std::make_unique<PluginLogCallback[]>(m_callbacks.size());
        snapshot = onHeap.get();
    }
    std::size_t count = 0;
    for (const auto& entry : m_callbacks) {
        snapshot[count++] = entry.second;
    }
    for (std::size_t i = 0; i < count; ++i) {
        snapshot[i](level, prefixed, fileName, line);
    }
}

} // namespace v1
} // namespace Ostrel::SDK
