// ostrel record PLUGIN CAMERA -o FILE.h5, or ostrel record --endpoint E -o FILE.h5: record the
// images a camera acquires, or the messages `ostrel stream` sends, into one HDF5 file
// (Ostrel::Recording's Recorder; docs/reference/recording-file.md describes the file).
//
// An existing file is refused before anything is opened unless --force. Images queue for the
// recorder's writer thread (--queue, --queue-mib; a full queue waits, or drops with --on-full
// drop). -n, -d and Ctrl-C stop acquiring; then every queued image is written and the file closed.
// A second Ctrl-C stops writing at once: the images still queued are counted as not written. The
// summary accounts for every image (acquired = written + dropped + not written) and the exit code
// is 1 whenever an image was not written.

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Options.h"
#include "Settings.h"
#include "Signals.h"
#include "Streaming.h"
#include "ToolSession.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Recording/MessageFrames.h>
#include <Ostrel/Recording/Recorder.h>
#include <Ostrel/Transport/Carrier.h>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;
namespace Recording = Ostrel::Recording;
namespace Transport = Ostrel::Transport;
using Clock = std::chrono::steady_clock;

// Records images into one HDF5 file, either from a camera's session or from the messages received
// at an endpoint. runRecord picks the source, and runCamera and runEndpoint then take the same
// steps: refuse an existing file, open the source, create the recorder, install the Ctrl-C
// callbacks and feed the recorder until a limit, a stop or the end of the source. An exception
// while feeding is held back until the recorder has finished and the account is printed, then
// thrown again. RecordStop gives the signal callbacks their targets, and RecordEnd carries what
// the recorder's account does not know.
struct RecordOptions {
    std::string plugin;
    std::string camera;
    std::string endpoint; // "": record a camera
    bool sub = false;
    Transport::ConsumerPolicy policy = Transport::ConsumerPolicy::Lossless;
    std::uint64_t count = 0; // 0: no limit
    double duration = 0;     // seconds; 0: no limit
    SettingsOptions settings;
    double timeout = 0; // seconds per image; 0: no limit
    std::string output;
    // One of the words that the --on-full check accepts; recorderOptionsOf turns it into the enum.
    std::string onFull = "block";
    int queue = 64;
    std::uint64_t queueMib = 256; // 0: no limit
    // Seconds, with fractions; rounded to whole milliseconds in recorderOptionsOf.
    double flush = 1;
    std::string compress = "none";
    bool force = false;
    bool json = false;
};

/// What Ctrl-C stops (the camera's run or the receiver) and what a second one aborts.
struct RecordStop {
    // Either session or receiver is set and the other stays null; recorder is set in both cases.
    // These are plain pointers, so their targets must outlive the StopOnSignal that is given this
    // struct.
    Host::CameraSession* session = nullptr;
    Transport::Receiver* receiver = nullptr;
    Recording::Recorder* recorder = nullptr;
};

// The first Ctrl-C: stops the source but leaves the recorder alone, so that images already queued
// are still written by finish(). The null checks let one callback serve both kinds of recording.
void interruptRecording(void* stop) noexcept {
    const auto* what = static_cast<RecordStop*>(stop);
    if (what->session != nullptr) {
        what->session->requestStop();
    }
    if (what->receiver != nullptr) {
        what->receiver->interrupt();
    }
}

// The second Ctrl-C: gives up the queued images. The recorder is used without a null check, so it
// has to be set before this callback is installed.
void abortRecording(void* stop) noexcept {
    static_cast<RecordStop*>(stop)->recorder->requestAbort();
}

/// How the recording ended, besides the recorder's account.
struct RecordEnd {
    // The span from start to end covers the feeding of the recorder, not the time
    // recorder.finish() takes afterwards.
    Clock::time_point start{};
    Clock::time_point end{};
    bool interrupted = false; // Ctrl-C came before a given count or duration
    bool aborted = false;     // a second Ctrl-C stopped writing
    /// What the receiver counted, when recording a stream: its bad messages (skipped), the
    /// images skipped under --policy latest and those its shared-memory sender dropped for it.
    std::optional<Transport::ReceiverStats> received;
};

