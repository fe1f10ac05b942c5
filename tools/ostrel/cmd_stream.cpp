// ostrel stream PLUGIN CAMERA: acquire images and send each one over ZeroMQ, or through shared
// memory to consumers on this machine (shm://PATH), without copying it (one message per image:
// the metadata JSON text, then every part's bytes). Given several endpoints, each image goes to
// every one (SenderSink's fan-out), and the summary adds each endpoint's account and, for
// shm://, each consumer's.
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
#include "StreamAccounts.h"
#include "Streaming.h"
#include "ToolSession.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Host/SharedMemory.h>
#include <Ostrel/Transport/Carrier.h>
#include <Ostrel/Transport/SenderSink.h>
#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;
namespace Transport = Ostrel::Transport;
using Clock = std::chrono::steady_clock;

constexpr const char* s_defaultEndpoint = "tcp://127.0.0.1:5555";

struct StreamOptions {
    std::string plugin;
    std::string camera;
    std::vector<std::string> endpoints; // none given (nor a PUB one): s_defaultEndpoint
    /// --pub-endpoint: ZeroMQ endpoints that publish (PUB) beside the --endpoint ones, which
    /// runStream appends to endpoints.
    std::vector<std::string> pubEndpoints;
    std::uint64_t count = 0; // 0: no limit
    double duration = 0;     // seconds; 0: no limit
    bool pub = false;
    bool drop = false;
    bool connect = false;
    int highWaterMark = 4;
    int lingerMs = 2000;
    bool json = false;
    std::optional<unsigned> group; // --group: shared-memory endpoints only
    SettingsOptions settings;
    double timeout = 0; // seconds per image; 0: no limit
};

using Senders = std::vector<std::unique_ptr<Transport::Sender>>;

/// What Ctrl-C stops: every sender's wait for room or for a receiver, and the session's run.
struct StreamStop {
    const Senders& senders;
    Host::CameraSession& session;
};

void interruptStream(void* stop) noexcept {
    auto* what = static_cast<StreamStop*>(stop);
    for (const std::unique_ptr<Transport::Sender>& sender : what->senders) {
        sender->interrupt();
    }
    what->session.requestStop();
}

bool isShm(const std::string& endpoint) {
    return Transport::isSharedMemoryEndpoint(endpoint);
}

bool anyShm(const std::vector<std::string>& endpoints) {
    return std::any_of(endpoints.begin(), endpoints.end(), isShm);
}

/// Whether \p endpoint publishes (PUB): a ZeroMQ endpoint of a --pub stream or of --pub-endpoint.
bool isPub(const StreamOptions& options, const std::string& endpoint) {
    return !isShm(endpoint) &&
           (options.pub || std::find(options.pubEndpoints.begin(), options.pubEndpoints.end(),
                                     endpoint) != options.pubEndpoints.end());
}

bool anyPub(const StreamOptions& options) {
    return std::any_of(
        options.endpoints.begin(), options.endpoints.end(),
        [&options](const std::string& endpoint) { return isPub(options, endpoint); });
}

/// The options a stream's endpoints take; --pub applies to the ZeroMQ endpoints of --endpoint
/// only, --connect to ZeroMQ endpoints only, --group to shared-memory ones only, and
/// --pub-endpoint takes ZeroMQ endpoints only.
/// \throws UsageError when given where no endpoint takes it.
void refuseMisplacedOptions(const StreamOptions& options) {
    for (const std::string& endpoint : options.pubEndpoints) {
        if (isShm(endpoint)) {
            throw UsageError("--pub-endpoint takes ZeroMQ endpoints (tcp://, ipc://) only: " +
                             Text::printable(endpoint) +
                             " is shm://, which serves every consumer (give it with --endpoint)");
        }
    }
    if (!options.endpoints.empty()) {
        refuseZeroMqOptions(options.endpoints, {{"--pub", options.pub}});
    }
    std::vector<std::string> all = options.endpoints;
    all.insert(all.end(), options.pubEndpoints.begin(), options.pubEndpoints.end());
    refuseZeroMqOptions(all, {{"--connect", options.connect}});
    if (options.group && !anyShm(all)) {
        throw UsageError("--group applies to shm:// endpoints only, and no endpoint is one");
    }
}

