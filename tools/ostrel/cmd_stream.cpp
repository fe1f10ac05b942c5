// ostrel stream PLUGIN CAMERA: acquire images and send each one over ZeroMQ without copying it
// (one multipart message per image: the metadata JSON text, then every part's bytes).
//
// The sender binds the endpoint and receivers connect (use --connect for the other way round).
// Prints a statistics line on a terminal while it runs and a summary on standard output at the
// end, once the images sent have left (or the linger time ran out: the images still queued then
// are counted as not delivered, a failure in blocking mode). Ctrl-C stops it cleanly with the
// summary; a second Ctrl-C ends it at once. A PUB stream (--pub) counts its subscribers, waits
// for the first one when it has a count (images published before would reach nobody), and says
// to how many it sent rather than claiming a delivery it cannot see.

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Options.h"
#include "Settings.h"
#include "Signals.h"
#include "Streaming.h"
#include "ToolSession.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Transport/ImageSender.h>
#include <Ostrel/Transport/SenderSink.h>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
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
    bool json = false;
    SettingsOptions settings;
    double timeout = 0; // seconds per image; 0: no limit
};

/// What Ctrl-C stops: the sender's wait for room or for a subscriber, and the session's run.
struct StreamStop {
    Transport::ImageSender& sender;
    Host::CameraSession& session;
};

void interruptStream(void* stop) noexcept {
    auto* what = static_cast<StreamStop*>(stop);
    what->sender.interrupt();
    what->session.requestStop();
}

Transport::SenderOptions senderOptionsOf(const StreamOptions& options) {
    Transport::SenderOptions senderOptions;
    senderOptions.endpoint = options.endpoint;
    senderOptions.bind = !options.connect;
    senderOptions.pattern =
        options.pub ? Transport::SenderPattern::Pub : Transport::SenderPattern::Push;
    senderOptions.whenFull =
        options.drop ? Transport::QueueFullPolicy::Drop : Transport::QueueFullPolicy::Block;
    senderOptions.highWaterMark = options.highWaterMark;
    senderOptions.linger = std::chrono::milliseconds(options.lingerMs);
    return senderOptions;
}

void announce(const StreamOptions& options, const Transport::ImageSender& sender) {
    std::cerr << "ostrel stream: " << Text::printable(options.camera) << " on " << sender.endpoint()
              << " (" << (options.pub ? "PUB" : "PUSH") << ", "
              << (options.connect ? "connected" : "bound") << ", "
              << (options.drop ? "dropping" : "blocking") << " when " << options.highWaterMark
              << " images wait)" << std::endl;
}

/// The hint for a PUB stream with a count whose first receiver does not subscribe.
std::string pubHint() {
    return "ostrel stream: no receiver has subscribed for " + Text::decimal(s_hintDelay.count()) +
           " s: a PUB stream ('stream --pub') needs 'ostrel receive --sub', and exactly one side "
           "binds the endpoint";
}

/// Waits for the first subscriber of a PUB stream with a count (images sent before it would
/// reach nobody) until \p deadline or Ctrl-C. Returns false, after one error line, when the
/// deadline passed without one.
bool awaitFirstSubscriber(const StreamOptions& options, Transport::ImageSender& sender,
                          Clock::time_point deadline) {
    if (!options.pub || options.count == 0) {
        return true;
    }
    const LateHint hint(s_hintDelay, pubHint());
    if (sender.awaitSubscriber(deadline) || StopOnSignal::stopRequested()) {
        return true;
    }
    printError("no receiver subscribed within the " + secondsText(options.duration) +
               " s of --duration: nothing was sent");
    markFailure();
    return false;
}

/// The hint for a PUSH stream that no receiver takes images from, timed from the first image the
/// camera delivered. (A PUB stream sees its subscribers instead, see awaitFirstSubscriber.)
std::string pushHint() {
    return "ostrel stream: no receiver has taken an image for " +
           Text::decimal(s_hintDelay.count()) +
           " s: a PUSH stream needs a plain 'ostrel receive' (one with --sub only hears 'stream "
           "--pub'), and exactly one side binds the endpoint";
}

void showProgress(StatusLine& status, const Transport::SenderStats& stats,
                  Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double images = seconds > 0 ? static_cast<double>(stats.sent) / seconds : 0;
    const double megabytes = seconds > 0 ? static_cast<double>(stats.sentBytes) / 1e6 / seconds : 0;
    status.show("streaming: " + Text::decimal(stats.sent) + " images, " + Text::fixed(images, 1) +
                " images/s, " + Text::fixed(megabytes, 1) + " MB/s, dropped " +
                Text::decimal(stats.dropped));
}

