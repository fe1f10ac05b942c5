// `ostrel stream` and `ostrel receive` (and the Python receiver) as separate processes over TCP on
// the loopback interface. Every process is bounded by a timeout and killed when it overruns.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"
#include "TestImages.h"

#include <Ostrel/Transport/ImageReceiver.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zmq.hpp>

#ifndef OSTREL_TOOL
#error "OSTREL_TOOL must name the ostrel executable"
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using childprocess::numberAfter;
using childprocess::Process;
using childprocess::readFile;

class ToolTest : public testing::Test {
protected:
    /// Starts `ostrel stream` on a free loopback port; returns the endpoint it bound.
    std::string startStream(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {OSTREL_TOOL, "stream", "simcam", "sim-0", "--endpoint",
                          "tcp://127.0.0.1:*", "-s", "width=160", "-s", "height=120", "-s",
                          "parts=4", "-s", "frame_rate=200"});
        m_stream.emplace(arguments, m_folder, "stream");
        return m_stream->awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 10s);
    }

    testsupport::TestFolder m_scratch{"ostrel-stream-test"}; // goes after what ran in it
    const fs::path m_folder = m_scratch.path();
    std::optional<Process> m_stream;
};

/// A foreign PUSH sender bound on a free loopback port, giving up on a send after 10 s and
/// keeping unsent messages for \p lingerMs when it closes.
zmq::socket_t boundSender(zmq::context_t& context, int lingerMs) {
    zmq::socket_t sender(context, zmq::socket_type::push);
    sender.set(zmq::sockopt::linger, lingerMs);
    sender.set(zmq::sockopt::sndtimeo, 10000);
    sender.bind("tcp://127.0.0.1:*");
    return sender;
}

struct ReceiverCase {
    const char* name;
    bool python;
};

std::ostream& operator<<(std::ostream& out, const ReceiverCase& c) {
    return out << c.name;
}

class Receivers : public ToolTest, public testing::WithParamInterface<ReceiverCase> {};