Recording::RecorderOptions recorderOptionsOf(const RecordOptions& options) {
    Recording::RecorderOptions recorder;
    recorder.queueLength = static_cast<std::size_t>(options.queue);
    // From MiB to bytes: 256 becomes 268435456, and 0 stays 0 for no limit.
    recorder.queueBytes = options.queueMib << 20;
    // Every word but "drop" means Block here, and below every word but "lz4" means None; the
    // options' checks keep other words from getting this far.
    recorder.onFull = options.onFull == "drop" ? Recording::OnFull::Drop : Recording::OnFull::Block;
    // Capped at 86400 seconds before the conversion, so that a huge number cannot overflow the
    // integer. 1 gives 1000 ms, 0.25 gives 250 ms, and anything below half a millisecond rounds to
    // 0.
    recorder.flushEvery = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(std::min(options.flush, 86400.0) * 1000)));
    recorder.compression =
        options.compress == "lz4" ? Recording::Compression::Lz4 : Recording::Compression::None;
    recorder.replace = options.force;
    return recorder;
}

/// Refuses an existing file without --force, before a camera or a stream is opened.
/// \throws std::runtime_error naming the file.
void refuseExisting(const RecordOptions& options) {
    // symlink_status does not follow links, so a link whose target is gone still counts as an
    // existing file. Only a plain "not found" lets the recording go on: a path whose status cannot
    // be read is refused too, which is why the error code itself is not looked at.
    std::error_code error;
    if (!options.force && std::filesystem::symlink_status(options.output, error).type() !=
                              std::filesystem::file_type::not_found) {
        throw std::runtime_error(options.output + " exists already (--force replaces it)");
    }
}

// Without a duration the result is the latest time the clock can hold, so callers compare against
// it without a special case.
Clock::time_point deadlineOf(const RecordOptions& options, Clock::time_point start) {
    return options.duration > 0 ? start + durationOf(options.duration) : Clock::time_point::max();
}

// Tells whether Ctrl-C cuts a recording short. Without a count or a duration it is the normal way
// to end one and must not be reported as an interruption.
bool limited(const RecordOptions& options) {
    return options.count > 0 || options.duration > 0;
}

/// "5-7, 10" (at most ten ranges, then "and <n> more"), or "none".
std::string gapsText(const std::vector<Recording::FrameGap>& gaps) {
    if (gaps.empty()) {
        return "none";
    }
    constexpr std::size_t shown = 10;
    std::string text;
    // Ranges include both ends: a gap from 5 to 7 and one from 10 to 10 give "5-7, 10". With 12
    // gaps the first ten are written out and " and 2 more" follows.
    for (std::size_t index = 0; index < gaps.size() && index < shown; ++index) {
        const Recording::FrameGap& gap = gaps[index];
        text += (index == 0 ? "" : ", ") + Text::decimal(gap.first) +
                (gap.last == gap.first ? "" : "-" + Text::decimal(gap.last));
    }
    if (gaps.size() > shown) {
        text += " and " + Text::decimal(gaps.size() - shown) + " more";
    }
    return text;
}

