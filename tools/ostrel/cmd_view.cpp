// ostrel view PLUGIN CAMERA | ostrel view --endpoint E: show every part of a camera's (or a
// stream's) images live in a browser page, with statistics and the camera's settings beside them.
//
// The images are acquired (or received) on the main thread as fast as they come; each one
// replaces the one before in a single-frame store. The HTTP server's threads make pictures of the
// newest frame only when a page asks for one (see view/FrameRenderings.h), so pages that cannot
// keep up see fewer frames, and the acquisition never waits for them. An acquisition that fails
// does not end the view: the page shows why and the loop tries again, so a setting that broke it
// can be changed back from the page. Ctrl-C stops it cleanly with a summary; a second Ctrl-C ends
// it at once.

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Options.h"
#include "Settings.h"
#include "Signals.h"
#include "Streaming.h"
#include "ToolSession.h"
#include "view/LatestFrame.h"
#include "view/RequestGuard.h"
#include "view/ViewServer.h"
#include "view/ViewSink.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Transport/Carrier.h>
#include <Ostrel/Transport/MessageFiles.h>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;
namespace Transport = Ostrel::Transport;
using Clock = std::chrono::steady_clock;
using View::Frame;
using View::FramePart;
using View::LatestFrame;

struct ViewOptions {
    std::string plugin;
    std::string camera;
    std::string endpoint; // viewing a stream when not empty
    bool sub = false;
    Transport::ConsumerPolicy policy = Transport::ConsumerPolicy::Latest;
    int port = 8080;
    std::string bind = "127.0.0.1";
    double duration = 0; // seconds; 0: no limit
    bool json = false;
    SettingsOptions settings;
    double timeout = 0;                 // seconds per image; 0: no limit
    std::vector<std::string> allowHttp; // locked parameters the page may change all the same
};

/// The pause after a failed acquisition before the next try.
constexpr std::chrono::milliseconds s_retryPause{500};

/// Per plug-in, the parameters that name a program to run (a gst pipeline can write and read any
/// file the user can): the page may not change them unless --allow-http-parameter names them.
const std::map<std::string, std::vector<std::string>>& programParameters() {
    static const std::map<std::string, std::vector<std::string>> s_table{{"gst", {"pipeline"}}};
    return s_table;
}

/// The parameters of \p plugin the page may not change, given the names the user allowed.
/// \throws UsageError for an allowed name that is not such a parameter of the plug-in.
std::vector<std::string> lockedParameters(const std::string& plugin,
                                          const std::vector<std::string>& allowed) {
    const auto found = programParameters().find(plugin);
    std::vector<std::string> locked =
        found == programParameters().end() ? std::vector<std::string>() : found->second;
    for (const std::string& name : allowed) {
        const auto at = std::find(locked.begin(), locked.end(), name);
        if (at == locked.end()) {
            throw UsageError("--allow-http-parameter " + Text::quoted(name) +
                             ": not a parameter that names a program to run of the plug-in " +
                             Text::quoted(plugin) + " (the page may change every other one)");
        }
        locked.erase(at);
    }
    return locked;
}

/// The page's address, with the token, on standard output (standard error with --json, whose
/// standard output is the summary alone).
void announce(const ViewOptions& options, int port, const std::string& token) {
    if (!View::isLoopback(options.bind)) {
        std::cerr << "ostrel view: warning: listening on " << options.bind
                  << ": anyone who can reach this address can watch the images and change the "
                     "camera's settings"
                  << std::endl;
    }
    (options.json ? std::cerr : std::cout)
        << "ostrel view: http://" << View::hostForm(options.bind) << ":" << port
        << "/?token=" << token << " (Ctrl-C to stop)" << std::endl;
}

/// The frame of a checked message: the parts point into its frames, which the frame keeps.
std::shared_ptr<Frame> frameOf(Transport::ReceivedMessage received) {
    auto message = std::make_shared<Transport::ReceivedMessage>(std::move(received));
    const std::vector<Transport::PartInfo>& parts = message->check.parts;
    const std::vector<std::string_view> views = message->views();
    const std::string camera = Transport::cameraOf(parts);
    auto frame = std::make_shared<Frame>();
    frame->sequence = parts.front().sequence;
    frame->metadataJson = std::string(views.front());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Transport::PartInfo& part = parts[i];
        frame->parts.push_back(FramePart{reinterpret_cast<const std::uint8_t*>(views[i + 1].data()),
                                         part.size, part.width, part.height, part.format,
                                         Transport::labelOf(part, camera)});
    }
    frame->owner = std::move(message);
    return frame;
}

