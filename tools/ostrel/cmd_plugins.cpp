// ostrel plugins: every plug-in in the search path with its version and cameras.

#include "Commands.h"
#include "Common.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace Ostrel::Tool {

namespace {

void listPlugins() {
    const Ostrel::Host::PluginLoader& loader = pluginLoader();
    const std::vector<std::string> files = loader.discover();
    if (files.empty()) {
        std::cout << "no plug-ins found (searched: " << Text::joined(loader.searchPath(), ":")
                  << ")" << std::endl;
        return;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "VERSION", "CAMERAS", "FILE"}};
    for (const std::string& file : files) {
        // One broken file must not hide the others: report it and go on.
        try {
            const auto plugin = openPluginFile(file);
            rows.push_back(
                {plugin->name(), plugin->version(), Text::joined(plugin->cameraIds(), ", "), file});
        } catch (const std::exception& error) {
            printError(error.what());
            markFailure();
        }
    }
    if (rows.size() > 1) {
        printTable(std::cout, rows);
    }
}

} // namespace

void addPluginsCommand(CLI::App& app) {
    CLI::App* command = app.add_subcommand(
        "plugins", "List the plug-ins found in the search path, with their versions and cameras");
    command->callback(listPlugins);
}

} // namespace Ostrel::Tool