/// The endpoints to open, in order: those of --endpoint (s_defaultEndpoint when neither option
/// gave one), then those of --pub-endpoint.
/// \throws UsageError as refuseMisplacedOptions.
void resolveEndpoints(StreamOptions& options) {
    if (options.endpoints.empty() && options.pubEndpoints.empty()) {
        options.endpoints.push_back(s_defaultEndpoint);
    }
    refuseMisplacedOptions(options);
    options.endpoints.insert(options.endpoints.end(), options.pubEndpoints.begin(),
                             options.pubEndpoints.end());
}

Transport::SenderOptions senderOptionsOf(const StreamOptions& options,
                                         const std::string& endpoint) {
    Transport::SenderOptions senderOptions;
    senderOptions.endpoint = endpoint;
    senderOptions.bind = !options.connect || isShm(endpoint);
    senderOptions.pattern =
        isPub(options, endpoint) ? Transport::SenderPattern::Pub : Transport::SenderPattern::Push;
    senderOptions.whenFull =
        options.drop ? Transport::QueueFullPolicy::Drop : Transport::QueueFullPolicy::Block;
    senderOptions.highWaterMark = options.highWaterMark;
    senderOptions.linger = std::chrono::milliseconds(options.lingerMs);
    if (isShm(endpoint)) {
        senderOptions.shareWithGroup = options.group;
    }
    return senderOptions;
}

void announce(const StreamOptions& options, const Transport::Sender& sender) {
    const bool shm = isShm(sender.endpoint());
    std::cerr << "ostrel stream: " << Text::printable(options.camera) << " on " << sender.endpoint()
              << " ("
              << (shm ? "shared memory"
                      : std::string(isPub(options, sender.endpoint()) ? "PUB" : "PUSH") + ", " +
                            (options.connect ? "connected" : "bound"))
              << ", " << (options.drop ? "dropping" : "blocking") << " when "
              << options.highWaterMark << " images wait" << (shm ? " for a consumer" : "") << ")"
              << std::endl;
}

/// The hint for a stream with a count whose first receiver does not come.
std::string awaitHint(const std::string& endpoint) {
    if (isShm(endpoint)) {
        return "ostrel stream: no consumer has connected to " + Text::printable(endpoint) +
               " for " + Text::decimal(s_hintDelay.count()) +
               " s: start one there ('ostrel receive -e " + Text::printable(endpoint) + "')";
    }
    return "ostrel stream: no receiver has subscribed for " + Text::decimal(s_hintDelay.count()) +
           " s: a PUB stream ('stream --pub') needs 'ostrel receive --sub', and exactly one side "
           "binds the endpoint";
}

/// With a count (images sent before a receiver came would reach nobody), waits for the first
/// receiver of every sender that can tell (Sender::awaitReceiver: a PUB subscriber, a first
/// shared-memory consumer) until \p deadline or Ctrl-C. Returns false, after one error line, when
/// the deadline passed without one.
bool awaitFirstReceivers(const StreamOptions& options, const Senders& senders,
                         Clock::time_point deadline) {
    if (options.count == 0) {
        return true;
    }
    for (const std::unique_ptr<Transport::Sender>& sender : senders) {
        const LateHint hint(s_hintDelay, awaitHint(sender->endpoint()));
        if (sender->awaitReceiver(deadline)) {
            continue;
        }
        if (StopOnSignal::stopRequested()) {
            return true;
        }
        printError((isShm(sender->endpoint())
                        ? "no consumer connected to " + Text::printable(sender->endpoint())
                        : std::string("no receiver subscribed")) +
                   " within the " + secondsText(options.duration) +
                   " s of --duration: nothing was sent");
        markFailure();
        return false;
    }
    return true;
}

/// Whether a sender is a ZeroMQ PUSH sender, which cannot tell whether a receiver is there.
bool isPush(const StreamOptions& options, const std::string& endpoint) {
    return !isPub(options, endpoint) && !isShm(endpoint);
}

bool anyPush(const StreamOptions& options) {
    return std::any_of(
        options.endpoints.begin(), options.endpoints.end(),
        [&options](const std::string& endpoint) { return isPush(options, endpoint); });
}