/// The file's size in bytes, 0 when it cannot be read.
std::uint64_t fileBytes(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest uintmax_t, which would otherwise end up in the
    // summary as the size.
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// Builds the account in two forms, one line of text and a list of named values, and hands both to
// printSummary. A figure added to one usually belongs in the other as well.
void printAccount(const RecordOptions& options, const Recording::RecordAccount& account,
                  const RecordEnd& end) {
    const std::chrono::duration<double> elapsed = end.end - end.start;
    // Both callers get here after finish(), so this is the size of the finished file. The rates
    // are based on it too, so with compression they tell what reached the file rather than how
    // many pixels came in.
    const std::uint64_t bytes = fileBytes(options.output);
    // The last argument of rateText holds the figures for the rates. The receive command leaves
    // its first image out of them; here they are the same as the totals.
    const std::string line =
        "ostrel record: " + Text::printable(options.output) + ": acquired " +
        Text::decimal(account.acquired) + ", written " + Text::decimal(account.written) +
        ", dropped " + Text::decimal(account.dropped) + ", not written " +
        Text::decimal(account.notWritten) + "; gaps " + gapsText(account.gaps) + " (" +
        Text::decimal(account.missing()) + " frames missing); write failures " +
        Text::decimal(account.writeFailures) + "; at most " +
        Text::decimal(account.largestQueueDepth) + " queued; " +
        rateText(account.written, bytes, elapsed, {account.written, bytes, elapsed}) +
        (end.received ? "; bad messages " + Text::decimal(end.received->badMessages) +
                            consumerLossText(*end.received, options.policy)
                      : "");
    // All gaps go in here as pairs of first and last frame, without the limit of ten that the text
    // has; a single lost frame 10 becomes the pair 10, 10.
    std::vector<std::array<std::uint64_t, 2>> gaps;
    for (const Recording::FrameGap& gap : account.gaps) {
        gaps.push_back({gap.first, gap.last});
    }
    const double seconds = elapsed.count();
    std::vector<SummaryNumber> numbers{
        {"file", options.output},
        {"acquired", account.acquired},
        {"written", account.written},
        {"dropped", account.dropped},
        {"not_written", account.notWritten},
        {"gaps", gaps},
        {"frames_missing", account.missing()},
        {"write_failures", account.writeFailures},
        {"largest_queue_depth", account.largestQueueDepth},
        {"bytes", bytes},
        {"seconds", elapsed},
        {"images_per_second", seconds > 0 ? static_cast<double>(account.written) / seconds : 0.0,
         1}};
    // Only runEndpoint sets received, so a camera recording has neither these three values nor the
    // matching part of the line.
    if (end.received) {
        numbers.emplace_back("bad_messages", end.received->badMessages);
        numbers.emplace_back("skipped", end.received->skipped);
        numbers.emplace_back("dropped_by_sender", end.received->dropped);
    }
    printSummary(options.json, line, numbers);
}

/// Prints the summary; an image not written, for whatever reason, makes the exit code 1 with one
/// error line (the recorder's error first, a full disk for one); Ctrl-C before the end makes it
/// 130 when nothing was lost.
void reportAccount(const RecordOptions& options, const Recording::RecordAccount& account,
                   const RecordEnd& end) {
    printAccount(options, account, end);
    // Write failures are not part of this sum and are looked at separately below. With 50
    // acquired, 3 dropped and 2 not written, the text begins "5 of 50 images were not written (3
    // dropped by the full queue, 2 still queued when writing stopped".
    const std::uint64_t lost = account.dropped + account.notWritten;
    std::string lostText;
    if (lost > 0) {
        lostText = Text::decimal(lost) + " of " + Text::decimal(account.acquired) +
                   " images were not written (" + Text::decimal(account.dropped) +
                   " dropped by the full queue, " + Text::decimal(account.notWritten) +
                   " still queued when writing stopped" +
                   (end.aborted ? ", by the second Ctrl-C)" : ")");
    }
    // The recorder's own error comes first because it tells the cause; the loss is appended to it,
    // so that there is still just one line.
    if (!account.error.empty()) {
        printError(account.error + (lostText.empty() ? "" : "; " + lostText));
        markFailure();
    } else if (lost > 0 || account.writeFailures > 0) {
        // The loss text is empty here only when writes failed although no image was counted as
        // dropped or not written.
        printError(lostText.empty() ? Text::decimal(account.writeFailures) + " writes failed"
                                    : lostText);
        markFailure();
    }
    // Independent of the branches above, so an interrupted recording that also lost images calls
    // both markFailure and markInterrupted.
    if (end.interrupted) {
        markInterrupted();
    }
}

/// Runs the camera's session into the recorder from \p end.start until -n, -d, Ctrl-C or the end
/// of its stream, noting the end in \p end. \throws what the run throws.
void recordCamera(const RecordOptions& options, Host::CameraSession& session,
                  Recording::Recorder& recorder, RecordEnd& end) {
    Recording::RecordSink sink(recorder, session.plugin()->keeper());
    Host::RunLimits limits;
    limits.count = options.count;
    // Counted from end.start, which the caller takes just before this call, so that opening the
    // camera and creating the recorder do not use up the duration.
    limits.deadline = deadlineOf(options, end.start);
    // Every queued image is written: a century, which the clock's nanoseconds still hold.
    limits.finishWithin = std::chrono::hours(24 * 365 * 100);
    const Host::ImageAccount account = session.run(sink, limits);
    // Not reached when run throws; the caller's catch block then notes the end.
    end.end = Clock::now();
    end.interrupted = account.ended == Host::RunEnd::Stop && limited(options);
    if (account.ended == Host::RunEnd::EndOfStream) {
        // A stream that ends early is a failure only when it leaves a given count unfilled: with
        // -n 50 and 20 images acquired, the error line ends in "(after 20 of 50 images)". Without
        // -n, even before the end of --duration, it is just a note.
        if (options.count > 0 && account.acquired < options.count) {
            printError(account.endMessage + " (after " + Text::decimal(account.acquired) + " of " +
                       Text::decimal(options.count) + " images)");
            markFailure();
        } else {
            printNote("the camera's stream ended: " + account.endMessage);
        }
    }
}

// Records a camera. The settings are read and the output path is checked before the plug-in is
// loaded, so a mistake in either is reported without touching a device.
void runCamera(const RecordOptions& options) {
    const std::vector<SDK::CameraParameter> parameters = settingsOf(options.settings);
    refuseExisting(options);
    const std::unique_ptr<Host::CameraSession> session =
        openSession(loadPlugin(options.plugin), options.camera, parameters, options.timeout);
    // openSession can return null instead of throwing; the command then ends before a recorder is
    // created and without an account.
    if (!session) {
        return;
    }
    Recording::RecordingInfo info;
    info.plugin = session->plugin()->name();
    info.pluginVersion = session->plugin()->version();
    info.camera = options.camera;
    // Read once before the run starts, so the file holds the configuration with which the
    // recording began.
    info.configuration = sessionConfiguration(*session, options.camera);
    Recording::Recorder recorder(options.output, info, recorderOptionsOf(options));
    RecordStop stop{session.get(), nullptr, &recorder};
    // Declared after the session, the recorder and stop, so that it is destroyed before them: its
    // callbacks reach all three through plain pointers. Keep this order.
    const StopOnSignal stopOnSignal(&interruptRecording, &stop, &abortRecording);
    std::exception_ptr failure;
    RecordEnd end;
    end.start = Clock::now();
    try {
        recordCamera(options, *session, recorder, end);
    } catch (...) {
        // Held back rather than passed on, so that the images taken before the failure are still
        // finished and accounted for. recordCamera notes the end only after a run that returned,
        // hence the time taken here.
        failure = std::current_exception();
        end.end = Clock::now();
    }
    const Recording::RecordAccount account = recorder.finish();
    // Asked only after finish() has returned, because the second Ctrl-C may come while the queue
    // is still being written.
    end.aborted = StopOnSignal::abortRequested();
    reportAccount(options, account, end);
    // Thrown again last, so the failure of the source is still passed on after the account has
    // been printed.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

/// Receives and records from \p end.start until -n, -d or Ctrl-C, or until the recorder stops
/// taking frames, noting the end in \p end. \throws what receiving throws.
void recordStream(const RecordOptions& options, Transport::Receiver& receiver,
                  Recording::Recorder& recorder, RecordEnd& end) {
    // The first message cancels the hint, even a bad one, since it shows that a sender is there.
    LateHint hint(s_hintDelay, silenceHint("record", options.sub, options.endpoint));
    const Clock::time_point deadline = deadlineOf(options, end.start);
    bool writing = true;
    // The count is compared with the images received, not those written, so an image that a full
    // queue drops still uses up one of -n.
    while (writing && !StopOnSignal::stopRequested() &&
           (options.count == 0 || receiver.stats().images < options.count)) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            break;
        }
        // Waits at most a second at a time, so the conditions above are checked again even when
        // nothing arrives. Rounding up matters near the deadline: 0.4 ms left becomes 1 ms, where
        // rounding down would give 0 and make the loop spin.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
        std::optional<Transport::ReceivedMessage> message;
        try {
            message = receiver.receive(wait);
        } catch (const Transport::ReceiverClosed& closed) {
            // The end of the sender is a normal end of the recording: it is reported here and not
            // passed on as an exception.
            hint.cancel();
            reportSenderEnded(closed, receiver.stats().images, options.count);
            break;
        }
        // Nothing came within the wait; the loop condition decides whether to go on.
        if (!message) {
            continue;
        }
        hint.cancel();
        if (!message->check.ok()) {
            // Bad messages show up in the summary through the receiver's statistics, but neither
            // this loop nor reportAccount calls markFailure for them.
            printError("bad message skipped: " + message->check.error);
            continue;
        }
        if (message->missing > 0) {
            reportLostFrames("record", *message);
        }
        // The message is moved away here, so whatever reads it, such as the report of lost frames
        // above, has to come first. When push returns false the recorder takes no more frames, and
        // the loop ends.
        writing = recorder.push(Recording::frameOf(std::move(*message)));
    }
    end.end = Clock::now();
    // A Ctrl-C that comes once the goal is met is no interruption: with -n 20 and 20 images
    // received, reached is true and interrupted stays false.
    const bool reached =
        (options.count > 0 && receiver.stats().images >= options.count) || end.end >= deadline;
    end.interrupted = limited(options) && !reached && StopOnSignal::stopRequested();
}