Clock::time_point deadlineOf(const ViewOptions& options, Clock::time_point start) {
    return options.duration > 0 ? start + durationOf(options.duration) : Clock::time_point::max();
}

/// Acquires until Ctrl-C or the duration ends the view; a failed acquisition is shown on the page
/// and printed once while it lasts, and tried again after s_retryPause.
void acquireFrames(const ViewOptions& options, Host::CameraSession& session, View::ViewSink& sink,
                   Clock::time_point start) {
    Host::RunLimits limits;
    limits.deadline = deadlineOf(options, start);
    limits.onFailure = Host::OnAcquireFailure::Retry;
    limits.retryPause = s_retryPause;
    limits.retrying = [&sink](const Host::AcquireError& failure) { sink.failed(failure.what()); };
    session.run(sink, limits);
}

/// Shows what \p receiver receives until the duration, Ctrl-C or the end of its sender (one line).
void receiveFrames(const ViewOptions& options, Transport::Receiver& receiver, LatestFrame& frames,
                   Clock::time_point start) {
    const Clock::time_point deadline = deadlineOf(options, start);
    while (!StopOnSignal::stopRequested() && Clock::now() < deadline) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(500)));
        std::optional<Transport::ReceivedMessage> message;
        try {
            message = receiver.receive(wait);
        } catch (const Transport::ReceiverClosed& closed) {
            reportSenderEnded(closed, receiver.stats().images, 0);
            return;
        }
        if (!message) {
            continue;
        }
        if (!message->check.ok()) {
            printError("bad message skipped: " + message->check.error);
            continue;
        }
        frames.publish(frameOf(std::move(*message)));
    }
}

/// Prints the summary; \p received: what the receiver counted, when viewing a stream.
void printViewSummary(const ViewOptions& options, const LatestFrame& frames,
                      std::chrono::duration<double> elapsed,
                      const Transport::ReceiverStats* received) {
    const View::FrameCounts counts = frames.counts();
    const double seconds = elapsed.count();
    const double rate = seconds > 0 ? static_cast<double>(counts.acquired) / seconds : 0.0;
    std::vector<SummaryNumber> numbers{{"images", counts.acquired},
                                       {"seconds", elapsed},
                                       {"shown", counts.shown},
                                       {"dropped", counts.dropped},
                                       {"failed", counts.failed}};
    if (received) {
        numbers.emplace_back("skipped", received->skipped);
        numbers.emplace_back("dropped_by_sender", received->dropped);
    }
    printSummary(options.json,
                 "ostrel view: " + Text::decimal(counts.acquired) + " images in " +
                     Text::fixed(seconds, 2) + " s (" + Text::fixed(rate, 1) +
                     " images/s); shown " + Text::decimal(counts.shown) + ", dropped " +
                     Text::decimal(counts.dropped) + ", failed acquisitions " +
                     Text::decimal(counts.failed) +
                     (received ? consumerLossText(*received, options.policy) : ""),
                 numbers);
    if (!frames.failure().empty()) {
        markFailure(); // it ended with the camera not delivering
    }
}

/// Serves the page while \p produce fills \p frames; stops the server however \p produce ends.
template <typename Produce>
void serve(const ViewOptions& options, View::ViewSource source, LatestFrame& frames,
           const Produce& produce, const Transport::Receiver* receiver = nullptr) {
    const std::string token = View::newToken();
    View::ViewServer server(frames, std::move(source), token);
    announce(options, server.start(options.bind, options.port), token);
    const Clock::time_point start = Clock::now();
    produce(start);
    server.stop();
    printViewSummary(options, frames, Clock::now() - start,
                     receiver ? &receiver->stats() : nullptr);
    if (StopOnSignal::stopRequested() && options.duration > 0) {
        markInterrupted();
    }
}

void viewStream(const ViewOptions& options) {
    refuseZeroMqOptions({options.endpoint}, {{"--sub", options.sub}});
    zmq::context_t context(1);
    Transport::ReceiverOptions receiverOptions;
    receiverOptions.endpoint = options.endpoint;
    receiverOptions.pattern =
        options.sub ? Transport::ReceiverPattern::Sub : Transport::ReceiverPattern::Pull;
    receiverOptions.policy = options.policy;
    const std::unique_ptr<Transport::Receiver> receiver =
        Transport::openReceiver(context, receiverOptions);
    const StopOnSignal stopOnSignal(&interruptReceiver, receiver.get());
    LatestFrame frames;
    serve(
        options, View::ViewSource{"", options.endpoint, nullptr, {}}, frames,
        [&](Clock::time_point start) { receiveFrames(options, *receiver, frames, start); },
        receiver.get());
}