/// The hint for a PUSH stream that no receiver takes images from, timed from the first image the
/// camera delivered. (A PUB stream sees its subscribers instead, see awaitFirstReceivers.)
std::string pushHint() {
    return "ostrel stream: no receiver has taken an image for " +
           Text::decimal(s_hintDelay.count()) +
           " s: a PUSH stream needs a plain 'ostrel receive' (one with --sub only hears 'stream "
           "--pub'), and exactly one side binds the endpoint";
}

/// What the stream as a whole did: images every carrier took or dropped by its policy (at least
/// one took), images every carrier dropped, and images a carrier gave up on.
struct StreamCounts {
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t abandoned = 0;
};

void showProgress(StatusLine& status, const StreamCounts& counts, std::uint64_t sentBytes,
                  Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double images = seconds > 0 ? static_cast<double>(counts.sent) / seconds : 0;
    const double megabytes = seconds > 0 ? static_cast<double>(sentBytes) / 1e6 / seconds : 0;
    status.show("streaming: " + Text::decimal(counts.sent) + " images, " + Text::fixed(images, 1) +
                " images/s, " + Text::fixed(megabytes, 1) + " MB/s, dropped " +
                Text::decimal(counts.dropped));
}

/// The bytes the stream sent: those of the carrier that sent the most (each carrier sends the
/// same bytes per image).
std::uint64_t sentBytesOf(const Senders& senders) {
    std::uint64_t bytes = 0;
    for (const std::unique_ptr<Transport::Sender>& sender : senders) {
        bytes = std::max(bytes, sender->stats().sentBytes);
    }
    return bytes;
}

std::vector<Transport::Sender*> pointersOf(const Senders& senders) {
    std::vector<Transport::Sender*> pointers;
    for (const std::unique_ptr<Transport::Sender>& sender : senders) {
        pointers.push_back(sender.get());
    }
    return pointers;
}

