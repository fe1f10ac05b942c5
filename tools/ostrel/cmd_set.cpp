// ostrel set PLUGIN CAMERA name=value... [--json]: apply settings and show the camera's answer to
// each.

#include "Commands.h"
#include "Common.h"

#include <CLI/CLI.hpp>
#include <Ostrel/SDK/Object.h>
#include <iostream>
#include <memory>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;

struct SetOptions {
    std::string plugin;
    std::string camera;
    std::vector<std::string> settings;
    bool json = false;
};

/// The camera's answer to one setting: the value it took, or why it refused.
struct Answer {
    std::string name;
    std::string status;
    bool ok;
    std::string text; // the value when ok, else the error message
};

std::vector<Answer> answersOf(SDK::Camera& camera,
                              const std::vector<SDK::CameraParameterStatus>& statuses) {
    std::vector<Answer> answers;
    std::vector<std::string> known;
    for (const SDK::CameraParameterStatus& status : statuses) {
        const bool ok = status.status() == SDK::CameraParameterStatus::Status::Ok;
        const std::string name = textField(status, "parameter_name");
        if (!ok && known.empty()) {
            known = parameterNames(camera);
        }
        answers.push_back({name, textField(status, "status"), ok,
                           ok ? textField(status, "parameter_value")
                              : refusalText(name, textField(status, "error_message"), known)});
    }
    return answers;
}

/// One JSON array of {name, status, value} or {name, status, message} objects.
void printJson(const std::vector<Answer>& answers) {
    std::string text = "[";
    for (const Answer& answer : answers) {
        auto object = std::make_shared<SDK::Object>();
        (*object)["name"] = answer.name;
        (*object)["status"] = answer.status;
        (*object)[answer.ok ? "value" : "message"] = answer.text;
        text += (text.size() > 1 ? "," : "") + SDK::Object::toString(object);
    }
    std::cout << text << "]" << std::endl;
}

void printAnswers(const std::vector<Answer>& answers) {
    std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "VALUE OR ERROR"}};
    for (const Answer& answer : answers) {
        rows.push_back({answer.name, answer.status, answer.text});
    }
    printTable(std::cout, rows);
}

void runSet(const SetOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = parseAssignments(options.settings);
    const std::shared_ptr<Ostrel::Host::Plugin> plugin = loadPlugin(options.plugin);
    const std::shared_ptr<SDK::Camera> camera = createCamera(*plugin, options.camera);
    const std::vector<SDK::CameraParameterStatus> statuses = camera->safeSetConfig(parameters);
    const std::vector<Answer> answers = answersOf(*camera, statuses);
    if (options.json) {
        printJson(answers);
    } else {
        printAnswers(answers);
    }
    std::size_t refused = 0;
    for (const Answer& answer : answers) {
        refused += answer.ok ? 0 : 1;
    }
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
    command->add_flag("--json", options->json,
                      "Print a JSON array of {name, status, value or message} instead of a table");
    command->callback([options] { runSet(*options); });
}

} // namespace Ostrel::Tool
