// ostrel receive: receive images sent by `ostrel stream` (or any sender of the same wire format),
// check every message and count lost frames; optionally save each image as `grab` does.
//
// The receiver connects to the endpoint and the sender binds it (use --bind for the other way
// round). A malformed message is reported with one line on standard error and skipped, and so is
// an image that --save cannot write (counted in the summary, exit code 1 at the end). When nothing
// arrives for a few seconds, one line hints at the likely cause. Prints a statistics line on a
// terminal while it runs and a summary on standard output at the end.

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Options.h"
#include "Signals.h"
#include "Streaming.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/Transport/Carrier.h>
#include <Ostrel/Transport/MessageFiles.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrel::Tool {

namespace {

namespace Transport = Ostrel::Transport;
using Clock = std::chrono::steady_clock;

struct ReceiveOptions {
    std::string endpoint = "tcp://127.0.0.1:5555";
    std::uint64_t count = 0; // 0: no limit
    double duration = 0;     // seconds; 0: no limit
    double timeout = 0;      // seconds without any message; 0: no limit
    std::string save;
    bool force = false; // --save may overwrite the files of earlier images
    bool bind = false;
    bool sub = false;
    bool strict = false;
    bool json = false;
    int highWaterMark = 4;
    std::uint64_t maxFrameBytes = Transport::defaultMaxFrameBytes; // 0: no limit
    Transport::ConsumerPolicy policy = Transport::ConsumerPolicy::Lossless;
};

Transport::ReceiverOptions receiverOptionsOf(const ReceiveOptions& options) {
    Transport::ReceiverOptions receiverOptions;
    receiverOptions.endpoint = options.endpoint;
    receiverOptions.bind = options.bind;
    receiverOptions.pattern =
        options.sub ? Transport::ReceiverPattern::Sub : Transport::ReceiverPattern::Pull;
    receiverOptions.highWaterMark = options.highWaterMark;
    // The option's range ends at the largest int64_t.
    receiverOptions.maxFrameBytes = static_cast<std::int64_t>(options.maxFrameBytes);
    receiverOptions.policy = options.policy;
    return receiverOptions;
}

void announce(const ReceiveOptions& options, const Transport::Receiver& receiver) {
    std::cerr << "ostrel receive: " << (options.bind ? "listening on " : "connected to ")
              << receiver.endpoint() << " ("
              << receptionText(options.endpoint, options.sub, options.policy) << ")" << std::endl;
}

/// What the receiving loop counts besides the receiver's own statistics.
struct Tally {
    Clock::time_point start{}; // when receiving began
    Clock::time_point end{};   // when it ended
    Clock::time_point firstArrival{};
    Clock::time_point lastArrival{};
    std::uint64_t firstBytes = 0;         // bytes of the first image, left out of the rates
    std::uint64_t notSaved = 0;           // images that --save could not write
    std::uint64_t droppedConnections = 0; // as far as reported
    bool idle = false;                    // ended because nothing arrived for --timeout seconds
    bool interrupted = false;             // Ctrl-C came before a given count or duration
    bool closed = false;                  // the sender ended (shared memory)
};

/// Saves one image; a failure is reported with one line and counted, and receiving goes on.
void saveOrReport(const Transport::ReceivedMessage& message, const ReceiveOptions& options,
                  std::uint64_t index, Tally& tally) {
    const std::filesystem::path folder(options.save);
    try {
        // Parts as "<camera>-<seq>-<index>-<label>.png" (or ".raw"), frame 0 as
        // "<camera>-<seq>.json" ("image-<index>.json" for a message without parts): as grab
        // names them, all files of the image or none.
        Transport::writeMessage(message, folder, Transport::messageFileBase(message, index),
                                options.force ? Host::Existing::Replace : Host::Existing::Keep);
    } catch (const std::runtime_error& error) {
        printError("image " + Text::decimal(index) + " not saved: " + error.what());
        ++tally.notSaved;
    }
}

/// One line for each connection ZeroMQ dropped since the last look (the receiver connects again).
void reportDroppedConnections(const ReceiveOptions& options, const Transport::ReceiverStats& stats,
                              StatusLine& status, Tally& tally) {
    for (; tally.droppedConnections < stats.droppedConnections; ++tally.droppedConnections) {
        status.clear();
        std::cerr << "ostrel receive: the sender's connection was dropped, most likely for a frame "
                     "above --max-frame "
                  << options.maxFrameBytes << " bytes; connecting again" << std::endl;
    }
}

void showProgress(StatusLine& status, const Transport::ReceiverStats& stats, const Tally& tally) {
    const std::chrono::duration<double> span = tally.lastArrival - tally.firstArrival;
    const double rate =
        span.count() > 0 ? static_cast<double>(stats.images - 1) / span.count() : 0.0;
    status.show("receiving: " + Text::decimal(stats.images) + " images, " + Text::fixed(rate, 1) +
                " images/s, gaps " + Text::decimal(stats.missing) + ", bad messages " +
                Text::decimal(stats.badMessages));
}

/// Checks, counts, reports and saves one message that arrived at \p arrival.
void handleMessage(const Transport::ReceivedMessage& message, const ReceiveOptions& options,
                   const Transport::ReceiverStats& stats, Clock::time_point arrival,
                   StatusLine& status, Tally& tally) {
    if (!message.check.ok()) {
        status.clear();
        printError("bad message skipped: " + message.check.error);
        return;
    }
    if (stats.images == 1) {
        tally.firstArrival = arrival;
        tally.firstBytes = stats.bytes;
    }
    tally.lastArrival = arrival;
    if (message.missing > 0) {
        status.clear();
        reportLostFrames("receive", message);
    }
    if (!options.save.empty()) {
        status.clear();
        saveOrReport(message, options, stats.images, tally);
    }
    if (status.enabled()) {
        showProgress(status, stats, tally);
    }
}

/// Receives until the count, the duration, the idle timeout or Ctrl-C ends it.
Tally receiveImages(const ReceiveOptions& options, Transport::Receiver& receiver) {
    StatusLine status;
    LateHint hint(s_hintDelay, silenceHint("receive", options.sub, options.endpoint));
    Tally tally;
    const Clock::time_point start = Clock::now();
    tally.start = start;
    const Clock::time_point deadline =
        options.duration > 0 ? start + durationOf(options.duration) : Clock::time_point::max();
    Clock::time_point lastActivity = start;
    while (!StopOnSignal::stopRequested() &&
           (options.count == 0 || receiver.stats().images < options.count)) {
        const Clock::time_point idleEnd = options.timeout > 0
                                              ? lastActivity + durationOf(options.timeout)
                                              : Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        if (now >= std::min(deadline, idleEnd)) {
            tally.idle = now >= idleEnd;
            break;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(std::min(deadline, idleEnd) - now, std::chrono::seconds(1)));
        std::optional<Transport::ReceivedMessage> message;
        try {
            message = receiver.receive(wait);
        } catch (const Transport::ReceiverClosed& closed) {
            status.clear();
            hint.cancel();
            reportSenderEnded(closed, receiver.stats().images, options.count);
            tally.closed = true;
            break;
        }
        reportDroppedConnections(options, receiver.stats(), status, tally);
        if (message) {
            lastActivity = Clock::now();
            hint.cancel();
            handleMessage(*message, options, receiver.stats(), lastActivity, status, tally);
        }
    }
    const bool limited = options.count > 0 || options.duration > 0;
    const bool reached =
        (options.count > 0 && receiver.stats().images >= options.count) || Clock::now() >= deadline;
    tally.interrupted =
        limited && !reached && !tally.idle && !tally.closed && StopOnSignal::stopRequested();
    tally.end = Clock::now();
    return tally;
}

void printReceiveSummary(const ReceiveOptions& options, const Transport::ReceiverStats& stats,
                         const Tally& tally) {
    const std::uint64_t later = stats.images > 0 ? stats.images - 1 : 0;
    const std::chrono::duration<double> span = tally.lastArrival - tally.firstArrival;
    const std::chrono::duration<double> elapsed = tally.end - tally.start;
    const std::string line =
        "ostrel receive: " +
        rateText(stats.images, stats.bytes, elapsed,
                 {later, stats.bytes - tally.firstBytes, span}) +
        "; gaps " + Text::decimal(stats.missing) + " (frames lost); bad messages " +
        Text::decimal(stats.badMessages) +
        (options.save.empty() ? "" : "; not saved " + Text::decimal(tally.notSaved)) +
        (stats.droppedConnections == 0
             ? ""
             : "; dropped connections " + Text::decimal(stats.droppedConnections)) +
        consumerLossText(stats, options.policy);
    printSummary(options.json, line,
                 {{"images", stats.images},
                  {"bytes", stats.bytes},
                  {"seconds", elapsed},
                  {"gaps", stats.missing},
                  {"bad_messages", stats.badMessages},
                  {"unsaved", tally.notSaved},
                  {"skipped", stats.skipped},
                  {"dropped_by_sender", stats.dropped}});
}

/// The exit code: a count that never came, images --save could not write, and with --strict any
/// bad message or lost frame make it 1.
void judge(const ReceiveOptions& options, const Transport::ReceiverStats& stats,
           const Tally& tally) {
    if (tally.idle && options.count > 0 && stats.images < options.count) {
        printError("received " + Text::decimal(stats.images) + " of " +
                   Text::decimal(options.count) + " images: nothing arrived for " +
                   Text::fixed(options.timeout, 1) + " s");
        markFailure();
    }
    if (tally.notSaved > 0) {
        printError(Text::decimal(tally.notSaved) + " of " + Text::decimal(stats.images) +
                   " images could not be saved (--save)");
        markFailure();
    }
    if (options.strict && (stats.missing > 0 || stats.badMessages > 0)) {
        printError(Text::decimal(stats.badMessages) + " bad messages and " +
                   Text::decimal(stats.missing) + " lost frames (--strict)");
        markFailure();
    }
    if (tally.interrupted) {
        markInterrupted();
    }
}

void runReceive(const ReceiveOptions& options) {
    if (!options.save.empty()) {
        Host::prepareFolder(options.save);
        if (!options.force) {
            Host::refuseEarlierImages(options.save, "", "an image saved earlier");
        }
    }
    refuseZeroMqOptions({options.endpoint}, {{"--bind", options.bind}, {"--sub", options.sub}});
    zmq::context_t context(1);
    const std::unique_ptr<Transport::Receiver> receiver =
        Transport::openReceiver(context, receiverOptionsOf(options));
    announce(options, *receiver);
    const StopOnSignal stopOnSignal(&interruptReceiver, receiver.get());
    const Tally tally = receiveImages(options, *receiver);
    printReceiveSummary(options, receiver->stats(), tally);
    judge(options, receiver->stats(), tally);
}

} // namespace