/// Sends each image on every carrier with a SenderSink, with the stream's statistics line on a
/// terminal and, for a ZeroMQ PUSH endpoint, the hint when no receiver takes the first image;
/// both end with the acquisitions, before the images sent are waited for.
class StreamSink : public Host::ImageSink {
public:
    StreamSink(const StreamOptions& options, const Senders& senders, Clock::time_point start,
               Clock::time_point deadline)
        : m_senders(senders), m_sink(pointersOf(senders), deadline), m_start(start),
          m_pushes(anyPush(options)) {}

    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override {
        if (!m_hint && m_pushes) {
            m_hint.emplace(s_hintDelay, pushHint());
        }
        const Host::SinkResult result = m_sink.consume(std::move(image));
        count(result);
        if (!result.more) {
            return result;
        }
        if (result.taken && m_hint) {
            m_hint->cancel();
        }
        if (m_status.enabled()) {
            showProgress(m_status, m_counts, sentBytesOf(m_senders), m_start);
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
    const StreamCounts& counts() const noexcept { return m_counts; }
    /// Per sender, what it had not delivered when finish() waited.
    const std::vector<std::uint64_t>& undelivered() const noexcept { return m_sink.undelivered(); }

private:
    void count(const Host::SinkResult& result) {
        if (result.taken) {
            ++m_counts.sent;
        } else if (result.more) {
            ++m_counts.dropped;
        } else {
            ++m_counts.abandoned;
        }
    }

    const Senders& m_senders;
    Transport::SenderSink m_sink;
    Clock::time_point m_start;
    bool m_pushes;
    StatusLine m_status;
    std::optional<LateHint> m_hint;
    StreamCounts m_counts;
    bool m_finished = false;
    Clock::time_point m_ended{};
    std::uint64_t m_undelivered = 0;
};

/// Acquires and sends images until the count, the duration or Ctrl-C ends the stream. Returns
/// whether Ctrl-C (or SIGTERM) ended it before a given count or duration was reached.
bool streamImages(const StreamOptions& options, Host::CameraSession& session,
                  const Senders& senders, StreamSink& sink, Clock::time_point deadline) {
    if (!awaitFirstReceivers(options, senders, deadline)) {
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
    // The images the senders answered for: the one they gave up waiting with is not among them.
    const std::uint64_t handled = account.acquired - account.dropped(Host::DropReason::Abandoned);
    const bool limited = options.count > 0 || options.duration > 0;
    const bool reached =
        (options.count > 0 && handled >= options.count) || sink.ended() >= deadline;
    return limited && !reached && StopOnSignal::stopRequested();
}

/// How a stream ended, for its summary and exit code.
struct StreamResult {
    StreamCounts counts;
    std::uint64_t bytes = 0;
    std::uint64_t peakInFlight = 0;
    std::vector<EndpointResult> endpoints;
    std::chrono::duration<double> elapsed{};
    std::uint64_t undelivered() const noexcept;
    /// PUB: the most subscribers at once, added over the PUB endpoints, and the images that
    /// reached nobody, the most of one PUB endpoint (every endpoint's own are in endpoints).
    std::uint64_t peakSubscribers() const noexcept;
    std::uint64_t unheard() const noexcept;
};

StreamResult resultOf(const StreamOptions& options, const Senders& senders, const StreamSink& sink,
                      std::chrono::duration<double> elapsed) {
    StreamResult result;
    result.counts = sink.counts();
    result.bytes = sentBytesOf(senders);
    result.elapsed = elapsed;
    for (std::size_t index = 0; index < senders.size(); ++index) {
        EndpointResult endpoint = endpointResultOf(
            *senders[index], isPub(options, options.endpoints[index]), sink.undelivered()[index]);
        result.peakInFlight = std::max(result.peakInFlight, endpoint.stats.peakInFlight);
        result.endpoints.push_back(std::move(endpoint));
    }
    return result;
}

std::uint64_t StreamResult::undelivered() const noexcept {
    std::uint64_t total = 0;
    for (const EndpointResult& endpoint : endpoints) {
        total += endpoint.undelivered;
    }
    return total;
}

std::uint64_t StreamResult::peakSubscribers() const noexcept {
    std::uint64_t total = 0;
    for (const EndpointResult& endpoint : endpoints) {
        total += endpoint.pub ? endpoint.stats.peakSubscribers : 0;
    }
    return total;
}

std::uint64_t StreamResult::unheard() const noexcept {
    std::uint64_t most = 0;
    for (const EndpointResult& endpoint : endpoints) {
        most = std::max(most, endpoint.pub ? endpoint.stats.unheard : 0);
    }
    return most;
}

/// "to N subscribers", what a PUB stream can say of its reach, and the images that reached
/// nobody; a PUB socket cannot tell whether a subscriber took an image, so nothing is claimed as
/// delivered.
std::string pubReach(const StreamResult& result) {
    const std::uint64_t subscribers = result.peakSubscribers();
    std::string text =
        "; to " + Text::decimal(subscribers) + (subscribers == 1 ? " subscriber" : " subscribers");
    if (result.unheard() > 0) {
        text += " (" + Text::decimal(result.unheard()) +
                " sent while none was subscribed, reaching nobody)";
    }
    return text;
}

/// The first line of the summary: what the stream sent as a whole. With one ZeroMQ endpoint it
/// also says what was delivered (PUSH) or heard (PUB); with several endpoints or a shared-memory
/// one, that is said per endpoint (endpointLines).
std::string summary(const StreamOptions& options, const StreamResult& result) {
    const StreamCounts& counts = result.counts;
    std::string text =
        "ostrel stream: sent " + rateText(counts.sent, result.bytes, result.elapsed,
                                          {counts.sent, result.bytes, result.elapsed});
    const std::string linger = " the " + Text::decimal(options.lingerMs) + " ms linger ended";
    const std::uint64_t undelivered = result.undelivered();
    const bool single = result.endpoints.size() == 1 && !result.endpoints.front().shm;
    if (single && anyPub(options)) {
        text += pubReach(result);
        if (undelivered > 0) {
            text += "; " + Text::decimal(undelivered) + " still queued when" + linger;
        }
    } else if (single) {
        text += "; delivered " + Text::decimal(counts.sent - undelivered);
        if (undelivered > 0) {
            text += ", " + Text::decimal(undelivered) + " not (still queued when" + linger + ")";
        }
    }
    text += "; dropped " + Text::decimal(counts.dropped) + "; at most " +
            Text::decimal(result.peakInFlight) + (result.peakInFlight == 1 ? " image" : " images") +
            " held at once";
    if (counts.abandoned > 0) {
        text += "; " + Text::decimal(counts.abandoned) +
                " not sent (the stream ended while it waited for room in the send queue)";
    }
    return single ? text : text + endpointLines(result.endpoints);
}

/// The summary's numbers: the same keys for both patterns, and for PUB its subscribers (the
/// most at once) and the images sent while none was subscribed; then every endpoint's.
std::vector<SummaryNumber> summaryNumbers(const StreamOptions& options,
                                          const StreamResult& result) {
    const StreamCounts& counts = result.counts;
    std::vector<SummaryNumber> numbers{
        {"images", counts.sent},     {"bytes", result.bytes},
        {"seconds", result.elapsed}, {"sent", counts.sent},
        {"dropped", counts.dropped}, {"undelivered", result.undelivered()}};
    if (anyPub(options)) {
        numbers.emplace_back("subscribers", result.peakSubscribers());
        numbers.emplace_back("unheard", result.unheard());
    }
    numbers.push_back(SummaryNumber::json("endpoints", endpointsJson(result.endpoints)));
    return numbers;
}

/// The exit code's share of the summary: images not delivered in blocking mode, as before, and
/// images dropped for a lossless consumer (which asked for every one) make it 1.
void judge(const StreamOptions& options, const StreamResult& result) {
    const std::uint64_t undelivered = result.undelivered();
    if (undelivered > 0 && !options.drop) {
        printError(Text::decimal(undelivered) + " of " + Text::decimal(result.counts.sent) +
                   (anyPub(options) && !anyPush(options)
                        ? " images sent were still queued: the subscribers"
                        : " images sent were not delivered: the receivers") +
                   " did not take them within the " + Text::decimal(options.lingerMs) +
                   " ms linger (--linger)");
        markFailure();
    }
    for (const std::string& loss : consumerLosses(result.endpoints)) {
        printError(loss);
        markFailure();
    }
}

/// With a shared-memory endpoint and an in-process plug-in, makes the plug-in's own arrays
/// shared memory from the first image on, so that none is copied on its way to a consumer
/// (an isolated plug-in's images are in shared memory already).
void shareImageMemoryFor(const StreamOptions& options) {
    if (anyShm(options.endpoints) && inProcess() && !Host::Shm::shareImageMemory()) {
        printNote("another allocator of image memory was installed first: the plug-in's parts "
                  "are copied into shared memory once each");
    }
}

/// Opens a sender on every endpoint, announcing each.
Senders openSenders(const StreamOptions& options, zmq::context_t& context) {
    Senders senders;
    for (const std::string& endpoint : options.endpoints) {
        senders.push_back(Transport::openSender(context, senderOptionsOf(options, endpoint)));
        announce(options, *senders.back());
    }
    return senders;
}

void runStream(StreamOptions options) {
    resolveEndpoints(options);
    const std::vector<SDK::CameraParameter> parameters = settingsOf(options.settings);
    shareImageMemoryFor(options);
    const std::unique_ptr<Host::CameraSession> session =
        openSession(loadPlugin(options.plugin), options.camera, parameters, options.timeout);
    if (!session) {
        return;
    }
    // Declared after the session: the context's end releases every image still queued before
    // the camera and plug-in go.
    zmq::context_t context(1);
    const Senders senders = openSenders(options, context);
    RemovedOnQuickExit socketFiles; // the senders remove them, unless a quick exit skips them
    for (const std::string& endpoint : options.endpoints) {
        if (Transport::isSharedMemoryEndpoint(endpoint)) {
            socketFiles.add(endpoint.substr(std::string_view("shm://").size()));
        }
    }

    StreamStop stop{senders, *session};
    const StopOnSignal stopOnSignal(&interruptStream, &stop);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        options.duration > 0 ? start + durationOf(options.duration) : Clock::time_point::max();
    StreamSink sink(options, senders, start, deadline);
    std::exception_ptr failure;
    bool interrupted = false;
    try {
        interrupted = streamImages(options, *session, senders, sink, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    // The images sent so far still deserve their delivery, whatever ended the stream (the run
    // waited for them already, unless it did not start).
    sink.finish(Clock::now() + std::chrono::milliseconds(options.lingerMs));
    const StreamResult result = resultOf(options, senders, sink, Clock::now() - start);
    printSummary(options.json, summary(options, result), summaryNumbers(options, result));
    if (failure) {
        std::rethrow_exception(failure);
    }
    judge(options, result);
    if (interrupted) {
        markInterrupted();
    }
}

} // namespace

void addStreamCommand(CLI::App& app) {
    auto options = std::make_shared<StreamOptions>();
    CLI::App* command = app.add_subcommand(
        "stream",
        "Acquire images and send each over ZeroMQ, or to consumers on this machine through shared "
        "memory (shm://), without copying it: one multipart message per image (frame 0 the "
        "metadata JSON, then each part's bytes). Binds the endpoint; receivers connect. Repeat "
        "--endpoint to send every image on each. Stops after -n images or --duration seconds, "
        "whichever comes first, or on Ctrl-C (a second Ctrl-C ends at once). In blocking mode, "
        "images not delivered by the end of --linger make the exit code 1, and so do images "
        "dropped for a lossless shared-memory consumer");
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", options->camera, "Camera id")->required();
    addEndpointOption(*command, options->endpoints, s_defaultEndpoint,
                      "ZeroMQ endpoint (with a bound TCP endpoint, port * picks a free one), or "
                      "shm://PATH: shared memory for consumers on this machine, through a socket "
                      "at PATH; repeatable, each image goes to every endpoint");
    addNumberOption(*command, "-n,--count", options->count, Number::ImageLimit,
                    "Number of images to acquire (0: no limit)");
    addNumberOption(*command, "-d,--duration", options->duration, Number::Seconds,
                    "Seconds to stream (0: no limit)");
    command->add_flag(
        "--pub", options->pub,
        "Publish to every subscribed receiver (PUB) instead of one receiver per image "
        "(PUSH), on the ZeroMQ endpoints (a shm:// endpoint always serves every consumer); with "
        "-n, every endpoint waits for its first subscriber or consumer (until --duration ends) "
        "before anything is acquired");
    addEndpointListOption(
        *command, "--pub-endpoint", options->pubEndpoints,
        "A ZeroMQ endpoint that publishes every image to each subscribed receiver (PUB) beside "
        "the --endpoint ones, which stay PUSH unless --pub; repeatable");
    command->add_flag("--drop", options->drop,
                      "Drop (and count) images while the send queue is full instead of waiting; "
                      "on a shm:// endpoint, per lossless consumer whose queue is full");
    addNumberOption(*command, "--hwm", options->highWaterMark, Number::QueueLength,
                    "Send queue length in images per receiver (high-water mark); on a shm:// "
                    "endpoint, the images a lossless consumer may hold at once");
    addNumberOption(*command, "--linger", options->lingerMs, Number::LingerMilliseconds,
                    "Milliseconds to wait at the end for queued images to be delivered");
    command->add_flag("--connect", options->connect,
                      "Connect to the ZeroMQ endpoints instead of binding them");
    addGroupOption(*command, options->group,
                   "Let members of this group connect to the shm:// endpoints too (their socket "
                   "is then 0660 with that group instead of 0600, owner only)");
    addSettingsOptions(*command, options->settings, "-s,--set");
    addTimeoutOption(*command, options->timeout);
    command->add_flag("--json", options->json,
                      "Print the summary as one JSON object on standard output (images, bytes, "
                      "seconds, sent, dropped, undelivered; with --pub also subscribers, the most "
                      "at once, and unheard, the images sent while none was; and endpoints, each "
                      "one's account, with its consumers for shm://); the summary line goes to "
                      "standard error");
    setHelpSections(
        *command,
        {{{0, "The stream ended after -n images, at the end of --duration, or at Ctrl-C after "
              "its last image was sent."},
          {1, "The plug-in or the camera failed, (without --drop) images sent were not "
              "delivered by the end of --linger, or images were dropped for a lossless "
              "consumer of a shm:// endpoint."},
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
