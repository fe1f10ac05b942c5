// ostrel grab PLUGIN CAMERA -n N -o DIR: acquire N images and save every part as PNG and the
// metadata of each image as JSON.
//
// Earlier results are never overwritten unless --force is given: before acquiring anything, the
// command refuses a folder that holds files of an earlier grab of the same camera (the frame
// numbers of a camera start again with every run, so their names would repeat). Ctrl-C stops after
// the image being written, with a summary; a second Ctrl-C ends at once, leaving no temporary
// file behind.

#include "AcquireTimeout.h"
#include "Commands.h"
#include "Common.h"
#include "Options.h"
#include "Output.h"
#include "Signals.h"
#include "Streaming.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;

struct GrabOptions {
    std::string plugin;
    std::string camera;
    int count = 1;
    std::string output;
    std::vector<std::string> settings;
    double timeout = 0; // seconds per image; 0: no limit
    bool force = false;
};

/// The first file, in name order, that a grab of the camera whose file names start with \p base
/// wrote into \p folder: "<base>-<frame>.json" or "<base>-<frame>-<part>[-<label>].png".
std::optional<std::filesystem::path> firstEarlierResult(const std::filesystem::path& folder,
                                                        const std::string& base) {
    // base holds letters, digits, "-" and "_" only (Text::fileNameSafe): nothing to escape.
    const std::regex result("^" + base + "-[0-9]{6,}(\\.json|-[0-9]+(-[A-Za-z0-9_-]+)?\\.png)$");
    std::optional<std::filesystem::path> first;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, result) && (!first || name < first->filename().string())) {
            first = entry.path();
        }
    }
    return first;
}

/// Acquires and writes up to options.count images, printing each file written; stops early on
/// Ctrl-C. Returns the number of images written.
int grabImages(const GrabOptions& options, SDK::Camera& camera, const std::string& base) {
    AcquireTimeout watchdog(options.timeout, "camera " + options.camera);
    const Existing existing = options.force ? Existing::Replace : Existing::Keep;
    StatusLine progress;
    int written = 0;
    while (written < options.count && !StopOnSignal::stopRequested()) {
        if (options.count > 1) {
            progress.show("grabbing image " + Text::decimal(written + 1) + " of " +
                              Text::decimal(options.count),
                          true);
        }
        const std::unique_ptr<SDK::Image> image = watchdog.acquire(camera);
        const std::vector<std::filesystem::path> files = writeImage(
            *image, options.output, base + "-" + Text::zeroPadded(image->sequence(0), 6), existing);
        ++written;
        progress.clear();
        for (const std::filesystem::path& file : files) {
            std::cout << file.string() << '\n';
        }
        std::cout.flush();
    }
    return written;
}

void runGrab(const GrabOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = parseAssignments(options.settings);
    const std::filesystem::path folder(options.output);
    const std::string base = Text::fileNameSafe(options.camera);
    prepareFolder(folder);
    if (!options.force) {
        if (const auto earlier = firstEarlierResult(folder, base)) {
            throw std::runtime_error("'" + earlier->string() +
                                     "' exists: an earlier grab of camera " + options.camera +
                                     " is in the folder (--force overwrites it)");
        }
    }
    const std::shared_ptr<Ostrel::Host::Plugin> plugin = loadPlugin(options.plugin);
    const std::shared_ptr<SDK::Camera> camera = createCamera(*plugin, options.camera);
    if (!applySettings(*camera, options.camera, parameters)) {
        markFailure();
        return;
    }

    ConnectionGuard connection(*camera);
    const StopOnSignal stopOnSignal;
    const int written = grabImages(options, *camera, base);
    if (written < options.count) {
        std::cout << "ostrel grab: interrupted: wrote " << written << " of " << options.count
                  << " images into " << folder.string() << std::endl;
        markInterrupted();
    }
}

} // namespace

void addGrabCommand(CLI::App& app) {
    auto options = std::make_shared<GrabOptions>();
    CLI::App* command = app.add_subcommand(
        "grab", "Acquire images and write each part as PNG (Mono8/Mono16 grey, RGB8 colour) and "
                "each image's metadata as JSON; prints the files written. Ctrl-C stops after the "
                "current image");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    addNumberOption(*command, "-n,--count", options->count, Number::GrabCount, "Number of images");
    command->add_option("-o,--output", options->output, "Output folder (created if missing)")
        ->required();
    command->add_option("-s,--set", options->settings,
                        "Setting name=value applied before grabbing (repeatable)");
    command->add_flag("-f,--force", options->force,
                      "Overwrite the files of an earlier grab of the same camera in the folder");
    addTimeoutOption(*command, options->timeout);
    command->callback([options] { runGrab(*options); });
}

} // namespace Ostrel::Tool
