// ostrel plugins [--json]: every plug-in in the search path with its version and cameras.

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"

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

/// One file of the search path: a plug-in with its cameras, or the reason it is broken.
struct Listed {
    std::string file;
    std::string name;
    std::string version;
    std::vector<std::string> cameras;
    std::string broken; // empty for a plug-in that loaded and listed its cameras
};

/// Loads \p file (in its own helper unless --in-process, so that a library that crashes while
/// loading or listing takes only its helper down) and lists its cameras.
Listed scan(const std::string& file) {
    Listed listed{file, {}, {}, {}, {}};
    try {
        const std::shared_ptr<Host::PluginHandle> plugin = openPluginFile(file);
        listed.name = plugin->name();
        listed.version = plugin->version();
        listed.cameras = plugin->cameraIds();
    } catch (const std::exception& error) {
        listed.broken = error.what();
        if (listed.broken.empty()) {
            listed.broken = "failed without a message";
        }
    }
    return listed;
}

/// The name shown for a broken file: the one its file name gives, else the file's name.
std::string brokenName(const std::string& file) {
    const std::string name = Host::pluginNameOfFile(file);
    return name.empty() ? std::filesystem::path(file).filename().string() : name;
}

void printJson(const std::vector<Listed>& listing) {
    std::string text = "[";
    for (const Listed& listed : listing) {
        auto object = std::make_shared<SDK::Object>();
        if (listed.broken.empty()) {
            (*object)["name"] = listed.name;
            (*object)["version"] = listed.version;
            (*object)["file"] = listed.file;
            (*object)["cameras"] = listed.cameras;
        } else {
            (*object)["file"] = listed.file;
            (*object)["broken"] = listed.broken;
        }
        text += (text.size() > 1 ? "," : "") + SDK::Object::toString(object);
    }
    std::cout << text << "]" << std::endl;
}

void printPlainList(const std::vector<Listed>& listing) {
    if (listing.empty()) {
        std::cout << "no plug-ins found (searched: "
                  << Text::printable(Text::joined(pluginLoader().searchPath(), ":")) << ")"
                  << std::endl;
        return;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "VERSION", "CAMERAS", "FILE"}};
    for (const Listed& listed : listing) {
        rows.push_back(listed.broken.empty()
                           ? std::vector<std::string>{listed.name, listed.version,
                                                      Text::joined(listed.cameras, ", "),
                                                      listed.file}
                           : std::vector<std::string>{brokenName(listed.file), "-",
                                                      "broken: " + listed.broken, listed.file});
    }
    printTable(std::cout, rows);
}

void listPlugins(const PluginsOptions& options) {
    std::vector<Listed> listing;
    for (const std::string& file : pluginLoader().discover()) {
        if (notRegular(file)) {
            printNote("skipping '" + file + "': not a regular file");
            continue;
        }
        // One broken file must not hide the others: it is listed with its reason, reported
        // in one error line, and the command fails once all are listed.
        listing.push_back(scan(file));
        if (!listing.back().broken.empty()) {
            printError(listing.back().broken);
            markFailure();
        }
    }
    if (options.json) {
        printJson(listing);
    } else {
        printPlainList(listing);
    }
}

} // namespace

void addPluginsCommand(CLI::App& app) {
    auto options = std::make_shared<PluginsOptions>();
    CLI::App* command = app.add_subcommand(
        "plugins", "List the plug-ins found in the search path, with their versions and cameras");
    command->add_flag("--json", options->json,
                      "Print a JSON array of {name, version, file, cameras} instead of a table");
    setHelpSections(
        *command,
        {{{0, "Every file of the search path loaded and listed its cameras."},
          {1, "A file of the search path is broken: it is listed with the reason, which an error "
              "line repeats, and the others are listed all the same."}},
         Reads::Isolated,
         {{"List the plug-ins the tool finds, with their versions and cameras:",
           {"ostrel plugins"}},
          {"The same as JSON, for a script:", {"ostrel plugins --json"}}}});
    command->callback([options] { listPlugins(*options); });
}

} // namespace Ostrel::Tool