// Sets just the endpoint, pattern and policy; the other fields keep the defaults of
// ReceiverOptions, whereas the receive command has options for some of them.
Transport::ReceiverOptions receiverOptionsOf(const RecordOptions& options) {
    Transport::ReceiverOptions receiverOptions;
    receiverOptions.endpoint = options.endpoint;
    receiverOptions.pattern =
        options.sub ? Transport::ReceiverPattern::Sub : Transport::ReceiverPattern::Pull;
    receiverOptions.policy = options.policy;
    return receiverOptions;
}

// Records a stream, in the same order of steps as runCamera: the options and the output path are
// checked before the receiver is opened.
void runEndpoint(const RecordOptions& options) {
    refuseZeroMqOptions({options.endpoint}, {{"--sub", options.sub}});
    refuseExisting(options);
    // Declared before the receiver so that it is destroyed after it: ending a ZeroMQ context waits
    // until its sockets are closed.
    zmq::context_t context(1);
    const std::unique_ptr<Transport::Receiver> opened =
        Transport::openReceiver(context, receiverOptionsOf(options));
    Transport::Receiver& receiver = *opened;
    // Goes to standard error, which keeps standard output free for the summary that a script may
    // parse.
    std::cerr << "ostrel record: connected to " << receiver.endpoint() << " ("
              << receptionText(options.endpoint, options.sub, options.policy) << ")" << std::endl;
    Recording::RecordingInfo info;
    // Takes the endpoint as the receiver reports it, not the text of the option. The plug-in,
    // camera and configuration fields are left as they are, since this side of a stream opens no
    // camera.
    info.endpoint = receiver.endpoint();
    Recording::Recorder recorder(options.output, info, recorderOptionsOf(options));
    RecordStop stop{nullptr, &receiver, &recorder};
    // As in runCamera, declared last so that it is destroyed before the objects its callbacks
    // point to.
    const StopOnSignal stopOnSignal(&interruptRecording, &stop, &abortRecording);
    std::exception_ptr failure;
    RecordEnd end;
    end.start = Clock::now();
    try {
        recordStream(options, receiver, recorder, end);
    } catch (...) {
        failure = std::current_exception();
        end.end = Clock::now();
    }
    const Recording::RecordAccount account = recorder.finish();
    end.aborted = StopOnSignal::abortRequested();
    // Taken after a failure too, so the account includes the receiver's counts up to that point.
    end.received = receiver.stats();
    reportAccount(options, account, end);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void runRecord(const RecordOptions& options) {
    // The two sides are equal when no source is complete or when both are given. PLUGIN without
    // CAMERA and without --endpoint makes both true; --endpoint together with PLUGIN and CAMERA
    // makes both false. The message is then chosen by whether an endpoint was given.
    if (options.endpoint.empty() == (options.plugin.empty() || options.camera.empty())) {
        throw UsageError(options.endpoint.empty()
                             ? "record takes PLUGIN CAMERA, or --endpoint"
                             : "record takes PLUGIN CAMERA or --endpoint, not both");
    }
    if (options.endpoint.empty()) {
        runCamera(options);
    } else {
        runEndpoint(options);
    }
}

} // namespace

