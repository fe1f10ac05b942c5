// ostrel plugins [--json]: every plug-in in the search path with its version and cameras.

#include "Commands.h"
#include "Common.h"

#include <CLI/CLI.hpp>
#include <Ostrel/SDK/Object.h>
#include <filesystem>
#include <iostream>
#include <memory>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;

struct PluginsOptions {
    bool json = false;
};

/// Whether \p file is something other than a regular file once links are followed (a FIFO, a
/// socket, a device): opening it could block or act on the device, and it cannot be a plug-in.
/// A file whose type cannot be read is left to opening, which reports why.
bool notRegular(const std::string& file) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    return !error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

void printJson(const std::vector<std::shared_ptr<Ostrel::Host::Plugin>>& plugins) {
    std::string text = "[";
    for (const auto& plugin : plugins) {
        auto object = std::make_shared<SDK::Object>();
        (*object)["name"] = plugin->name();
        (*object)["version"] = plugin->version();
        (*object)["file"] = plugin->path();
        (*object)["cameras"] = plugin->cameraIds();
        text += (text.size() > 1 ? "," : "") + SDK::Object::toString(object);
    }
    std::cout << text << "]" << std::endl;
}

void printPlainList(const std::vector<std::shared_ptr<Ostrel::Host::Plugin>>& plugins) {
    if (plugins.empty()) {
        std::cout << "no plug-ins found (searched: "
                  << Text::printable(Text::joined(pluginLoader().searchPath(), ":")) << ")"
                  << std::endl;
        return;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "VERSION", "CAMERAS", "FILE"}};
    for (const auto& plugin : plugins) {
        rows.push_back({plugin->name(), plugin->version(), Text::joined(plugin->cameraIds(), ", "),
                        plugin->path()});
    }
    printTable(std::cout, rows);
}

void listPlugins(const PluginsOptions& options) {
    std::vector<std::shared_ptr<Ostrel::Host::Plugin>> plugins;
    bool failed = false;
    for (const std::string& file : pluginLoader().discover()) {
        if (notRegular(file)) {
            printNote("skipping '" + file + "': not a regular file");
            continue;
        }
        // One broken file must not hide the others: report it and go on.
        try {
            plugins.push_back(openPluginFile(file));
        } catch (const std::exception& error) {
            printError(error.what());
            markFailure();
            failed = true;
        }
    }
    if (options.json) {
        printJson(plugins);
    } else if (!plugins.empty() || !failed) {
        printPlainList(plugins);
    }
}

} // namespace

void addPluginsCommand(CLI::App& app) {
    auto options = std::make_shared<PluginsOptions>();
    CLI::App* command = app.add_subcommand(
        "plugins", "List the plug-ins found in the search path, with their versions and cameras");
    command->add_flag("--json", options->json,
                      "Print a JSON array of {name, version, file, cameras} instead of a table");
    command->callback([options] { listPlugins(*options); });
}

} // namespace Ostrel::Tool
