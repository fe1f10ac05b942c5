// ostrel grab PLUGIN CAMERA -n N -o DIR: acquire N images and save every part as PNG and the
// metadata of each image as JSON.
//
// Earlier results are never overwritten unless --force is given: before acquiring anything, the
// command refuses a folder that holds files of an earlier grab of the same camera (the frame
// numbers of a camera start again with every run, so their names would repeat). Ends with a
// summary line (images, files, bytes, time; one JSON object with --json). Ctrl-C stops after the
// image being written, with the summary and exit code 130; a second Ctrl-C ends at once, leaving
// no temporary file behind.

#include "AcquireTimeout.h"
#include "Commands.h"
#include "Common.h"
#include "Settings.h"
#include "Options.h"
#include <Ostrel/Host/ImageFiles.h>
#include "Signals.h"
#include "Streaming.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;

struct GrabOptions {
    std::string plugin;
    std::string camera;
    int count = 1;
    std::string output;
    SettingsOptions settings;
    double timeout = 0; // seconds per image; 0: no limit
    bool force = false;
    bool json = false;
};

/// What a grab wrote.
struct GrabTally {
    std::uint64_t images = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0; // of the files written
    std::string endOfStream; // why the camera's stream ended before the count, "" if it did not
};

/// Prints the files of one image, one a line: on standard output, or standard error with --json
/// (whose standard output holds the summary object only). The progress line is cleared first, so
/// that it never overwrites a file's name.
void printFiles(const std::vector<std::filesystem::path>& files, bool json, StatusLine& progress) {
    progress.clear();
    std::ostream& out = json ? std::cerr : std::cout;
    for (const std::filesystem::path& file : files) {
        out << file.string() << '\n';
    }
    out.flush();
}

/// Acquires and writes up to options.count images, printing each file written; stops early on
/// Ctrl-C.
GrabTally grabImages(const GrabOptions& options, SDK::Camera& camera, const std::string& base) {
    AcquireTimeout watchdog(options.timeout, "camera " + options.camera);
    const Host::Existing existing = options.force ? Host::Existing::Replace : Host::Existing::Keep;
    StatusLine progress;
    GrabTally tally;
    while (tally.images < static_cast<std::uint64_t>(options.count) &&
           !StopOnSignal::stopRequested()) {
        if (options.count > 1) {
            progress.show("grabbing image " + Text::decimal(tally.images + 1) + " of " +
                              Text::decimal(options.count),
                          true);
        }
        std::unique_ptr<SDK::Image> image;
        try {
            image = watchdog.acquire(camera);
        } catch (const EndOfStream& end) {
            tally.endOfStream = end.what();
            break;
        }
        const std::vector<std::filesystem::path> files = Host::writeImage(
            *image, options.output, base + "-" + Text::zeroPadded(image->sequence(0), 6), existing);
        ++tally.images;
        for (const std::filesystem::path& file : files) {
            std::error_code unknown; // a file removed meanwhile counts 0 bytes
            const std::uintmax_t size = std::filesystem::file_size(file, unknown);
            tally.bytes += unknown ? 0 : size;
        }
        tally.files += files.size();
        printFiles(files, options.json, progress);
    }
    return tally;
}

void printGrabSummary(const GrabOptions& options, const GrabTally& tally,
                      std::chrono::duration<double> span) {
    const double seconds = span.count();
    const std::string line =
        "ostrel grab: " + Text::decimal(tally.images) +
        (tally.images == 1 ? " image, " : " images, ") + Text::decimal(tally.files) +
        (tally.files == 1 ? " file (" : " files (") +
        Text::fixed(static_cast<double>(tally.bytes) / 1e6, 1) + " MB) in " +
        Text::fixed(seconds, 2) +
        " s: " + Text::fixed(seconds > 0 ? static_cast<double>(tally.images) / seconds : 0.0, 1) +
        " images/s" + (tally.endOfStream.empty() ? "" : "; ended at the end of the stream");
    printSummary(options.json, line,
                 {{"images", tally.images},
                  {"files", tally.files},
                  {"bytes", tally.bytes},
                  {"seconds", span}});
}

void runGrab(const GrabOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = settingsOf(options.settings);
    const std::filesystem::path folder(options.output);
    const std::string base = Text::fileNameSafe(options.camera);
    Host::prepareFolder(folder);
    if (!options.force) {
        Host::refuseEarlierImages(folder, base, "an earlier grab of camera " + options.camera);
    }
    const std::shared_ptr<Host::PluginHandle> plugin = loadPlugin(options.plugin);
    const std::shared_ptr<SDK::Camera> camera = plugin->createCamera(options.camera);
    // Connect, then configure: a device takes settings only once it is open.
    ConnectionGuard connection(*camera);
    if (!applySettings(*camera, options.camera, parameters)) {
        markFailure();
        return;
    }
    const StopOnSignal stopOnSignal;
    const auto start = std::chrono::steady_clock::now();
    const GrabTally tally = grabImages(options, *camera, base);
    const std::chrono::duration<double> span = std::chrono::steady_clock::now() - start;
    const bool shortOfCount = tally.images < static_cast<std::uint64_t>(options.count);
    if (shortOfCount && tally.endOfStream.empty()) {
        (options.json ? std::cerr : std::cout)
            << "ostrel grab: interrupted: wrote " << tally.images << " of " << options.count
            << " images into " << folder.string() << std::endl;
        markInterrupted();
    }
    printGrabSummary(options, tally, span);
    if (shortOfCount && !tally.endOfStream.empty()) {
        // Fewer images than asked for: the end of the stream is reported as the failure it is.
        printError(tally.endOfStream + " (after " + Text::decimal(tally.images) + " of " +
                   Text::decimal(options.count) + " images)");
        markFailure();
    }
}

} // namespace

void addGrabCommand(CLI::App& app) {
    auto options = std::make_shared<GrabOptions>();
    CLI::App* command = app.add_subcommand(
        "grab", "Acquire images and write each part as PNG (formats with a PNG form: grey, RGB, "
                "RGBA, 8 or 16 bits) or as its raw bytes (.raw, other formats) and each image's "
                "metadata as JSON; prints the files written and a summary. Ctrl-C stops after the "
                "current image (exit code 130)");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    addNumberOption(*command, "-n,--count", options->count, Number::GrabCount, "Number of images");
    command->add_option("-o,--output", options->output, "Output folder (created if missing)")
        ->required();
    addSettingsOptions(*command, options->settings, "-s,--set");
    command->add_flag("-f,--force", options->force,
                      "Overwrite the files of an earlier grab of the same camera in the folder");
    addTimeoutOption(*command, options->timeout);
    command->add_flag("--json", options->json,
                      "Print the summary as one JSON object on standard output (images, files, "
                      "bytes, seconds); file names and other lines go to standard error");
    command->callback([options] { runGrab(*options); });
}

} // namespace Ostrel::Tool
