// ostrel grab PLUGIN CAMERA -n N -o DIR: acquire N images and save every part as PNG and the
// metadata of each image as JSON.
//
// Earlier results are never overwritten unless --force is given: before acquiring anything, the
// command refuses a folder that holds files of an earlier grab of the same camera (the frame
// numbers of a camera start again with every run, so their names would repeat). Ends with a
// summary line (images, files, bytes, time; one JSON object with --json). Ctrl-C stops after the
// image being written, with the summary and exit code 130; a second Ctrl-C ends at once, leaving
// no temporary file behind.

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Options.h"
#include "Settings.h"
#include "Signals.h"
#include "Streaming.h"
#include "ToolSession.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Host/FileSink.h>
#include <chrono>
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

/// Writes each image with a FileSink and prints its files, one a line: on standard output, or
/// standard error with --json (whose standard output holds the summary object only). On a
/// terminal, a progress line names the image being grabbed; it is cleared before files are
/// printed, so that it never overwrites a file's name.
class GrabSink : public Host::ImageSink {
public:
    GrabSink(const GrabOptions& options, const Host::CameraSession& session)
        : m_options(options), m_session(session),
          m_files(options.output, options.camera,
                  options.force ? Host::Existing::Replace : Host::Existing::Keep) {
        showProgress();
    }

    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override {
        const Host::SinkResult result = m_files.consume(std::move(image));
        m_progress.clear();
        std::ostream& out = m_options.json ? std::cerr : std::cout;
        for (const std::filesystem::path& file : m_files.lastFiles()) {
            out << file.string() << '\n';
        }
        out.flush();
        showProgress();
        return result;
    }

    std::uint64_t finish(std::chrono::steady_clock::time_point deadline) override {
        m_progress.clear();
        return m_files.finish(deadline);
    }

    const Host::FileTotals& totals() const noexcept { return m_files.totals(); }

private:
    /// "grabbing image <n> of <count>" for the next image, unless the grab is ending.
    void showProgress() {
        const std::uint64_t next = m_files.totals().images + 1;
        if (m_options.count > 1 && next <= static_cast<std::uint64_t>(m_options.count) &&
            !m_session.stopRequested()) {
            m_progress.show("grabbing image " + Text::decimal(next) + " of " +
                                Text::decimal(m_options.count),
                            true);
        }
    }

    const GrabOptions& m_options;
    const Host::CameraSession& m_session;
    Host::FileSink m_files;
    StatusLine m_progress;
};

/// Acquires and writes up to options.count images, printing each file written; stops early on
/// Ctrl-C.
GrabTally grabImages(const GrabOptions& options, Host::CameraSession& session) {
    GrabSink sink(options, session);
    Host::RunLimits limits;
    limits.count = static_cast<std::uint64_t>(options.count);
    const Host::ImageAccount account = session.run(sink, limits);
    const Host::FileTotals& totals = sink.totals();
    return {totals.images, totals.files, totals.bytes,
            account.ended == Host::RunEnd::EndOfStream ? account.endMessage : std::string()};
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
    Host::prepareFolder(folder);
    if (!options.force) {
        Host::refuseEarlierImages(folder, Host::fileBaseOf(options.camera),
                                  "an earlier grab of camera " + options.camera);
    }
    const std::unique_ptr<Host::CameraSession> session =
        openSession(loadPlugin(options.plugin), options.camera, parameters, options.timeout);
    if (!session) {
        return;
    }
    const StopOnSignal stopOnSignal(&stopSession, session.get());
    const auto start = std::chrono::steady_clock::now();
    const GrabTally tally = grabImages(options, *session);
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
    setHelpSections(
        *command,
        {{{0, "Every image was acquired and written."},
          {1, "The plug-in or the camera failed, the stream ended before -n images, or a file "
              "could not be written."},
          {130, "Ctrl-C stopped the grab before -n images; the files written stay."}},
         Reads::Isolated,
         {{"Grab three images of the simulated camera sim-0 into the folder frames:",
           {"ostrel grab simcam sim-0 -n 3 -o frames"}},
          {"Grab two RGB images with a depth part, setting the camera first:",
           {"ostrel grab simcam sim-1 -n 2 -o rgb -s pixel_format=RGB8 -s parts=2"}}}});
    command->callback([options] { runGrab(*options); });
}

} // namespace Ostrel::Tool