void addRecordCommand(CLI::App& app) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* command = app.add_subcommand(
        "record",
        "Record the images of a camera, or what 'ostrel stream' sends (--endpoint), into one "
        "HDF5 file that h5py reads. Stops after -n images or --duration seconds, whichever comes "
        "first, or on Ctrl-C; then every queued image is written and the file closed (a second "
        "Ctrl-C stops writing at once). Prints an account of every image; one not written makes "
        "the exit code 1");
    // Neither PLUGIN nor CAMERA is marked as required, because --endpoint can take their place;
    // the parser accepts the line and runRecord checks the combination.
    command->add_option("PLUGIN", options->plugin, "Plug-in name or file");
    command->add_option("CAMERA", options->camera, "Camera id");
    addEndpointOption(*command, options->endpoint,
                      "Record the stream of this ZeroMQ endpoint (the sender binds it), or of a "
                      "shared-memory sender's shm://PATH, instead of a camera");
    // Like --sub below, this matters for a stream only: runCamera reads neither.
    addPolicyOption(*command, options->policy,
                    "With --endpoint: lossless, every image the sender sends; latest, only the "
                    "newest whenever the recorder takes one, the others counted as skipped");
    command->add_flag("--sub", options->sub,
                      "With --endpoint, subscribe to a PUB sender ('stream --pub')");
    command->add_option("-o,--output", options->output, "The HDF5 file to write")->required();
    addNumberOption(*command, "-n,--count", options->count, Number::ImageLimit,
                    "Number of images to record (0: no limit)");
    addNumberOption(*command, "-d,--duration", options->duration, Number::Seconds,
                    "Seconds to record (0: no limit)");
    // The settings and the timeout apply to a camera; runEndpoint does not read them.
    addSettingsOptions(*command, options->settings, "-s,--set");
    addTimeoutOption(*command, options->timeout);
    // The words accepted here are compared as text in recorderOptionsOf. A new one must be added
    // there as well, or it would silently mean Block.
    command
        ->add_option("--on-full", options->onFull,
                     "What a full queue does to a new image: block (wait for the writer) or "
                     "drop (drop and count it)")
        ->check(CLI::IsMember({"block", "drop"}))
        ->capture_default_str();
    addNumberOption(*command, "--queue", options->queue, Number::QueueLength,
                    "Images queued for the writer, at most");
    addNumberOption(*command, "--queue-mib", options->queueMib, Number::Mebibytes,
                    "MiB of pixels queued for the writer, at most (an image always fits into an "
                    "empty queue); 0: no limit");
    addNumberOption(*command, "--flush", options->flush, Number::Seconds,
                    "Longest time in seconds between two flushes of the file (what a reader "
                    "following it sees, and what a killed recording keeps)");
    // As with --on-full, a new word also needs its case in recorderOptionsOf, or the file would be
    // written uncompressed.
    command
        ->add_option("--compress", options->compress,
                     "Compression of the pixels: none or lz4 (HDF5 filter 32004)")
        ->check(CLI::IsMember({"none", "lz4"}))
        ->capture_default_str();
    command->add_flag("-f,--force", options->force, "Replace the file when it exists");
    command->add_flag("--json", options->json,
                      "Print the account as one JSON object on standard output (file, acquired, "
                      "written, dropped, not_written, gaps, frames_missing, write_failures, "
                      "largest_queue_depth, bytes, seconds, images_per_second; with --endpoint "
                      "also bad_messages, skipped and dropped_by_sender, as for receive); the "
                      "summary line goes to standard error");
    // The exit codes described here follow from reportAccount and recordCamera; a change to when
    // they call markFailure or markInterrupted belongs in this text too.
    setHelpSections(
        *command,
        {{{0, "Every image acquired was written and the file closed."},
          {1, "The file exists (without --force), the plug-in, the camera or the stream failed, "
              "or an image was not written: dropped (--on-full drop), still queued at a second "
              "Ctrl-C, or a write failed (a full disk; the file keeps the images written)."},
          {130, "Ctrl-C stopped the recording before -n images or the end of --duration; every "
                "image acquired was written."}},
         Reads::Isolated,
         {{"Record 50 images of the simulated camera sim-0 into run.h5:",
           {"ostrel record simcam sim-0 -n 50 -o run.h5"}},
          {"Record for two seconds, compressed, dropping images when the writer falls behind:",
           {"ostrel record simcam sim-1 -d 2 -o fast.h5 --compress lz4 --on-full drop"}},
          {"Record 20 images of a stream started beside it:",
           {"ostrel stream simcam sim-1 -e ipc://recorded.sock -n 20 &",
            "ostrel record -e ipc://recorded.sock -n 20 -o streamed.h5", "wait"}}}});
    // Holds its own share of the options, which keeps them alive until the parser has filled them
    // and runs this.
    command->callback([options] { runRecord(*options); });
}

} // namespace Ostrel::Tool