/// Sends each image with a SenderSink, with the stream's statistics line on a terminal and, for
/// PUSH, the hint when no receiver takes the first image; both end with the acquisitions, before
/// the images sent are waited for.
class StreamSink : public Host::ImageSink {
public:
    StreamSink(const StreamOptions& options, Transport::ImageSender& sender,
               Clock::time_point start, Clock::time_point deadline)
        : m_options(options), m_sender(sender), m_sink(sender, deadline), m_start(start) {}

    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override {
        if (!m_hint && !m_options.pub) {
            m_hint.emplace(s_hintDelay, pushHint());
        }
        const Host::SinkResult result = m_sink.consume(std::move(image));
        if (!result.more) {
            return result;
        }
        if (result.taken && m_hint) {
            m_hint->cancel();
        }
        if (m_status.enabled()) {
            showProgress(m_status, m_sender.stats(), m_start);
        }
        return result;
    }

    /// Waits for the images sent (SenderSink::finish), once; a second call returns what the
    /// first found.
    std::uint64_t finish(Clock::time_point deadline) override {
        if (!m_finished) {
            m_finished = true;
            m_ended = Clock::now();
            m_hint.reset();
            m_status.clear();
            m_undelivered = m_sink.finish(deadline);
        }
        return m_undelivered;
    }

    /// When the acquisitions ended (finish() was called).
    Clock::time_point ended() const noexcept { return m_ended; }

private:
    const StreamOptions& m_options;
    Transport::ImageSender& m_sender;
    Transport::SenderSink m_sink;
    Clock::time_point m_start;
    StatusLine m_status;
    std::optional<LateHint> m_hint;
    bool m_finished = false;
    Clock::time_point m_ended{};
    std::uint64_t m_undelivered = 0;
};

/// Acquires and sends images until the count, the duration or Ctrl-C ends the stream. Returns
/// whether Ctrl-C (or SIGTERM) ended it before a given count or duration was reached.
bool streamImages(const StreamOptions& options, Host::CameraSession& session,
                  Transport::ImageSender& sender, StreamSink& sink, Clock::time_point deadline) {
    if (!awaitFirstSubscriber(options, sender, deadline)) {
        return false;
    }
    Host::RunLimits limits;
    limits.count = options.count;
    limits.deadline = deadline;
    limits.finishWithin = std::chrono::milliseconds(options.lingerMs);
    const Host::ImageAccount account = session.run(sink, limits);
    if (account.ended == Host::RunEnd::EndOfStream) {
        // A stream has no count to fall short of: its end is reported as the failure it is.
        throw Host::EndOfStream(account.endMessage);
    }
    // The images the sender answered for: the one it gave up waiting with is not among them.
    const std::uint64_t handled = account.acquired - account.dropped(Host::DropReason::Abandoned);
    const bool limited = options.count > 0 || options.duration > 0;
    const bool reached =
        (options.count > 0 && handled >= options.count) || sink.ended() >= deadline;
    return limited && !reached && StopOnSignal::stopRequested();
}

/// "to N subscribers", what a PUB stream can say of its reach, and the images that reached
/// nobody; a PUB socket cannot tell whether a subscriber took an image, so nothing is claimed as
/// delivered.
std::string pubReach(const Transport::SenderStats& stats) {
    std::string text = "; to " + Text::decimal(stats.peakSubscribers) +
                       (stats.peakSubscribers == 1 ? " subscriber" : " subscribers");
    if (stats.unheard > 0) {
        text += " (" + Text::decimal(stats.unheard) +
                " sent while none was subscribed, reaching nobody)";
    }
    return text;
}

std::string summary(const StreamOptions& options, const Transport::SenderStats& stats,
                    std::uint64_t undelivered, std::chrono::duration<double> elapsed) {
    std::string text = "ostrel stream: sent " + rateText(stats.sent, stats.sentBytes, elapsed,
                                                         {stats.sent, stats.sentBytes, elapsed});
    const std::string linger = " the " + Text::decimal(options.lingerMs) + " ms linger ended";
    if (options.pub) {
        text += pubReach(stats);
        if (undelivered > 0) {
            text += "; " + Text::decimal(undelivered) + " still queued when" + linger;
        }
    } else {
        text += "; delivered " + Text::decimal(stats.sent - undelivered);
        if (undelivered > 0) {
            text += ", " + Text::decimal(undelivered) + " not (still queued when" + linger + ")";
        }
    }
    text += "; dropped " + Text::decimal(stats.dropped) + "; at most " +
            Text::decimal(stats.peakInFlight) + (stats.peakInFlight == 1 ? " image" : " images") +
            " held at once";
    if (stats.abandoned > 0) {
        text += "; " + Text::decimal(stats.abandoned) +
                " not sent (the stream ended while it waited for room in the send queue)";
    }
    return text;
}

/// The summary's numbers: the same keys for both patterns, and for PUB its subscribers (the
/// most at once) and the images sent while none was subscribed.
std::vector<SummaryNumber> summaryNumbers(const StreamOptions& options,
                                          const Transport::SenderStats& stats,
                                          std::uint64_t undelivered,
                                          std::chrono::duration<double> elapsed) {
    std::vector<SummaryNumber> numbers{{"images", stats.sent},     {"bytes", stats.sentBytes},
                                       {"seconds", elapsed},       {"sent", stats.sent},
                                       {"dropped", stats.dropped}, {"undelivered", undelivered}};
    if (options.pub) {
        numbers.emplace_back("subscribers", stats.peakSubscribers);
        numbers.emplace_back("unheard", stats.unheard);
    }
    return numbers;
}

