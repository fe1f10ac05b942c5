// ostrel receive: receive images sent by `ostrel stream` (or any sender of the same wire format),
// check every message and count lost frames; optionally save each image as `grab` does.
//
// The receiver connects to the endpoint and the sender binds it (use --bind for the other way
// round). A malformed message is reported with one line on standard error and skipped. Prints a
// statistics line on a terminal while it runs and a summary on standard output at the end.

#include "Commands.h"
#include "Common.h"
#include "Output.h"
#include "Streaming.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Transport/ImageReceiver.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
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
    bool bind = false;
    bool sub = false;
    bool strict = false;
    int highWaterMark = 4;
};

void interruptReceiver(void* receiver) noexcept {
    static_cast<Transport::ImageReceiver*>(receiver)->interrupt();
}

std::string safeName(const std::string& text) {
    std::string name;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        name += keep ? c : '_';
    }
    return name;
}

/// The camera id inside the parts' sources ("<camera id>_<label>"): what all of them share up to
/// an underscore, or for a single part what comes before its last underscore.
std::string cameraOf(const std::vector<Transport::PartInfo>& parts) {
    std::string common = parts.front().source;
    for (const Transport::PartInfo& part : parts) {
        const auto mismatch =
            std::mismatch(common.begin(), common.end(), part.source.begin(), part.source.end());
        common.erase(mismatch.first, common.end());
    }
    if (parts.size() > 1 && common.size() < parts.front().source.size()) {
        // The shared part may end inside a label ("depth" and "depth2"): back up to a "_".
        const auto cut = common.rfind('_');
        return cut == std::string::npos ? std::string() : common.substr(0, cut);
    }
    const auto cut = common.rfind('_');
    return cut == std::string::npos ? common : common.substr(0, cut);
}

/// Writes the parts as "<camera>-<seq>-<index>-<label>.png" (".raw" for formats without a PNG
/// form) and frame 0 as "<camera>-<seq>.json", like `ostrel grab`.
void saveMessage(const Transport::ReceivedMessage& message, const std::filesystem::path& folder,
                 std::uint64_t index) {
    const std::vector<Transport::PartInfo>& parts = message.check.parts;
    const auto frames = message.views();
    std::string base;
    std::string camera;
    if (parts.empty()) {
        base = "image-" + decimal(index);
    } else {
        camera = cameraOf(parts);
        std::string number = decimal(parts.front().sequence);
        number.insert(0, number.size() < 6 ? 6 - number.size() : 0, '0');
        base = safeName(camera.empty() ? parts.front().source : camera) + "-" + number;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Transport::PartInfo& part = parts[i];
        const std::string label = !camera.empty() && part.source.size() > camera.size()
                                      ? part.source.substr(camera.size() + 1)
                                      : std::string();
        std::filesystem::path file = folder / partFileName(base, static_cast<int>(i), label);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frames[i + 1].data());
        if (isPngFormat(part.format)) {
            writePng(file, bytes, part.size, part.width, part.height, part.format);
        } else {
            file.replace_extension(".raw");
            writeTextFile(file, std::string(frames[i + 1]));
        }
    }
    writeTextFile(folder / (base + ".json"), std::string(frames.front()));
}

