// ostrel set PLUGIN CAMERA name=value...: apply settings and show the camera's answer to each.

#include "Commands.h"
#include "Common.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;

struct SetOptions {
    std::string plugin;
    std::string camera;
    std::vector<std::string> settings;
};

void runSet(const SetOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = parseAssignments(options.settings);
    const std::shared_ptr<Ostrel::Host::Plugin> plugin = loadPlugin(options.plugin);
    const std::shared_ptr<SDK::Camera> camera = plugin->createCamera(options.camera);
    const std::vector<SDK::CameraParameterStatus> statuses = camera->safeSetConfig(parameters);

    std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "VALUE OR ERROR"}};
    std::size_t refused = 0;
    for (const SDK::CameraParameterStatus& status : statuses) {
        const bool ok = status.status() == SDK::CameraParameterStatus::Status::Ok;
        refused += ok ? 0 : 1;
        rows.push_back({textField(status, "parameter_name"), textField(status, "status"),
                        textField(status, ok ? "parameter_value" : "error_message")});
    }
    printTable(std::cout, rows);
    if (!settingsAnswered(options.camera, parameters.size(), statuses)) {
        markFailure();
    } else if (refused > 0) {
        printError(Text::decimal(refused) + " of " + Text::decimal(parameters.size()) +
                   " settings refused by camera " + options.camera);
        markFailure();
    }
}

} // namespace

void addSetCommand(CLI::App& app) {
    auto options = std::make_shared<SetOptions>();
    CLI::App* command = app.add_subcommand(
        "set", "Apply settings to a camera and print the status of each (the settings last as "
               "long as the command; use 'grab --set' to grab with them)");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    command->add_option("SETTINGS", options->settings, "Settings as name=value")->required();
    command->callback([options] { runSet(*options); });
}

} // namespace Ostrel::Tool
