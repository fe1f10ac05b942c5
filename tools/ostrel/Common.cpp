/*
 * Holds what the subcommands share at run time: the exit code, the log threshold and the
 * in-process flag are plain globals that small functions set and read. The loaders take their
 * options from one helper, so limits, log name and default log callback agree, and then hand over
 * to the Host library. Plug-in log lines pass the threshold and are made printable before they go
 * to standard error. Set the threshold and the flag before the first plug-in is loaded: no lock
 * guards them, and the flag is read at each load.
 */
#include "Common.h"

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <algorithm>
#include <limits>
#include <unistd.h>
#include <utility>

namespace Ostrel::Tool {

namespace {

// Moves away from success at most to failure: markInterrupted changes it only while it still says
// success, whereas markFailure overwrites whatever is there.
int g_exitCode = s_exitSuccess;
LogThreshold g_logThreshold = LogThreshold::Warning;
bool g_inProcess = false;

struct ThresholdName {
    const char* name;
    LogThreshold threshold;
};

// The order here is also the order in which logThresholdFromText lists the names in its error
// message.
constexpr ThresholdName s_thresholdNames[] = {
    {"info", LogThreshold::Info},
    {"warning", LogThreshold::Warning},
    {"error", LogThreshold::Error},
    {"quiet", LogThreshold::Quiet},
};

/// The least level value printed under the threshold.
std::int32_t leastLevel(LogThreshold threshold) {
    switch (threshold) {
    case LogThreshold::Info:
        return static_cast<std::int32_t>(Ostrel::SDK::PluginLogLevel::Info);
    case LogThreshold::Warning:
        return static_cast<std::int32_t>(Ostrel::SDK::PluginLogLevel::Warning);
    case LogThreshold::Error:
        return static_cast<std::int32_t>(Ostrel::SDK::PluginLogLevel::Error);
    case LogThreshold::Quiet:
        // Quiet has no level of its own, so it leaves the switch and gets the largest value, which
        // every smaller level value stays below.
        break;
    }
    return std::numeric_limits<std::int32_t>::max();
}

std::string lowerCase(std::string text) {
    // Changes ASCII letters only, so the result does not depend on the locale and bytes of UTF-8
    // text pass through unchanged.
    for (char& c : text) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

void writeLine(std::FILE* stream, const std::string& line) {
    // The newline is joined to the text first so that the line goes out in a single fwrite;
    // separate writes could let another thread's output fall between text and line end.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

/// The helper's limits in the tool: an acquisition may take as long as it takes, since the
/// commands watch it themselves (--timeout, where 0 means waiting for ever).
Ostrel::Host::IsolationLimits toolLimits() {
    Ostrel::Host::IsolationLimits limits;
    // One week, 168 hours, stands in for "no limit" here. A shorter value would cut off a wait
    // that the user allowed with --timeout 0.
    limits.acquire = std::chrono::hours(24 * 7);
    return limits;
}

/// How the commands open plug-ins: in a helper unless --in-process, logging to printPluginLog.
Ostrel::Host::PluginOpenOptions toolOpenOptions(bool isolated) {
    Ostrel::Host::PluginOpenOptions options;
    options.isolated = isolated;
    options.limits = toolLimits();
    options.log = &printPluginLog;
    options.logName = "ostrel";
    return options;
}

} // namespace

LogThreshold logThresholdFromText(const std::string& text, const std::string& origin) {
    const std::string lower = lowerCase(text);
    std::vector<std::string> names;
    for (const ThresholdName& entry : s_thresholdNames) {
        if (lower == entry.name) {
            return entry.threshold;
        }
        // Names are gathered while comparing, so the list is complete exactly when no entry
        // matched and the error message needs it.
        names.emplace_back(entry.name);
    }
    throw UsageError(origin + ": '" + text + "' is not a log level (" + Text::joined(names, ", ") +
                     ")" + didYouMean(lower, names));
}

void setLogThreshold(LogThreshold threshold) {
    g_logThreshold = threshold;
}

LogThreshold logThreshold() {
    return g_logThreshold;
}

void printNote(const std::string& message) {
    writeLine(stderr, "ostrel: note: " + Text::printable(message));
}

void printError(const std::string& message) {
    writeLine(stderr, "ostrel: error: " + Text::printable(message));
}

void markFailure() {
    g_exitCode = s_exitFailure;
}

void markInterrupted() {
    // A failure recorded earlier outranks the interruption: after markFailure the code stays 1 and
    // does not become 130.
    if (g_exitCode == s_exitSuccess) {
        g_exitCode = s_exitInterrupted;
    }
}

int commandExitCode() {
    return g_exitCode;
}

std::optional<std::string> pluginLogLine(Ostrel::SDK::PluginLogLevel level,
                                         const std::string& message, const std::string& file,
                                         std::int32_t line) {
    // Filtering comes first, so a dropped message costs no text conversion. The comparison uses
    // the number behind the level, which also gives a level outside the enumeration a definite
    // outcome.
    if (static_cast<std::int32_t>(level) < leastLevel(g_logThreshold)) {
        return std::nullopt;
    }
    return Ostrel::SDK::PluginLogger::logLevelToString(level) + " " + Text::printable(message) +
           " (" + Text::printable(file) + ":" + Text::decimal(line) + ")";
}

void printPluginLog(Ostrel::SDK::PluginLogLevel level, const std::string& message,
                    const std::string& file, std::int32_t line) {
    if (const std::optional<std::string> text = pluginLogLine(level, message, file, line)) {
        writeLine(stderr, *text);
    }
}

const Ostrel::Host::PluginLoader& pluginLoader() {
    return Ostrel::Host::defaultLoader();
}

std::vector<std::string> discoveredNames() {
    return Ostrel::Host::discoveredNames(pluginLoader());
}

void setInProcess(bool inProcess) {
    g_inProcess = inProcess;
}

bool inProcess() {
    return g_inProcess;
}

std::shared_ptr<Ostrel::Host::PluginHandle> loadPlugin(const std::string& nameOrPath) {
    return Ostrel::Host::PluginHandle::open(nameOrPath, toolOpenOptions(!g_inProcess),
                                            pluginLoader());
}

std::shared_ptr<Ostrel::Host::PluginHandle> openPluginFile(const std::string& path) {
    return Ostrel::Host::PluginHandle::openFile(path, toolOpenOptions(!g_inProcess));
}

std::shared_ptr<Ostrel::Host::Plugin> loadPluginInProcess(const std::string& nameOrPath,
                                                          Ostrel::SDK::PluginLogCallback log) {
    Ostrel::Host::PluginOpenOptions options = toolOpenOptions(false);
    // Replaces the callback that toolOpenOptions filled in. Options with isolated set to false are
    // what makes the inProcess() call on the handle fitting here.
    options.log = log;
    return Ostrel::Host::PluginHandle::open(nameOrPath, options, pluginLoader())->inProcess();
}

std::vector<Ostrel::SDK::CameraParameter>
parseAssignments(const std::vector<std::string>& arguments) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& argument : arguments) {
        const std::string::size_type equals = argument.find('=');
        // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c", and "gain="
        // gives an empty value. Position 0 means an empty name, as in "=5", and is refused.
        if (equals == std::string::npos || equals == 0) {
            throw UsageError("'" + argument + "' is not a setting of the form name=value");
        }
        pairs.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
    }
    return Ostrel::Host::settingsOf(pairs);
}

void printTable(std::ostream& out, std::vector<std::vector<std::string>> rows) {
    // Cells are made printable before the widths are measured, since the conversion can change a
    // cell's length and the columns would no longer line up.
    for (auto& row : rows) {
        for (std::string& cell : row) {
            cell = Text::printable(cell);
        }
    }
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length. The widths grow to the longest row seen so far and never
        // shrink, because the larger of both sizes is taken.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            if (column + 1 < row.size()) {
                // Fills up to the column's width and adds the gap of two: a cell of 3 characters
                // in a column 8 wide gets 8 - 3 + 2 = 7 blanks.
                line.append(widths[column] - row[column].size() + 2, ' ');
            }
        }
        // Empty cells at the end of a row leave the padding of the cells before them, which is cut
        // off here.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << '\n';
    }
    out.flush();
}

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

} // namespace Ostrel::Tool