// Blocking mode is lossless: N four-part images arrive with correct sizes and CRC-32s and no
// frame lost, in the C++ receiver and in the Python one.
TEST_P(Receivers, GetEveryImageIntactInBlockingMode) {
    constexpr int kImages = 12;
    const std::string endpoint = startStream({"-n", std::to_string(kImages)});
    ASSERT_FALSE(endpoint.empty());
    std::vector<std::string> receiver;
    const fs::path saved = m_folder / "saved";
    if (GetParam().python) {
#ifdef OSTREL_PYTHON
        receiver = {OSTREL_PYTHON, OSTREL_PYTHON_RECEIVER,  "--endpoint", endpoint,
                    "-n",          std::to_string(kImages), "--timeout",  "10"};
#else
        GTEST_SKIP() << "no python3 with the zmq module (python3-zmq) was found at configure time";
#endif
    } else {
        receiver = {
            OSTREL_TOOL, "receive", "--endpoint", endpoint, "-n",          std::to_string(kImages),
            "--timeout", "10",      "--strict",   "--save", saved.string()};
    }
    Process receive(receiver, m_folder, "receive");
    EXPECT_EQ(receive.wait(30s), 0) << receive.err();
    EXPECT_EQ(m_stream->wait(15s), 0) << m_stream->err();

    const std::string summary = receive.out();
    EXPECT_EQ(numberAfter(summary, ": ([0-9]+) images"), static_cast<std::uint64_t>(kImages));
    EXPECT_EQ(numberAfter(summary, "gaps ([0-9]+)"), 0u);
    EXPECT_EQ(numberAfter(summary, "bad messages ([0-9]+)"), 0u);
    EXPECT_EQ(numberAfter(m_stream->out(), "sent ([0-9]+) images"),
              static_cast<std::uint64_t>(kImages));
    EXPECT_EQ(numberAfter(m_stream->out(), "dropped ([0-9]+)"), 0u);

    if (!GetParam().python) {
        // The CRC-32 check ran: every part of every saved image carries one.
        int images = 0;
        for (const auto& entry : fs::directory_iterator(saved)) {
            if (entry.path().extension() != ".json") {
                continue;
            }
            ++images;
            const auto document = nlohmann::json::parse(readFile(entry.path()));
            ASSERT_EQ(document.at("count"), 4);
            for (const auto& detail : document.at("detail")) {
                EXPECT_TRUE(nlohmann::json::parse(detail.at("metadata").get<std::string>())
                                .contains("crc32"));
            }
        }
        EXPECT_EQ(images, kImages);
        EXPECT_EQ(std::distance(fs::directory_iterator(saved), fs::directory_iterator()),
                  kImages * 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Receivers,
                         testing::Values(ReceiverCase{"OstrelReceive", false},
                                         ReceiverCase{"Python", true}),
                         [](const testing::TestParamInfo<ReceiverCase>& info) {
                             return std::string(info.param.name);
                         });

struct StallCase {
    const char* name;
    bool drop;    // stream --drop
    bool resume;  // the receiver reads again after its pause (otherwise it never does)
    int exitCode; // the stream's: images still queued at the end fail a blocking stream
};

std::ostream& operator<<(std::ostream& out, const StallCase& c) {
    return out << c.name;
}

class StalledReceiver : public ToolTest, public testing::WithParamInterface<StallCase> {};

// A receiver stops reading mid-stream (after its first image), so its small buffers and then the
// sender's queue fill up. With --drop the sender keeps acquiring, counts what it cannot send and
// holds no more images than its queue; in blocking mode it waits; either way it ends cleanly on
// its duration. A receiver that reads again sees the dropped images as lost frames, and loses
// none in blocking mode. A receiver that never reads again leaves images queued at the end: the
// summary counts them as not delivered, which fails a blocking stream.
TEST_P(StalledReceiver, SenderEndsOnItsDurationWithBoundedMemory) {
    constexpr int kQueue = 2;
    std::vector<std::string> arguments{"--duration",           "2.5",      "--hwm",
                                       std::to_string(kQueue), "--linger", "500"};
    if (GetParam().drop) {
        arguments.emplace_back("--drop");
    }
    const std::string endpoint = startStream(arguments);
    ASSERT_FALSE(endpoint.empty());
    const auto start = Clock::now();

    zmq::context_t context;
    Ostrel::Transport::ReceiverOptions options;
    options.endpoint = endpoint;
    options.highWaterMark = 1;
    options.socketBufferBytes = 64 * 1024;
    Ostrel::Transport::ImageReceiver receiver(context, options);
    auto first = receiver.receive(20s);
    ASSERT_TRUE(first && first->check.ok());
    std::this_thread::sleep_for(1s); // stopped: 1 s of images is far more than the buffers hold
    if (GetParam().resume) {
        while (receiver.receive(1500ms)) {
        }
    }
    EXPECT_EQ(m_stream->wait(15s), GetParam().exitCode) << m_stream->err();
    EXPECT_LT(Clock::now() - start, 8s);

    const std::string sent = m_stream->out();
    const std::uint64_t dropped = numberAfter(sent, "dropped ([0-9]+)");
    const std::uint64_t delivered = numberAfter(sent, "delivered ([0-9]+)");
    if (GetParam().resume) {
        EXPECT_EQ(delivered, numberAfter(sent, "sent ([0-9]+) images")) << sent;
    } else {
        EXPECT_GT(numberAfter(sent, "delivered [0-9]+, ([0-9]+) not"), 0u) << sent;
    }
    EXPECT_LE(numberAfter(sent, "at most ([0-9]+) image"), static_cast<std::uint64_t>(kQueue + 2));
    if (GetParam().drop) {
        EXPECT_GT(dropped, 0u) << sent;
    } else {
        EXPECT_EQ(dropped, 0u) << sent;
    }
    if (GetParam().resume) {
        const auto& stats = receiver.stats();
        EXPECT_EQ(stats.badMessages, 0u);
        if (GetParam().drop) {
            EXPECT_GT(stats.missing, 0u) << sent;
            EXPECT_LE(stats.missing, dropped) << sent;
        } else {
            EXPECT_EQ(stats.missing, 0u) << sent;
            EXPECT_EQ(stats.images, numberAfter(sent, "sent ([0-9]+) images")) << sent;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StalledReceiver,
                         testing::Values(StallCase{"DropAndResume", true, true, 0},
                                         StallCase{"DropForGood", true, false, 0},
                                         StallCase{"BlockAndResume", false, true, 0},
                                         StallCase{"BlockForGood", false, false, 1}),
                         [](const testing::TestParamInfo<StallCase>& info) {
                             return std::string(info.param.name);
                         });

// A foreign sender's malformed messages are reported with one line each and skipped; the good
// ones around them are counted.
TEST_F(ToolTest, ReceiveReportsAndSkipsMalformedMessages) {
    zmq::context_t context;
    zmq::socket_t sender = boundSender(context, 0);
    Process receive({OSTREL_TOOL, "receive", "--endpoint", sender.get(zmq::sockopt::last_endpoint),
                     "-n", "2", "--timeout", "10"},
                    m_folder, "receive");

    std::vector<std::string> truncated = transport_test::framesOf(*transport_test::makeImage(2));
    truncated.pop_back();
    const std::vector<std::vector<std::string>> messages{
        {"{not json"},
        transport_test::framesOf(*transport_test::makeImage(1)),
        truncated,
        transport_test::framesOf(*transport_test::makeImage(3))};
    for (const auto& frames : messages) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(sender.send(zmq::buffer(frames[i]), i + 1 < frames.size()
                                                                ? zmq::send_flags::sndmore
                                                                : zmq::send_flags::none));
        }
    }
    EXPECT_EQ(receive.wait(15s), 0) << receive.err();
    const std::string errors = receive.err();
    EXPECT_NE(errors.find("ostrel: error: bad message skipped: frame 0 is not JSON text"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("ostrel: error: bad message skipped: wrong frame count"),
              std::string::npos)
        << errors;
    EXPECT_EQ(numberAfter(receive.out(), ": ([0-9]+) images"), 2u);
    EXPECT_EQ(numberAfter(receive.out(), "bad messages ([0-9]+)"), 2u);
    EXPECT_EQ(numberAfter(receive.out(), "gaps ([0-9]+)"), 1u); // image 2 never arrived intact
}

// A receiver that stops taking images: the blocking stream waits for room until its duration
// ends, then waits the linger time for the images still queued, says how many it could not
// deliver and fails. What it reports as delivered is exactly what reaches the receiver (which
// reads again once the stream is gone).
TEST_F(ToolTest, BlockingStreamReportsTheImagesItCouldNotDeliver) {
    const std::string endpoint =
        startStream({"--duration", "2.5", "--hwm", "2", "--linger", "300"});
    ASSERT_FALSE(endpoint.empty());

    zmq::context_t context;
    Ostrel::Transport::ReceiverOptions options;
    options.endpoint = endpoint;
    options.highWaterMark = 1;
    options.socketBufferBytes = 64 * 1024;
    Ostrel::Transport::ImageReceiver receiver(context, options);
    std::uint64_t received = 0;
    for (; received < 2 && receiver.receive(10s); ++received) {
        // Two images, then none while the stream runs: its queue fills up.
    }
    EXPECT_EQ(m_stream->wait(15s), 1) << m_stream->err();
    while (receiver.receive(1500ms)) {
        ++received;
    }
    const std::string summary = m_stream->out();
    const std::uint64_t sent = numberAfter(summary, "sent ([0-9]+) images");
    const std::uint64_t lost = numberAfter(summary, "delivered [0-9]+, ([0-9]+) not");
    EXPECT_GT(lost, 0u) << summary;
    // The image ZeroMQ was writing when the receiver stalled may have reached the operating
    // system whole and still count as not delivered (ImageSender::drain): the account may be
    // one image on the side of loss, never on the side of delivery.
    const std::uint64_t delivered = numberAfter(summary, "delivered ([0-9]+)");
    EXPECT_TRUE(received == delivered || received == delivered + 1)
        << summary << " (received " << received << ")";
    EXPECT_EQ(delivered + lost, sent) << summary;
    EXPECT_NE(m_stream->err().find("ostrel: error: " + std::to_string(lost) + " of " +
                                   std::to_string(sent) + " images sent were not delivered"),
              std::string::npos)
        << m_stream->err();
}

/// Sends \p images one after the other from a PUSH socket bound on a free loopback port, with
/// `ostrel receive` (started by \p startReceiver with the endpoint) taking them.
void sendImages(zmq::socket_t& sender,
                const std::vector<std::unique_ptr<Ostrel::SDK::Image>>& images) {
    for (const auto& image : images) {
        const std::vector<std::string> frames = transport_test::framesOf(*image);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(sender.send(zmq::buffer(frames[i]), i + 1 < frames.size()
                                                                ? zmq::send_flags::sndmore
                                                                : zmq::send_flags::none));
        }
    }
}

struct UnsavableCase {
    const char* name;
    std::int32_t width; // of its one Mono8 part
    std::int32_t height;
    std::size_t cameraLength; // of its camera id ("c" repeated), 0 for "odd"
    const char* cause;        // in the one line about the image
};

std::ostream& operator<<(std::ostream& out, const UnsavableCase& c) {
    return out << c.name;
}

class UnsavableImage : public ToolTest, public testing::WithParamInterface<UnsavableCase> {};

// An image that passes the message check but cannot be written (no PNG of that size, a file name
// longer than the file system takes) is reported in one line and counted; the receiver saves the
// images around it, ends with its summary and exit code 1.
TEST_P(UnsavableImage, IsReportedAndTheReceiverGoesOn) {
    const UnsavableCase& c = GetParam();
    zmq::context_t context;
    zmq::socket_t sender = boundSender(context, 2000);
    const fs::path saved = m_folder / "saved";
    Process receive({OSTREL_TOOL, "receive", "--endpoint", sender.get(zmq::sockopt::last_endpoint),
                     "-n", "3", "--timeout", "10", "--save", saved.string()},
                    m_folder, "receive");
    std::vector<std::unique_ptr<Ostrel::SDK::Image>> images;
    images.push_back(transport_test::makeImage(1));
    images.push_back(transport_test::makeImage(1, {{c.width, c.height, "Mono8", 1}},
                                               c.cameraLength > 0 ? std::string(c.cameraLength, 'c')
                                                                  : std::string("odd")));
    images.push_back(transport_test::makeImage(2));
    sendImages(sender, images);

    EXPECT_EQ(receive.wait(20s), 1) << receive.err();
    const std::string summary = receive.out();
    EXPECT_EQ(numberAfter(summary, ": ([0-9]+) images"), 3u) << summary;
    EXPECT_EQ(numberAfter(summary, "not saved ([0-9]+)"), 1u) << summary;
    const std::string errors = receive.err();
    EXPECT_TRUE(std::regex_search(
        errors, std::regex(std::string("ostrel: error: image 2 not saved: cannot write '[^']*': ") +
                           c.cause)))
        << errors;
    EXPECT_NE(errors.find("ostrel: error: 1 of 3 images could not be saved"), std::string::npos)
        << errors;
    // The good images whole (three parts and the metadata each), nothing of the other.
    for (const char* frame : {"000001", "000002"}) {
        EXPECT_TRUE(fs::exists(saved / ("cam-0-" + std::string(frame) + ".json"))) << frame;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(saved), fs::directory_iterator()), 8);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnsavableImage,
    testing::Values(UnsavableCase{"NoPixels", 0, 0, 0, "invalid image size 0x0"},
                    UnsavableCase{"TooWideForPng", 1000001, 1, 0, "invalid image size 1000001x1"},
                    UnsavableCase{"NameTooLong", 4, 3, 300, "File name too long"}),
    [](const testing::TestParamInfo<UnsavableCase>& info) { return std::string(info.param.name); });

// A sender's camera id with terminal control bytes is printed escaped in the receiver's lines.
TEST_F(ToolTest, ReceivePrintsPeerTextEscaped) {
    zmq::context_t context;
    zmq::socket_t sender = boundSender(context, 2000);
    Process receive({OSTREL_TOOL, "receive", "--endpoint", sender.get(zmq::sockopt::last_endpoint),
                     "-n", "2", "--timeout", "10"},
                    m_folder, "receive");
    const std::string camera = "cam\x1B[2J\x07";
    std::vector<std::unique_ptr<Ostrel::SDK::Image>> images;
    images.push_back(transport_test::makeImage(1, transport_test::threeParts(), camera));
    images.push_back(transport_test::makeImage(3, transport_test::threeParts(), camera));
    sendImages(sender, images);
    EXPECT_EQ(receive.wait(15s), 0) << receive.err();
    const std::string errors = receive.err();
    EXPECT_NE(errors.find("ostrel receive: cam\\x1B[2J\\x07_part0: 1 frame lost before frame 3"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find('\x1B'), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\x07'), std::string::npos) << errors;
}

// --max-frame reaches the receiving socket: a frame above it costs the sender its connection,
// which the receiver reports and makes again, so the next image still arrives.
TEST_F(ToolTest, ReceiveDropsASenderOfFramesAboveMaxFrame) {
    zmq::context_t context;
    zmq::socket_t sender = boundSender(context, 2000);
    Process receive({OSTREL_TOOL, "receive", "--endpoint", sender.get(zmq::sockopt::last_endpoint),
                     "-n", "1", "--timeout", "10", "--max-frame", "1500"},
                    m_folder, "receive");
    std::vector<std::unique_ptr<Ostrel::SDK::Image>> oversized;
    oversized.push_back(transport_test::makeImage(1, {{64, 32, "Mono8", 1}})); // 2048 bytes
    sendImages(sender, oversized);
    receive.awaitError(std::regex("connection was dropped[^\n]*--max-frame 1500 bytes"), 10s);
    std::vector<std::unique_ptr<Ostrel::SDK::Image>> small;
    small.push_back(transport_test::makeImage(2, {{4, 3, "Mono8", 1}}));
    sendImages(sender, small);
    EXPECT_EQ(receive.wait(15s), 0) << receive.err();
    EXPECT_EQ(numberAfter(receive.out(), ": ([0-9]+) images"), 1u) << receive.out();
    EXPECT_EQ(numberAfter(receive.out(), "dropped connections ([0-9]+)"), 1u) << receive.out();
}

struct MismatchCase {
    const char* name;
    std::vector<std::string> stream;  // options of `ostrel stream`
    std::vector<std::string> receive; // options of `ostrel receive`
    bool receiverBinds;
    const char* receiverHint;
    const char* senderHint; // "" for none
};

std::ostream& operator<<(std::ostream& out, const MismatchCase& c) {
    return out << c.name;
}

class MismatchedPatterns : public ToolTest, public testing::WithParamInterface<MismatchCase> {};

// ZeroMQ drops a connection between a PUSH and a SUB socket (or a PUB and a PULL one) without a
// word: after a few seconds of silence, each side that can tell prints one line naming the likely
// mismatch. The receiver says whether it connected or listens.
TEST_P(MismatchedPatterns, PrintOneHintLine) {
    const MismatchCase& c = GetParam();
    std::string endpoint = "tcp://127.0.0.1:*";
    std::optional<Process> receive;
    const auto startReceive = [&] {
        std::vector<std::string> arguments{OSTREL_TOOL, "receive",    "--endpoint",
                                           endpoint,    "--duration", "4.5"};
        arguments.insert(arguments.end(), c.receive.begin(), c.receive.end());
        receive.emplace(arguments, m_folder, "receive");
    };
    if (c.receiverBinds) {
        startReceive();
        endpoint = receive->awaitError(
            std::regex("listening on (tcp://127\\.0\\.0\\.1:[0-9]+) \\((PULL|SUB)\\)"), 10s);
        ASSERT_FALSE(endpoint.empty());
    }
    std::vector<std::string> streamOptions{"--endpoint", endpoint, "--duration", "4.5"};
    streamOptions.insert(streamOptions.end(), c.stream.begin(), c.stream.end());
    m_stream.emplace(
        [&] {
            std::vector<std::string> arguments{OSTREL_TOOL, "stream",   "simcam", "sim-0",
                                               "-s",        "width=64", "-s",     "height=48"};
            arguments.insert(arguments.end(), streamOptions.begin(), streamOptions.end());
            return arguments;
        }(),
        m_folder, "stream");
    if (!c.receiverBinds) {
        endpoint = m_stream->awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 10s);
        ASSERT_FALSE(endpoint.empty());
        startReceive();
        EXPECT_FALSE(
            receive->awaitError(std::regex("connected to tcp://127\\.0\\.0\\.1:[0-9]+ "), 10s)
                .empty());
    }
    EXPECT_EQ(receive->wait(20s), 0) << receive->err();
    EXPECT_EQ(m_stream->wait(20s), 0) << m_stream->err();
    const auto lines = [](const std::string& text, const std::string& part) {
        std::istringstream in(text);
        int count = 0;
        for (std::string line; std::getline(in, line);) {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(lines(receive->err(), c.receiverHint), 1) << receive->err();
    if (*c.senderHint != '\0') {
        EXPECT_EQ(lines(m_stream->err(), c.senderHint), 1) << m_stream->err();
    }
    EXPECT_EQ(numberAfter(receive->out(), ": ([0-9]+) images"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MismatchedPatterns,
    testing::Values(MismatchCase{"PushToSub",
                                 {},
                                 {"--sub"},
                                 false,
                                 "nothing received for 3 s: is the sender running? 'receive --sub' "
                                 "only hears 'stream --pub'",
                                 "no receiver has taken an image for 3 s: a PUSH stream needs a "
                                 "plain 'ostrel receive'"},
                    MismatchCase{"PubToPull",
                                 {"--pub", "--connect"},
                                 {"--bind"},
                                 true,
                                 "a 'stream --pub' sender needs 'receive --sub'",
                                 ""}),
    [](const testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* message; // in the one error line
};

std::ostream& operator<<(std::ostream& out, const ExitCase& c) {
    return out << c.name;
}

class ExitCodes : public ToolTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, FailuresEndWithOneClearLine) {
    std::vector<std::string> arguments{OSTREL_TOOL};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    Process tool(arguments, m_folder, "ostrel");
    EXPECT_EQ(tool.wait(20s), GetParam().exitCode);
    EXPECT_NE(tool.err().find(GetParam().message), std::string::npos) << tool.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodes,
    testing::Values(
        ExitCase{"StreamBadEndpoint",
                 {"stream", "simcam", "sim-0", "--endpoint", "nonsense://x", "-n", "1"},
                 1,
                 "ostrel: error: cannot bind nonsense://x: "},
        ExitCase{"ReceiveBadEndpoint",
                 {"receive", "--bind", "--endpoint", "tcp://127.0.0.1:x"},
                 1,
                 "ostrel: error: cannot bind tcp://127.0.0.1:x: "},
        ExitCase{"StreamRefusedSetting",
                 {"stream", "simcam", "sim-0", "-n", "1", "-s", "parts=9"},
                 1,
                 "ostrel: error: camera sim-0 refused parts"},
        ExitCase{
            "ReceiveTimesOutBeforeN",
            {"receive", "--bind", "--endpoint", "tcp://127.0.0.1:*", "-n", "3", "--timeout", "0.3"},
            1,
            "ostrel: error: received 0 of 3 images: nothing arrived for 0.3 s"},
        ExitCase{"ReceiveZeroQueue", {"receive", "--hwm", "0"}, 2, "ostrel: error: --hwm"},
        ExitCase{"PubStreamWithoutSubscriber",
                 {"stream", "simcam", "sim-0", "--pub", "--endpoint", "tcp://127.0.0.1:*", "-n",
                  "5", "-d", "0.5"},
                 1,
                 "ostrel: error: no receiver subscribed within the 0.5 s of --duration: nothing "
                 "was sent"},
        ExitCase{"StreamMissingCamera", {"stream", "simcam"}, 2, "ostrel: error: CAMERA"}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// --- Ctrl-C: exit code 130 when it comes before a given -n or --duration, 0 without limits ------

struct CtrlCCase {
    const char* name;
    std::vector<std::string> arguments; // after "ostrel"
    const char* ready;                  // on standard error once the command runs
    int exitCode;
    const char* summary; // on standard output
};

std::ostream& operator<<(std::ostream& out, const CtrlCCase& c) {
    return out << c.name;
}

class CtrlC : public ToolTest, public testing::WithParamInterface<CtrlCCase> {};

TEST_P(CtrlC, EndsWithTheSummaryAndItsExitCode) {
    const CtrlCCase& c = GetParam();
    std::vector<std::string> arguments{OSTREL_TOOL};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Process tool(arguments, m_folder, "ostrel");
    ASSERT_FALSE(tool.awaitError(std::regex(c.ready), 10s).empty());
    std::this_thread::sleep_for(300ms); // past the announcement, into the loop
    tool.kill(SIGINT);
    EXPECT_EQ(tool.wait(20s), c.exitCode) << tool.err();
    EXPECT_NE(tool.out().find(c.summary), std::string::npos) << tool.out() << tool.err();
}

const std::vector<std::string> kEndlessStream{
    "stream", "simcam", "sim-0", "-e", "tcp://127.0.0.1:*", "--drop", "--linger", "0"};
const std::vector<std::string> kEndlessReceive{"receive", "--bind", "-e", "tcp://127.0.0.1:*"};

std::vector<std::string> plus(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CtrlC,
    testing::Values(CtrlCCase{"StreamBeforeCount", plus(kEndlessStream, {"-n", "100000000"}),
                              " on tcp://", 130, "ostrel stream: sent "},
                    CtrlCCase{"StreamBeforeDuration", plus(kEndlessStream, {"-d", "1000"}),
                              " on tcp://", 130, "ostrel stream: sent "},
                    CtrlCCase{"StreamWithoutLimit", kEndlessStream, " on tcp://", 0,
                              "ostrel stream: sent "},
                    CtrlCCase{"ReceiveBeforeCount", plus(kEndlessReceive, {"-n", "5"}),
                              "listening on ", 130, "ostrel receive: 0 images"},
                    CtrlCCase{"ReceiveBeforeDuration", plus(kEndlessReceive, {"-d", "1000"}),
                              "listening on ", 130, "ostrel receive: 0 images"},
                    CtrlCCase{"ReceiveWithoutLimit", kEndlessReceive, "listening on ", 0,
                              "ostrel receive: 0 images"}),
    [](const testing::TestParamInfo<CtrlCCase>& info) { return std::string(info.param.name); });

// --- --json: the summaries as one JSON object on standard output --------------------------------

TEST_F(ToolTest, JsonSummariesOfStreamAndReceive) {
    Process receive({OSTREL_TOOL, "receive", "--bind", "--endpoint", "tcp://127.0.0.1:*", "-n", "3",
                     "--timeout", "10", "--json", "--save", (m_folder / "saved").string()},
                    m_folder, "receive");
    const std::string endpoint =
        receive.awaitError(std::regex("listening on (tcp://127\\.0\\.0\\.1:[0-9]+)"), 10s);
    ASSERT_FALSE(endpoint.empty());
    Process stream({OSTREL_TOOL, "stream", "simcam", "sim-0", "--connect", "--endpoint", endpoint,
                    "-n", "3", "-s", "parts=2", "--json"},
                   m_folder, "stream");
    ASSERT_EQ(stream.wait(20s), 0) << stream.err();
    ASSERT_EQ(receive.wait(20s), 0) << receive.err();

    const auto sent = nlohmann::json::parse(stream.out());
    EXPECT_EQ(sent.at("images"), 3);
    EXPECT_EQ(sent.at("sent"), 3);
    EXPECT_EQ(sent.at("dropped"), 0);
    EXPECT_EQ(sent.at("undelivered"), 0);
    EXPECT_GT(sent.at("bytes").get<std::uint64_t>(), 0u);
    EXPECT_GE(sent.at("seconds").get<double>(), 0.0);
    EXPECT_NE(stream.err().find("ostrel stream: sent 3 images"), std::string::npos)
        << "the summary line goes to standard error: " << stream.err();

    const auto received = nlohmann::json::parse(receive.out());
    EXPECT_EQ(received.at("images"), 3);
    EXPECT_EQ(received.at("gaps"), 0);
    EXPECT_EQ(received.at("bad_messages"), 0);
    EXPECT_EQ(received.at("unsaved"), 0);
    EXPECT_EQ(received.at("bytes"), sent.at("bytes"));
    EXPECT_GE(received.at("seconds").get<double>(), 0.0);
    EXPECT_NE(receive.err().find("ostrel receive: 3 images"), std::string::npos) << receive.err();
}

// A PUB stream with a count waits for its first subscriber, so a receiver that subscribes late
// still gets every image; the summary says to how many subscribers it sent, and never claims a
// delivery that a PUB socket cannot see.
TEST_F(ToolTest, PubStreamWithACountWaitsForItsFirstSubscriber) {
    constexpr int kImages = 10;
    const std::string endpoint = startStream({"--pub", "-n", std::to_string(kImages), "--json"});
    ASSERT_FALSE(endpoint.empty());
    std::this_thread::sleep_for(500ms); // the camera delivers images meanwhile: none is sent
    Process receive({OSTREL_TOOL, "receive", "--sub", "--endpoint", endpoint, "-n",
                     std::to_string(kImages), "--timeout", "10", "--strict"},
                    m_folder, "receive");
    EXPECT_EQ(receive.wait(20s), 0) << receive.err();
    ASSERT_EQ(m_stream->wait(15s), 0) << m_stream->err();
    EXPECT_EQ(numberAfter(receive.out(), ": ([0-9]+) images"), static_cast<std::uint64_t>(kImages));

    const auto summary = nlohmann::json::parse(m_stream->out());
    EXPECT_EQ(summary.at("sent"), kImages);
    EXPECT_EQ(summary.at("subscribers"), 1);
    EXPECT_EQ(summary.at("unheard"), 0);
    const std::string line = m_stream->err();
    EXPECT_NE(line.find("ostrel stream: sent " + std::to_string(kImages) + " images"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("; to 1 subscriber;"), std::string::npos) << line;
    EXPECT_EQ(line.find("delivered"), std::string::npos) << line;
}

// A sender's frame numbers start again with every run, so a second `receive --save` into the
// same folder would write the same names: it refuses a folder with images saved earlier, naming
// the first, before it receives anything; --force lets it overwrite.
TEST_F(ToolTest, ReceiveSaveRefusesToOverwriteAnEarlierRunUnlessForced) {
    const fs::path saved = m_folder / "saved";
    fs::create_directories(saved);
    std::ofstream(saved / "notes.txt") << "not an image";
    std::ofstream(saved / "sim-0-000001.json") << "kept";
    const std::vector<std::string> receive{
        OSTREL_TOOL, "receive",   "--bind", "--endpoint", "tcp://127.0.0.1:*", "-n",
        "1",         "--timeout", "10",     "--save",     saved.string()};
    Process refused(receive, m_folder, "refused");
    EXPECT_EQ(refused.wait(20s), 1) << refused.err();
    EXPECT_NE(refused.err().find("ostrel: error: '" + (saved / "sim-0-000001.json").string() +
                                 "' exists: an image saved earlier is in the folder (--force "
                                 "overwrites it)"),
              std::string::npos)
        << refused.err();
    EXPECT_EQ(refused.err().find("listening on"), std::string::npos) << "refused before binding";
    EXPECT_EQ(readFile(saved / "sim-0-000001.json"), "kept");

    const std::string endpoint = startStream({"-n", "1"});
    ASSERT_FALSE(endpoint.empty());
    Process forced({OSTREL_TOOL, "receive", "--endpoint", endpoint, "-n", "1", "--timeout", "10",
                    "--save", saved.string(), "--force"},
                   m_folder, "forced");
    EXPECT_EQ(forced.wait(20s), 0) << forced.err();
    EXPECT_EQ(m_stream->wait(15s), 0) << m_stream->err();
    EXPECT_EQ(nlohmann::json::parse(readFile(saved / "sim-0-000001.json")).at("count"), 4);
}

// The summary's time is the time the receiver ran, waiting included, not the span between its
// first and last image (which is 0 when none arrived).
TEST_F(ToolTest, ReceiveSummaryTimesTheWholeWait) {
    Process receive({OSTREL_TOOL, "receive", "--bind", "--endpoint", "tcp://127.0.0.1:*",
                     "--timeout", "0.5", "--json"},
                    m_folder, "receive");
    ASSERT_EQ(receive.wait(20s), 0) << receive.err();
    const auto summary = nlohmann::json::parse(receive.out());
    EXPECT_EQ(summary.at("images"), 0);
    EXPECT_GE(summary.at("seconds").get<double>(), 0.5) << receive.out();
    EXPECT_TRUE(std::regex_search(
        receive.err(), std::regex("0 images \\(0\\.0 MB\\) in (0\\.[5-9]|[1-9][0-9]*\\.)[0-9]+ s")))
        << receive.err();
}

} // namespace
