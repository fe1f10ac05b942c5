// ostrel grab PLUGIN CAMERA -n N -o DIR: acquire N images and save every part as PNG and the
// metadata of each image as JSON.

#include "AcquireTimeout.h"
#include "Commands.h"
#include "Common.h"
#include "Output.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>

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
};

/// "\r<text>" on standard error, redrawn in place; only on a terminal.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : m_enabled(enabled) {}
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void show(const std::string& text) {
        if (m_enabled) {
            const std::string line = "\r\033[K" + text;
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            m_shown = true;
        }
    }
    void clear() {
        if (m_shown) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            m_shown = false;
        }
    }

private:
    bool m_enabled;
    bool m_shown = false;
};

std::string fileBase(const std::string& cameraId, std::uint32_t sequence) {
    std::string base;
    for (const char c : cameraId) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        base += keep ? c : '_';
    }
    std::string number = decimalText(sequence);
    if (number.size() < 6) {
        number.insert(0, 6 - number.size(), '0');
    }
    return base + "-" + number;
}

void runGrab(const GrabOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = parseAssignments(options.settings);
    const std::filesystem::path folder(options.output);
    const std::shared_ptr<Ostrel::Host::Plugin> plugin = loadPlugin(options.plugin);
    const std::shared_ptr<SDK::Camera> camera = plugin->createCamera(options.camera);

    if (!parameters.empty()) {
        bool refused = false;
        for (const SDK::CameraParameterStatus& status : camera->safeSetConfig(parameters)) {
            if (status.status() != SDK::CameraParameterStatus::Status::Ok) {
                printError("camera " + options.camera + " refused " +
                           textField(status, "parameter_name") + ": " +
                           textField(status, "error_message"));
                refused = true;
            }
        }
        if (refused) {
            markFailure();
            return;
        }
    }
    prepareFolder(folder);

    ConnectionGuard connection(*camera);
    AcquireTimeout watchdog(options.timeout, "camera " + options.camera);
    ProgressLine progress(isTerminal(stderr) && options.count > 1);
    for (int index = 1; index <= options.count; ++index) {
        progress.show("grabbing image " + decimalText(index) + " of " + decimalText(options.count));
        const std::unique_ptr<SDK::Image> image = watchdog.acquire(*camera);
        if (!image || image->count() == 0) {
            throw std::runtime_error("camera " + options.camera +
                                     " returned an image without parts");
        }
        const std::vector<std::filesystem::path> files =
            writeImage(*image, folder, fileBase(options.camera, image->sequence(0)));
        progress.clear();
        for (const std::filesystem::path& file : files) {
            std::cout << file.string() << '\n';
        }
        std::cout.flush();
    }
}

} // namespace

void addGrabCommand(CLI::App& app) {
    auto options = std::make_shared<GrabOptions>();
    CLI::App* command = app.add_subcommand(
        "grab", "Acquire images and write each part as PNG (Mono8/Mono16 grey, RGB8 colour) and "
                "each image's metadata as JSON; prints the files written");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    command->add_option("-n,--count", options->count, "Number of images")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    command->add_option("-o,--output", options->output, "Output folder (created if missing)")
        ->required();
    command->add_option("-s,--set", options->settings,
                        "Setting name=value applied before grabbing (repeatable)");
    addTimeoutOption(*command, options->timeout);
    command->callback([options] { runGrab(*options); });
}

} // namespace Ostrel::Tool