void runStream(const StreamOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = settingsOf(options.settings);
    const std::unique_ptr<Host::CameraSession> session =
        openSession(loadPlugin(options.plugin), options.camera, parameters, options.timeout);
    if (!session) {
        return;
    }
    // Declared after the session: the context's end releases every image still queued before
    // the camera and plug-in go.
    zmq::context_t context(1);
    Transport::ImageSender sender(context, senderOptionsOf(options));
    announce(options, sender);

    StreamStop stop{sender, *session};
    const StopOnSignal stopOnSignal(&interruptStream, &stop);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        options.duration > 0 ? start + durationOf(options.duration) : Clock::time_point::max();
    StreamSink sink(options, sender, start, deadline);
    std::exception_ptr failure;
    bool interrupted = false;
    try {
        interrupted = streamImages(options, *session, sender, sink, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    // The images sent so far still deserve their delivery, whatever ended the stream (the run
    // waited for them already, unless it did not start).
    const std::uint64_t undelivered =
        sink.finish(Clock::now() + std::chrono::milliseconds(options.lingerMs));
    const Transport::SenderStats stats = sender.stats();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    printSummary(options.json, summary(options, stats, undelivered, elapsed),
                 summaryNumbers(options, stats, undelivered, elapsed));
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (undelivered > 0 && !options.drop) {
        printError(Text::decimal(undelivered) + " of " + Text::decimal(stats.sent) +
                   (options.pub ? " images sent were still queued: the subscribers"
                                : " images sent were not delivered: the receivers") +
                   " did not take them within the " + Text::decimal(options.lingerMs) +
                   " ms linger (--linger)");
        markFailure();
    }
    if (interrupted) {
        markInterrupted();
    }
}

} // namespace

void addStreamCommand(CLI::App& app) {
    auto options = std::make_shared<StreamOptions>();
    CLI::App* command = app.add_subcommand(
        "stream",
        "Acquire images and send each over ZeroMQ without copying it: one multipart message per "
        "image (frame 0 the metadata JSON, then each part's bytes). Binds the endpoint; receivers "
        "connect. Stops after -n images or --duration seconds, whichever comes first, or on "
        "Ctrl-C (a second Ctrl-C ends at once). In blocking mode, images not delivered by the end "
        "of --linger make the exit code 1");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    addEndpointOption(*command, options->endpoint,
                      "ZeroMQ endpoint; with a bound TCP endpoint, port * picks a free one");
    addNumberOption(*command, "-n,--count", options->count, Number::ImageLimit,
                    "Number of images to acquire (0: no limit)");
    addNumberOption(*command, "-d,--duration", options->duration, Number::Seconds,
                    "Seconds to stream (0: no limit)");
    command->add_flag(
        "--pub", options->pub,
        "Publish to every subscribed receiver (PUB) instead of one receiver per image "
        "(PUSH); with -n, wait for the first subscriber (until --duration ends) before "
        "acquiring anything");
    command->add_flag("--drop", options->drop,
                      "Drop (and count) images while the send queue is full instead of waiting");
    addNumberOption(*command, "--hwm", options->highWaterMark, Number::QueueLength,
                    "Send queue length in images per receiver (high-water mark)");
    addNumberOption(*command, "--linger", options->lingerMs, Number::LingerMilliseconds,
                    "Milliseconds to wait at the end for queued images to be delivered");
    command->add_flag("--connect", options->connect,
                      "Connect to the endpoint instead of binding it");
    addSettingsOptions(*command, options->settings, "-s,--set");
    addTimeoutOption(*command, options->timeout);
    command->add_flag("--json", options->json,
                      "Print the summary as one JSON object on standard output (images, bytes, "
                      "seconds, sent, dropped, undelivered; with --pub also subscribers, the most "
                      "at once, and unheard, the images sent while none was); the summary line "
                      "goes to standard error");
    setHelpSections(
        *command,
        {{{0, "The stream ended after -n images, at the end of --duration, or at Ctrl-C after "
              "its last image was sent."},
          {1, "The plug-in or the camera failed, or (without --drop) images sent were not "
              "delivered by the end of --linger."},
          {130, "Ctrl-C stopped the stream before -n images or the end of --duration."}},
         Reads::Isolated,
         {{"Send 50 images to a receiver started beside it, through a local socket file:",
           {"ostrel stream simcam sim-0 -e ipc://images.sock -n 50 &",
            "ostrel receive -e ipc://images.sock -n 50", "wait"}},
          {"Publish for two seconds to whoever subscribes ('receive --sub'):",
           {"ostrel stream simcam sim-0 -e ipc://published.sock --pub -d 2"}}}});
    command->callback([options] { runStream(*options); });
}

} // namespace Ostrel::Tool