std::chrono::milliseconds secondsToWait(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

void runReceive(const ReceiveOptions& options) {
    if (!options.save.empty()) {
        prepareFolder(options.save);
    }
    Transport::ReceiverOptions receiverOptions;
    receiverOptions.endpoint = options.endpoint;
    receiverOptions.bind = options.bind;
    receiverOptions.pattern =
        options.sub ? Transport::ReceiverPattern::Sub : Transport::ReceiverPattern::Pull;
    receiverOptions.highWaterMark = options.highWaterMark;
    zmq::context_t context(1);
    Transport::ImageReceiver receiver(context, receiverOptions);
    std::cerr << "ostrel receive: listening on " << receiver.endpoint() << " ("
              << (options.sub ? "SUB" : "PULL") << ", " << (options.bind ? "bound" : "connected")
              << ")" << std::endl;

    StopOnSignal stopOnSignal(&interruptReceiver, &receiver);
    StatusLine status;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        options.duration > 0 ? start + secondsToWait(options.duration) : Clock::time_point::max();
    const Clock::duration idleLimit = secondsToWait(options.timeout);
    Clock::time_point lastActivity = start;
    Clock::time_point firstArrival{};
    Clock::time_point lastArrival{};
    std::uint64_t firstBytes = 0;
    bool idle = false;

    while (!StopOnSignal::stopRequested() &&
           (options.count == 0 || receiver.stats().images < options.count)) {
        const Clock::time_point now = Clock::now();
        Clock::time_point until = deadline;
        if (options.timeout > 0) {
            until = std::min(until, lastActivity + idleLimit);
        }
        if (now >= until) {
            idle = options.timeout > 0 && now >= lastActivity + idleLimit;
            break;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(until - now, std::chrono::seconds(1)));
        std::optional<Transport::ReceivedMessage> message = receiver.receive(wait);
        if (!message) {
            continue;
        }
        lastActivity = Clock::now();
        if (!message->check.ok()) {
            status.clear();
            printError("bad message skipped: " + message->check.error);
            continue;
        }
        const Transport::ReceiverStats& stats = receiver.stats();
        if (stats.images == 1) {
            firstArrival = lastActivity;
            firstBytes = stats.bytes;
        }
        lastArrival = lastActivity;
        if (message->missing > 0) {
            status.clear();
            const Transport::PartInfo& lead = message->check.parts.front();
            std::cerr << "ostrel receive: " << lead.source << ": " << message->missing
                      << (message->missing == 1 ? " frame" : " frames") << " lost before frame "
                      << lead.sequence << std::endl;
        }
        if (!options.save.empty()) {
            saveMessage(*message, options.save, stats.images);
        }
        if (status.enabled()) {
            const std::chrono::duration<double> span = lastArrival - firstArrival;
            const double rate =
                span.count() > 0 ? static_cast<double>(stats.images - 1) / span.count() : 0.0;
            status.show("receiving: " + decimal(stats.images) + " images, " + fixed(rate, 1) +
                        " images/s, gaps " + decimal(stats.missing) + ", bad messages " +
                        decimal(stats.badMessages));
        }
    }
    status.clear();

    const Transport::ReceiverStats& stats = receiver.stats();
    const std::uint64_t later = stats.images > 0 ? stats.images - 1 : 0;
    std::cout << "ostrel receive: "
              << rateText(stats.images, stats.bytes, lastArrival - firstArrival, later,
                          stats.bytes - firstBytes)
              << "; gaps " << decimal(stats.missing) << " (frames lost); bad messages "
              << decimal(stats.badMessages) << std::endl;

    if (idle && options.count > 0 && stats.images < options.count) {
        printError("received " + decimal(stats.images) + " of " + decimal(options.count) +
                   " images: nothing arrived for " + fixed(options.timeout, 1) + " s");
        markFailure();
    }
    if (options.strict && (stats.missing > 0 || stats.badMessages > 0)) {
        printError(decimal(stats.badMessages) + " bad messages and " + decimal(stats.missing) +
                   " lost frames (--strict)");
        markFailure();
    }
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
    command->add_option("-e,--endpoint", options->endpoint, "ZeroMQ endpoint")
        ->capture_default_str();
    command->add_option("-n,--count", options->count, "Number of images to receive (0: no limit)")
        ->capture_default_str();
    command->add_option("-d,--duration", options->duration, "Seconds to receive (0: no limit)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command
        ->add_option("-t,--timeout", options->timeout,
                     "Give up after this many seconds without a message (0: never); with -n, "
                     "ending this way is a failure")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command->add_option("--save", options->save,
                        "Folder to write every image into, as PNG per part and JSON (created if "
                        "missing)");
    command->add_flag("--sub", options->sub, "Subscribe to a PUB sender ('stream --pub')");
    command
        ->add_option("--hwm", options->highWaterMark,
                     "Receive queue length in images (high-water mark)")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    command->add_flag("--bind", options->bind, "Bind the endpoint instead of connecting to it");
    command->add_flag("--strict", options->strict,
                      "Exit with status 1 when any message was bad or any frame was lost");
    command->callback([options] { runReceive(*options); });
}

} // namespace Ostrel::Tool
