// ostrel set PLUGIN CAMERA [name=value...] [--settings FILE] [--json]: connect, apply settings
// and show the camera's answer to each.

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Settings.h"
#include "ToolSession.h"

#include <CLI/CLI.hpp>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;

// Applies settings to one connected camera and reports its answer to each. The options filled in
// by the command line parser go to runSet, which turns them into camera parameters, connects, and
// hands the whole list to the camera in one call. The statuses that come back are flattened into
// Answer records, which feed the table or the JSON array as well as the count of refusals. Refused
// settings are still printed in full before the command is marked as failed.
struct SetOptions {
    std::string plugin;
    std::string camera;
    SettingsOptions settings;
    bool json = false;
};

/// The camera's answer to one setting: the value it took, or why it refused.
struct Answer {
    std::string name;
    std::string status;
    bool ok;
    std::string text; // the value when ok, else the error message
};

/// The answers to each status of \p answer; a refusal of a name that is none of the camera's
/// parameters carries its hint.
std::vector<Answer> answersOf(const Host::SettingsAnswer& answer) {
    std::vector<Answer> answers;
    for (std::size_t index = 0; index < answer.statuses.size(); ++index) {
        const SDK::CameraParameterStatus& status = answer.statuses[index];
        const Host::SettingRefusal* refusal = answer.refusalOf(index);
        answers.push_back({textField(status, "parameter_name"), textField(status, "status"),
                           refusal == nullptr,
                           refusal == nullptr ? textField(status, "parameter_value")
                                              : refusal->message + refusal->hint});
    }
    return answers;
}

/// One JSON array of {name, status, value} or {name, status, message} objects, each value typed
/// as `info --json` types it, by its type among \p known (a text when it has none).
void printJson(const std::vector<Answer>& answers, const std::vector<SDK::CameraParameter>& known) {
    std::map<std::string, std::string> types;
    for (const SDK::CameraParameter& parameter : known) {
        types[textField(parameter, "parameter_name")] = textField(parameter, "type");
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Answer& answer : answers) {
        nlohmann::ordered_json object = {{"name", answer.name}, {"status", answer.status}};
        if (answer.ok) {
            const auto type = types.find(answer.name);
            object["value"] =
                typedValue(type == types.end() ? std::string() : type->second, answer.text);
        } else {
            object["message"] = answer.text;
        }
        list.push_back(std::move(object));
    }
    // Plug-in texts need not be UTF-8: replace what is not, rather than refuse the whole answer.
    std::cout << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

void printAnswers(const std::vector<Answer>& answers) {
    std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "VALUE OR ERROR"}};
    for (const Answer& answer : answers) {
        rows.push_back({answer.name, answer.status, answer.text});
    }
    printTable(std::cout, rows);
}

void runSet(const SetOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = settingsOf(options.settings);
    if (parameters.empty()) {
        throw UsageError(options.settings.file.empty()
                             ? "no settings given (name=value or --settings FILE)"
                             : "settings file '" + options.settings.file + "' holds no settings");
    }
    // A camera is configured once connected: a device can only take settings once it is open.
    const Host::CameraSession session(loadPlugin(options.plugin), options.camera, {},
                                      sessionOptions(options.camera));
    // The parameters are read once, and only when a hint or a type needs them.
    const Host::SettingsAnswer reply =
        Host::applySettings(session.camera(), parameters, options.json);
    const std::vector<Answer> answers = answersOf(reply);
    if (options.json) {
        printJson(answers, reply.parameters);
    } else {
        printAnswers(answers);
    }
    std::size_t refused = 0;
    for (const Answer& answer : answers) {
        refused += answer.ok ? 0 : 1;
    }
    if (!answeredInFull(options.camera, reply)) {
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
        "set", "Connect a camera, apply settings (a --settings file's first, then each "
               "name=value) and print the status of each. Whether they outlast the command is the "
               "camera's: a device may keep them, simcam and gst forget them (use 'grab --set' or "
               "'grab --settings' to grab with them)");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    command->add_option("SETTINGS", options->settings.assignments,
                        "Settings as name=value, applied after --settings");
    addSettingsOptions(*command, options->settings, "");
    command->add_flag("--json", options->json,
                      "Print a JSON array of {name, status, value or message} instead of a table; "
                      "values are typed as 'info --json' types them");
    setHelpSections(
        *command,
        {{{0, "The camera took every setting."},
          {1, "The camera refused a setting (its row says why), or the plug-in or the camera "
              "failed."}},
         Reads::Isolated,
         {{"Set the image size of the simulated camera sim-0:",
           {"ostrel set simcam sim-0 width=320 height=240"}},
          {"Set the gain and print the camera's answer as JSON:",
           {"ostrel set simcam sim-0 gain=6 --json"}}}});
    command->callback([options] { runSet(*options); });
}

} // namespace Ostrel::Tool
