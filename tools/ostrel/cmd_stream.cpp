// ostrel stream PLUGIN CAMERA: acquire images and send each one over ZeroMQ without copying it
// (one multipart message per image: the metadata JSON text, then every part's bytes).
//
// The sender binds the endpoint and receivers connect (use --connect for the other way round).
// Prints a statistics line on a terminal while it runs and a summary on standard output at the
// end; Ctrl-C stops it cleanly with the summary.

#include "AcquireTimeout.h"
#include "Commands.h"
#include "Common.h"
#include "Streaming.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Transport/ImageSender.h>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;
namespace Transport = Ostrel::Transport;
using Clock = std::chrono::steady_clock;

struct StreamOptions {
    std::string plugin;
    std::string camera;
    std::string endpoint = "tcp://127.0.0.1:5555";
    std::uint64_t count = 0; // 0: no limit
    double duration = 0;     // seconds; 0: no limit
    bool pub = false;
    bool drop = false;
    bool connect = false;
    int highWaterMark = 4;
    int lingerMs = 2000;
    std::vector<std::string> settings;
    double timeout = 0; // seconds per image; 0: no limit
};

/// Applies name=value settings; reports every refusal and returns false when there was one.
bool applySettings(SDK::Camera& camera, const std::string& cameraId,
                   const std::vector<SDK::CameraParameter>& parameters) {
    bool accepted = true;
    for (const SDK::CameraParameterStatus& status : camera.safeSetConfig(parameters)) {
        if (status.status() != SDK::CameraParameterStatus::Status::Ok) {
            printError("camera " + cameraId + " refused " + textField(status, "parameter_name") +
                       ": " + textField(status, "error_message"));
            accepted = false;
        }
    }
    return accepted;
}

void interruptSender(void* sender) noexcept {
    static_cast<Transport::ImageSender*>(sender)->interrupt();
}

std::string summary(const Transport::SenderStats& stats, Clock::duration elapsed) {
    std::string text = "ostrel stream: sent " +
                       rateText(stats.sent, stats.sentBytes, elapsed, stats.sent, stats.sentBytes) +
                       "; dropped " + decimal(stats.dropped) + "; at most " +
                       decimal(stats.peakInFlight) +
                       (stats.peakInFlight == 1 ? " image" : " images") + " held at once";
    if (stats.abandoned > 0) {
        text += "; " + decimal(stats.abandoned) +
                " not sent (the stream ended while it waited for " + "room in the send queue)";
    }
    return text;
}

void runStream(const StreamOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = parseAssignments(options.settings);
    const std::shared_ptr<Ostrel::Host::Plugin> plugin = loadPlugin(options.plugin);
    const std::shared_ptr<SDK::Camera> camera = plugin->createCamera(options.camera);
    if (!parameters.empty() && !applySettings(*camera, options.camera, parameters)) {
        markFailure();
        return;
    }

    Transport::SenderOptions senderOptions;
    senderOptions.endpoint = options.endpoint;
    senderOptions.bind = !options.connect;
    senderOptions.pattern =
        options.pub ? Transport::SenderPattern::Pub : Transport::SenderPattern::Push;
    senderOptions.whenFull =
        options.drop ? Transport::QueueFullPolicy::Drop : Transport::QueueFullPolicy::Block;
    senderOptions.highWaterMark = options.highWaterMark;
    senderOptions.linger = std::chrono::milliseconds(options.lingerMs);
    // Declared after the camera and its plug-in: the context's end waits for (at most the linger
    // time) and then releases every image still queued, before the camera and plug-in go.
    zmq::context_t context(1);
    Transport::ImageSender sender(context, senderOptions);
    std::cerr << "ostrel stream: " << options.camera << " on " << sender.endpoint() << " ("
              << (options.pub ? "PUB" : "PUSH") << ", " << (options.connect ? "connected" : "bound")
              << ", " << (options.drop ? "dropping" : "blocking") << " when "
              << options.highWaterMark << " images wait)" << std::endl;

    ConnectionGuard connection(*camera);
    AcquireTimeout watchdog(options.timeout, "camera " + options.camera);
    StopOnSignal stopOnSignal(&interruptSender, &sender);
    StatusLine status;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        options.duration > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.duration))
                             : Clock::time_point::max();
    std::uint64_t acquired = 0;
    try {
        while (!StopOnSignal::stopRequested() && (options.count == 0 || acquired < options.count) &&
               Clock::now() < deadline) {
            std::unique_ptr<SDK::Image> image = watchdog.acquire(*camera);
            ++acquired;
            if (!image) {
                throw std::runtime_error("camera " + options.camera + " returned no image");
            }
            if (sender.send(std::move(image), deadline) == Transport::SendResult::Abandoned) {
                break;
            }
            if (status.enabled()) {
                const auto stats = sender.stats();
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                const double images = seconds > 0 ? static_cast<double>(stats.sent) / seconds : 0;
                const double megabytes =
                    seconds > 0 ? static_cast<double>(stats.sentBytes) / 1e6 / seconds : 0;
                status.show("streaming: " + decimal(stats.sent) + " images, " + fixed(images, 1) +
                            " images/s, " + fixed(megabytes, 1) + " MB/s, dropped " +
                            decimal(stats.dropped));
            }
        }
    } catch (...) {
        status.clear();
        std::cout << summary(sender.stats(), Clock::now() - start) << std::endl;
        throw;
    }
    status.clear();
    std::cout << summary(sender.stats(), Clock::now() - start) << std::endl;
}

} // namespace

void addStreamCommand(CLI::App& app) {
    auto options = std::make_shared<StreamOptions>();
    CLI::App* command = app.add_subcommand(
        "stream",
        "Acquire images and send each over ZeroMQ without copying it: one multipart message per "
        "image (frame 0 the metadata JSON, then each part's bytes). Binds the endpoint; receivers "
        "connect. Stops after -n images or --duration seconds, whichever comes first, or on "
        "Ctrl-C");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    command
        ->add_option("-e,--endpoint", options->endpoint,
                     "ZeroMQ endpoint; with a bound TCP "
                     "endpoint, port * picks a free one")
        ->capture_default_str();
    command->add_option("-n,--count", options->count, "Number of images to acquire (0: no limit)")
        ->capture_default_str();
    command->add_option("-d,--duration", options->duration, "Seconds to stream (0: no limit)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command->add_flag(
        "--pub", options->pub,
        "Publish to every subscribed receiver (PUB) instead of one receiver per image "
        "(PUSH)");
    command->add_flag("--drop", options->drop,
                      "Drop (and count) images while the send queue is full instead of waiting");
    command
        ->add_option("--hwm", options->highWaterMark,
                     "Send queue length in images per receiver (high-water mark)")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    command
        ->add_option("--linger", options->lingerMs,
                     "Milliseconds to wait at the end for queued images to be delivered")
        ->check(CLI::Range(0, 3600000))
        ->capture_default_str();
    command->add_flag("--connect", options->connect,
                      "Connect to the endpoint instead of binding it");
    command->add_option("-s,--set", options->settings,
                        "Setting name=value applied before streaming (repeatable)");
    addTimeoutOption(*command, options->timeout);
    command->callback([options] { runStream(*options); });
}

} // namespace Ostrel::Tool