void viewCamera(const ViewOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = settingsOf(options.settings);
    const std::shared_ptr<Host::PluginHandle> plugin = loadPlugin(options.plugin);
    std::vector<std::string> locked = lockedParameters(plugin->name(), options.allowHttp);
    const std::unique_ptr<Host::CameraSession> session =
        openSession(plugin, options.camera, parameters, options.timeout);
    if (!session) {
        return;
    }
    const StopOnSignal stopOnSignal(&stopSession, session.get());
    // Declared after the session: the last frame, which may hold a buffer of the camera's, goes
    // first.
    LatestFrame frames;
    View::ViewSink sink(frames, [](const std::string& failure) {
        printError(failure + " (the view goes on trying)");
    });
    serve(options,
          View::ViewSource{plugin->name(), options.camera, &session->camera(), std::move(locked)},
          frames, [&](Clock::time_point start) { acquireFrames(options, *session, sink, start); });
}

void runView(const ViewOptions& options) {
    const bool stream = !options.endpoint.empty();
    if (stream == !options.plugin.empty()) {
        throw UsageError(stream ? "give either PLUGIN CAMERA or --endpoint, not both"
                                : "give PLUGIN CAMERA, or --endpoint to view a stream");
    }
    if (!stream && options.camera.empty()) {
        throw UsageError("give the camera id after the plug-in: ostrel view PLUGIN CAMERA");
    }
    if (stream && (!options.settings.assignments.empty() || !options.settings.file.empty())) {
        throw UsageError("settings (-s, --settings) belong to a camera, not to a stream");
    }
    if (stream && !options.allowHttp.empty()) {
        throw UsageError("--allow-http-parameter belongs to a camera: a stream has no settings");
    }
    if (stream) {
        viewStream(options);
    } else {
        viewCamera(options);
    }
}

} // namespace

void addViewCommand(CLI::App& app) {
    auto options = std::make_shared<ViewOptions>();
    CLI::App* command = app.add_subcommand(
        "view",
        "Show a camera's images live in a web browser: every part side by side with its "
        "statistics, and the camera's settings to change. With --endpoint, show what 'ostrel "
        "stream' sends instead (settings read-only). Prints the page's address; Ctrl-C stops it");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file");
    command->add_option("CAMERA", options->camera, "Camera id")->needs("PLUGIN");
    addEndpointOption(*command, options->endpoint,
                      "View the stream of 'ostrel stream' at this ZeroMQ endpoint (connects), or "
                      "of a shared-memory sender's shm://PATH");
    addPolicyOption(*command, options->policy,
                    "With --endpoint: latest, the newest image whenever the page can take one "
                    "(the others counted as skipped); lossless, every image the sender sends");
    command->add_flag("--sub", options->sub, "Subscribe to a PUB sender ('stream --pub')");
    addNumberOption(*command, "-p,--port", options->port, Number::Port,
                    "TCP port of the page (0: any free one)");
    command
        ->add_option("--bind", options->bind,
                     "Address to listen on; other than 127.0.0.1, anyone who reaches it can "
                     "change the camera's settings")
        ->capture_default_str();
    addNumberOption(*command, "-d,--duration", options->duration, Number::Seconds,
                    "Seconds to run (0: until Ctrl-C)");
    addSettingsOptions(*command, options->settings, "-s,--set");
    command
        ->add_option("--allow-http-parameter", options->allowHttp,
                     "Let the page change this parameter although it names a program to run "
                     "(the gst camera's 'pipeline': a page could then write and read files); "
                     "repeatable")
        ->type_name("NAME");
    addTimeoutOption(*command, options->timeout);
    command->add_flag("--json", options->json,
                      "Print the summary as one JSON object on standard output "
                      "(images, seconds, shown, dropped, failed; with --endpoint also skipped and "
                      "dropped_by_sender, as for receive); the page's address goes to standard "
                      "error");
    setHelpSections(
        *command,
        {{{0, "The view ended at the end of --duration, or at Ctrl-C when no --duration was "
              "given."},
          {1, "The plug-in or the camera failed, the camera stopped delivering images, or the "
              "page could not be served."},
          {130, "Ctrl-C stopped the view before the end of --duration."}},
         Reads::Isolated,
         {{"Show the simulated camera sim-0 for three seconds on a free port (open the address "
           "it prints in a browser):",
           {"ostrel view simcam sim-0 -p 0 -d 3"}}}});
    command->callback([options] { runView(*options); });
}

} // namespace Ostrel::Tool
