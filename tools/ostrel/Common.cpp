#include "Common.h"

#include <Ostrel/SDK/Object.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <algorithm>
#include <unistd.h>
#include <variant>

namespace Ostrel::Tool {

namespace {

int g_exitCode = s_exitSuccess;

void writeLine(std::FILE* stream, const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void registerLogCallback(Ostrel::Host::Plugin& plugin) {
    // The name may already be taken when the same plug-in is loaded twice; the first stays.
    plugin.logger().registerCallback("ostrel", &printPluginLog);
}

} // namespace

void printError(const std::string& message) {
    writeLine(stderr, "ostrel: error: " + Text::printable(message));
}

void markFailure() {
    g_exitCode = s_exitFailure;
}

void markInterrupted() {
    if (g_exitCode == s_exitSuccess) {
        g_exitCode = s_exitInterrupted;
    }
}

int commandExitCode() {
    return g_exitCode;
}

void printPluginLog(Ostrel::SDK::PluginLogLevel level, const std::string& message,
                    const std::string& file, std::int32_t line) {
    writeLine(stderr, Ostrel::SDK::PluginLogger::logLevelToString(level) + " " +
                          Text::printable(message) + " (" + Text::printable(file) + ":" +
                          Text::decimal(line) + ")");
}

const Ostrel::Host::PluginLoader& pluginLoader() {
    static const Ostrel::Host::PluginLoader s_loader;
    return s_loader;
}

std::shared_ptr<Ostrel::Host::Plugin> loadPlugin(const std::string& nameOrPath) {
    auto plugin = pluginLoader().load(nameOrPath);
    registerLogCallback(*plugin);
    return plugin;
}

std::shared_ptr<Ostrel::Host::Plugin> openPluginFile(const std::string& path) {
    auto plugin = Ostrel::Host::Plugin::open(path);
    registerLogCallback(*plugin);
    return plugin;
}

std::vector<Ostrel::SDK::CameraParameter>
parseAssignments(const std::vector<std::string>& arguments) {
    std::vector<Ostrel::SDK::CameraParameter> parameters;
    for (const std::string& argument : arguments) {
        const std::string::size_type equals = argument.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw UsageError("'" + argument + "' is not a setting of the form name=value");
        }
        Ostrel::SDK::CameraParameter parameter;
        parameter.setName(argument.substr(0, equals));
        parameter.setValue(argument.substr(equals + 1));
        parameters.push_back(parameter);
    }
    return parameters;
}

std::string textField(const Ostrel::SDK::ObjectContainer& record, const std::string& key) {
    const Ostrel::SDK::Object& object = *record.object();
    if (!object.contains(key)) {
        return {};
    }
    const auto* text = std::get_if<std::string>(&object.at(key));
    return text != nullptr ? *text : std::string();
}

void printTable(std::ostream& out, std::vector<std::vector<std::string>> rows) {
    for (auto& row : rows) {
        for (std::string& cell : row) {
            cell = Text::printable(cell);
        }
    }
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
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
                line.append(widths[column] - row[column].size() + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out << line << '\n';
    }
    out.flush();
}

bool settingsAnswered(const std::string& cameraId, std::size_t settings,
                      const std::vector<Ostrel::SDK::CameraParameterStatus>& statuses) {
    if (statuses.size() == settings) {
        return true;
    }
    printError("camera " + cameraId + " answered " + Text::decimal(statuses.size()) +
               " statuses for " + Text::decimal(settings) + " settings");
    return false;
}

bool applySettings(Ostrel::SDK::Camera& camera, const std::string& cameraId,
                   const std::vector<Ostrel::SDK::CameraParameter>& parameters) {
    if (parameters.empty()) {
        return true;
    }
    const std::vector<Ostrel::SDK::CameraParameterStatus> statuses =
        camera.safeSetConfig(parameters);
    bool accepted = true;
    for (const Ostrel::SDK::CameraParameterStatus& status : statuses) {
        if (status.status() != Ostrel::SDK::CameraParameterStatus::Status::Ok) {
            printError("camera " + cameraId + " refused " + textField(status, "parameter_name") +
                       ": " + textField(status, "error_message"));
            accepted = false;
        }
    }
    return settingsAnswered(cameraId, parameters.size(), statuses) && accepted;
}

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

ConnectionGuard::~ConnectionGuard() {
    try {
        m_camera.disconnect();
    } catch (const std::exception& error) {
        printError("disconnecting failed: " + std::string(error.what()));
    }
}

} // namespace Ostrel::Tool
