// `ostrel stream` and `ostrel receive` (and the Python receiver) as separate processes over TCP on
// the loopback interface. Every process is bounded by a timeout and killed when it overruns.

#include "../support/ChildProcess.h"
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

using childprocess::Process;
using childprocess::readFile;

class ToolTest : public testing::Test {
protected:
    void SetUp() override {
        m_folder = fs::temp_directory_path() /
                   ("ostrel-stream-test-" + std::to_string(::getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    /// Starts `ostrel stream` on a free loopback port; returns the endpoint it bound.
    std::string startStream(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {OSTREL_TOOL, "stream", "simcam", "sim-0", "--endpoint",
                          "tcp://127.0.0.1:*", "-s", "width=160", "-s", "height=120", "-s",
                          "parts=4", "-s", "frame_rate=200"});
        m_stream.emplace(arguments, m_folder, "stream");
        return m_stream->awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 10s);
    }

    fs::path m_folder;
    std::optional<Process> m_stream;
};

std::uint64_t numberAfter(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        ADD_FAILURE() << "no '" << pattern << "' in: " << text;
        return 0;
    }
    return std::stoull(match[1]);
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
    bool drop;   // stream --drop
    bool resume; // the receiver reads again after its pause (otherwise it never does)
};

std::ostream& operator<<(std::ostream& out, const StallCase& c) {
    return out << c.name;
}

class StalledReceiver : public ToolTest, public testing::WithParamInterface<StallCase> {};

// A receiver stops reading mid-stream (after its first image), so its small buffers and then the
// sender's queue fill up. With --drop the sender keeps acquiring, counts what it cannot send and
// holds no more images than its queue; in blocking mode it waits; either way it ends cleanly on
// its duration. A receiver that reads again sees the dropped images as lost frames, and loses
// none in blocking mode.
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
    EXPECT_EQ(m_stream->wait(15s), 0) << m_stream->err();
    EXPECT_LT(Clock::now() - start, 8s);

    const std::string sent = m_stream->out();
    const std::uint64_t dropped = numberAfter(sent, "dropped ([0-9]+)");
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
                         testing::Values(StallCase{"DropAndResume", true, true},
                                         StallCase{"DropForGood", true, false},
                                         StallCase{"BlockAndResume", false, true},
                                         StallCase{"BlockForGood", false, false}),
                         [](const testing::TestParamInfo<StallCase>& info) {
                             return std::string(info.param.name);
                         });

// A foreign sender's malformed messages are reported with one line each and skipped; the good
// ones around them are counted.
TEST_F(ToolTest, ReceiveReportsAndSkipsMalformedMessages) {
    zmq::context_t context;
    zmq::socket_t sender(context, zmq::socket_type::push);
    sender.set(zmq::sockopt::linger, 0);
    sender.set(zmq::sockopt::sndtimeo, 10000);
    sender.bind("tcp://127.0.0.1:*");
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
        ExitCase{"StreamMissingCamera", {"stream", "simcam"}, 2, "ostrel: error: CAMERA"}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

} // namespace