void addReceiveCommand(CLI::App& app) {
    auto options = std::make_shared<ReceiveOptions>();
    CLI::App* command = app.add_subcommand(
        "receive",
        "Receive images from 'ostrel stream' and check each message (frame count, JSON, sizes, "
        "CRC-32, lost frames); malformed ones are reported and skipped. Connects to the endpoint; "
        "the sender binds. Stops after -n images or --duration seconds, whichever comes first, "
        "or on Ctrl-C");
    addEndpointOption(*command, options->endpoint,
                      "ZeroMQ endpoint, or shm://PATH: the socket of a shared-memory sender on "
                      "this machine");
    addPolicyOption(*command, options->policy,
                    "lossless: every image (the sender keeps a queue for this receiver); latest: "
                    "only the newest whenever this receiver takes one, the others counted as "
                    "skipped");
    addNumberOption(*command, "-n,--count", options->count, Number::ImageLimit,
                    "Number of images to receive (0: no limit)");
    addNumberOption(*command, "-d,--duration", options->duration, Number::Seconds,
                    "Seconds to receive (0: no limit)");
    addNumberOption(*command, "-t,--timeout", options->timeout, Number::Seconds,
                    "Give up after this many seconds without a message (0: never); with -n, "
                    "ending this way is a failure");
    command->add_option(
        "--save", options->save,
        "Folder to write every image into, as grab does: PNG or raw per part and "
        "JSON (created if missing); a folder holding images saved earlier is refused unless "
        "--force; an image that cannot be written is reported, counted and skipped (exit code 1 "
        "at the end)");
    command->add_flag("-f,--force", options->force,
                      "Let --save overwrite the files of earlier images in the folder (without it, "
                      "a folder holding any is refused before receiving, and an image whose files "
                      "exist is not saved)");
    command->add_flag("--sub", options->sub, "Subscribe to a PUB sender ('stream --pub')");
    addNumberOption(*command, "--hwm", options->highWaterMark, Number::QueueLength,
                    "Receive queue length in images (high-water mark)");
    addNumberOption(*command, "--max-frame", options->maxFrameBytes, Number::FrameBytes,
                    "Largest frame accepted in bytes (0: no limit); a sender that sends a larger "
                    "one loses its connection, which a connecting receiver counts and makes again");
    command->add_flag("--bind", options->bind, "Bind the endpoint instead of connecting to it");
    command->add_flag("--strict", options->strict,
                      "Exit with status 1 when any message was bad or any frame was lost");
    command->add_flag("--json", options->json,
                      "Print the summary as one JSON object on standard output (images, bytes, "
                      "seconds: the time it received or waited, gaps, bad_messages, unsaved, "
                      "skipped: left out for newer images under --policy latest, "
                      "dropped_by_sender: dropped by a shared-memory sender whose queue for this "
                      "receiver was full); the summary line goes to standard error");
    setHelpSections(
        *command,
        {{{0, "Receiving ended after -n images, at the end of --duration, or after -t seconds "
              "without a message when no -n was given."},
          {1, "With -n, -t seconds passed without a message before the count was reached; an "
              "image could not be saved (--save); or, with --strict, a message was bad or a "
              "frame was lost."},
          {130, "Ctrl-C stopped receiving before it was done."}},
         Reads::LogLevel,
         {{"Receive 20 images from a stream started beside it, check each and save them into "
           "the folder received:",
           {"ostrel stream simcam sim-1 -e ipc://received.sock -n 20 &",
            "ostrel receive -e ipc://received.sock -n 20 --save received --strict", "wait"}}}});
    command->callback([options] { runReceive(*options); });
}

} // namespace Ostrel::Tool
