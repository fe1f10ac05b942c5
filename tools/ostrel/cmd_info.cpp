// ostrel info PLUGIN [CAMERA] [--json]: a plug-in's cameras, or one camera's configuration (read
// while connected; with --json, typed values that --settings reads back).

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Settings.h"
#include "ToolSession.h"

#include <CLI/CLI.hpp>
#include <Ostrel/SDK/Object.h>
#include <iostream>
#include <memory>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;

// Shows either a plug-in with its camera ids or the configuration of one camera, depending on
// whether a camera id was given. The command line is parsed into one shared InfoOptions, and the
// callback hands it to runInfo, which loads the plug-in and passes it to printPlugin or
// printCamera. Only printCamera creates a session, since a configuration is read from a connected
// camera. Both print a table or, with --json, one JSON text on standard output.
struct InfoOptions {
    std::string plugin;
    std::string camera;
    bool json = false;
};

/// "16..4096 step 8", "Mono8|Mono16|RGB8" or "" for a parameter without limits.
std::string limitsText(const SDK::CameraParameter& parameter) {
    const SDK::Object& object = *parameter.object();
    // A list of names wins over a numeric range: when it is there, min, max and inc are not looked
    // at. If "symbolics" holds another type, get_if gives null and the numeric limits below are
    // used instead.
    if (object.contains("symbolics")) {
        if (const auto* names = std::get_if<std::vector<std::string>>(&object.at("symbolics"))) {
            return Text::joined(*names, "|");
        }
    }
    const std::string min = textField(parameter, "min");
    const std::string max = textField(parameter, "max");
    const std::string increment = textField(parameter, "inc");
    std::string text;
    // One limit is enough for a range, the missing side stays blank: min 16 without a max gives
    // "16..". With min 16, max 4096 and inc 8 the text is "16..4096" first and then gets " step
    // 8"; inc alone gives "step 8" without the leading space.
    if (!min.empty() || !max.empty()) {
        text = min + ".." + max;
    }
    if (!increment.empty()) {
        text += (text.empty() ? "step " : " step ") + increment;
    }
    return text;
}

// Counts a parameter as writable unless the flag is there, is a bool and is true; a flag stored as
// another type, such as a number or a text, does not make it read-only.
bool readOnly(const SDK::CameraParameter& parameter) {
    const SDK::Object& object = *parameter.object();
    if (!object.contains("read_only")) {
        return false;
    }
    const auto* flag = std::get_if<bool>(&object.at("read_only"));
    return flag != nullptr && *flag;
}

void printPlugin(Host::PluginHandle& plugin, bool json) {
    // Fetched before anything is printed, so an exception from the plug-in leaves standard output
    // empty.
    const std::vector<std::string> cameras = plugin.cameraIds();
    if (json) {
        auto object = std::make_shared<SDK::Object>();
        (*object)["name"] = plugin.name();
        (*object)["version"] = plugin.version();
        (*object)["file"] = plugin.path();
        (*object)["cameras"] = cameras;
        std::cout << SDK::Object::toString(object) << std::endl;
        return;
    }
    // An empty camera list reads "none" in the table only; the JSON form above keeps the empty
    // list.
    printTable(std::cout, {{"plug-in", plugin.name()},
                           {"version", plugin.version()},
                           {"file", plugin.path()},
                           {"cameras", cameras.empty() ? "none" : Text::joined(cameras, ", ")}});
}

// Takes the shared handle rather than a reference because the session is constructed from it.
void printCamera(const std::shared_ptr<Host::PluginHandle>& handle, const std::string& id,
                 bool json) {
    const Host::PluginHandle& plugin = *handle;
    // Connected, as a host reads a configuration: a device shows its settings once it is open.
    const Host::CameraSession session(handle, id, {}, sessionOptions(id));
    // Returns before the status and the parameters are fetched for the table. The record command
    // calls the same sessionConfiguration to store a camera's configuration in its file.
    if (json) {
        std::cout << sessionConfiguration(session, id) << std::endl;
        return;
    }
    SDK::Camera& camera = session.camera();
    const std::vector<SDK::CameraParameter> parameters = camera.safeGetConfig();
    const std::string status = textField(camera.getStatus(), "camera_status");
    std::cout << Text::printable("camera " + id + " of " + plugin.name() + " " + plugin.version() +
                                 ": " + status)
              << "\n\n";
    // The first row is the heading; the rows pushed below must keep the same six cells in the same
    // order.
    std::vector<std::vector<std::string>> rows{
        {"NAME", "VALUE", "TYPE", "ACCESS", "LIMITS", "DESCRIPTION"}};
    for (const SDK::CameraParameter& parameter : parameters) {
        rows.push_back({textField(parameter, "parameter_name"),
                        textField(parameter, "parameter_value"), textField(parameter, "type"),
                        readOnly(parameter) ? "read-only" : "read-write", limitsText(parameter),
                        textField(parameter, "description")});
    }
    printTable(std::cout, rows);
}

void runInfo(const InfoOptions& options) {
    const std::shared_ptr<Host::PluginHandle> plugin = loadPlugin(options.plugin);
    if (options.camera.empty()) {
        printPlugin(*plugin, options.json);
    } else {
        printCamera(plugin, options.camera, options.json);
    }
}

} // namespace

void addInfoCommand(CLI::App& app) {
    // Shared with the callback, because the parser fills the options and runs the callback after
    // this function has returned.
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand(
        "info", "Show a plug-in and its cameras, or the configuration of one camera");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id (see 'ostrel info PLUGIN')");
    command->add_flag("--json", options->json,
                      "Print JSON instead of a table; a camera's configuration has typed values "
                      "and can be given back to --settings");
    setHelpSections(
        *command,
        {{{0, "The plug-in, or the camera's configuration, was shown."},
          {1, "The plug-in could not be loaded, or the camera could not be opened or read."}},
         Reads::Isolated,
         {{"Show the simulated camera plug-in and its cameras:", {"ostrel info simcam"}},
          {"Show the parameters of its camera sim-0, with their values and limits:",
           {"ostrel info simcam sim-0"}},
          {"Save that configuration as JSON (which --settings takes back):",
           {"ostrel info simcam sim-0 --json > sim-0.json"}}}});
    command->callback([options] { runInfo(*options); });
}

} // namespace Ostrel::Tool
