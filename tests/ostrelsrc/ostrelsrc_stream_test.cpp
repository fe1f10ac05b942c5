// ostrelsrc receiving a stream (property endpoint) instead of opening a camera: over ZeroMQ from
// `ostrel stream` and over shared memory from the test sender, buffer for buffer the frames of
// simcam grabbed directly; over shared memory without a copy, and the sender's end as EOS; bad
// messages skipped with a warning; the errors of the stream's properties.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"
#include "ostrelsrc_support.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <zmq.hpp>

namespace {

using namespace ostrelsrc_test;

/// A TCP port of 127.0.0.1 that nothing listens on now.
int freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    return ntohs(address.sin_port);
}

std::vector<std::string> settingArguments(const Settings& settings, const char* option) {
    std::vector<std::string> arguments;
    for (const auto& [name, value] : settings) {
        if (option != nullptr) {
            arguments.emplace_back(option);
        }
        arguments.push_back(name + "=" + value);
    }
    return arguments;
}

class GstStreamTest : public GstSourceTest {
protected:
    /// `ostrel stream` of simcam's sim-0 with \p settings, \p count images, bound at \p endpoint.
    std::unique_ptr<childprocess::Process> toolStream(const std::string& endpoint, int count,
                                                      const Settings& settings) {
        std::vector<std::string> arguments{
            OSTREL_TEST_TOOL, "stream", OSTREL_TEST_SIMCAM_FILE, "sim-0", "--endpoint",
            endpoint,         "-n",     std::to_string(count)};
        for (const std::string& setting : settingArguments(settings, "--set")) {
            arguments.push_back(setting);
        }
        return std::make_unique<childprocess::Process>(arguments, m_folder.path(), "stream");
    }

    /// The test sender of \p endpoint sending \p count images, then ending; listening already.
    std::unique_ptr<childprocess::Process> carrierSender(const std::string& endpoint, int count,
                                                         const Settings& settings) {
        std::vector<std::string> arguments{
            OSTREL_TEST_CARRIER_SENDER, "--end", OSTREL_TEST_SIMCAM_FILE, "sim-0", endpoint,
            std::to_string(count)};
        for (const std::string& setting : settingArguments(settings, nullptr)) {
            arguments.push_back(setting);
        }
        auto process =
            std::make_unique<childprocess::Process>(arguments, m_folder.path(), "sender");
        process->awaitOutput(std::regex("listening"), 20s);
        return process;
    }

    std::string shmEndpoint() const { return "shm://" + (m_folder.path() / "cam.sock").string(); }

    testsupport::TestFolder m_folder{"ostrel-gst-stream"};
};

// --- Buffers equal the frames sent --------------------------------------------------------------

TEST_F(GstStreamTest, ReceivedBuffersAreTheSentFramesOnEveryCarrier) {
    const std::vector<Frame> frames = directFrames(kSmall, 3);
    for (const bool shm : {false, true}) {
        SCOPED_TRACE(shm ? "shm, test sender" : "tcp, ostrel stream");
        const std::string endpoint =
            shm ? shmEndpoint() : "tcp://127.0.0.1:" + std::to_string(freePort());
        const auto sender =
            shm ? carrierSender(endpoint, 3, kSmall) : toolStream(endpoint, 3, kSmall);
        // Over ZeroMQ the sender cannot tell that its stream ended: num-buffers ends it.
        Pipeline pipeline("ostrelsrc endpoint=" + endpoint + (shm ? "" : " num-buffers=3") +
                          kAppSink);
        pipeline.play();
        for (const Frame& frame : frames) {
            GstSample* sample = pipeline.pull();
            expectFrame(sample, frame, 0);
            if (sample == nullptr) {
                break;
            }
            if (shm) {
                // Not copied: the buffer's memory is the sender's segment, mapped read-only
                // here ("r--s"); GStreamer may not write to it either (expectFrame).
                const std::string mapping = mappingOf(addressOf(sample));
                EXPECT_THAT(mapping, HasSubstr("memfd:"));
                EXPECT_THAT(mapping, HasSubstr(" r--s "));
            }
            gst_sample_unref(sample);
        }
        EXPECT_EQ(pipeline.pull(), nullptr) << "more buffers than images sent";
        EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(pipeline.sink())));
        const std::optional<Error> error = pipeline.error(GST_MESSAGE_ERROR, 0);
        EXPECT_FALSE(error) << error->message;
        pipeline.stop();
        ASSERT_EQ(sender->wait(20s), 0) << sender->err();
        if (shm) {
            // simcam's parts were in the sender's shared memory: none was copied to be sent.
            EXPECT_EQ(childprocess::numberAfter(sender->out(), "copied-parts (\\d+)"), 0u);
        }
    }
}

TEST_F(GstStreamTest, PartPropertyChoosesTheReceivedPart) {
    const Settings settings{
        {"width", "64"}, {"height", "48"}, {"frame_rate", "1000"}, {"parts", "4"}};
    const std::vector<Frame> frames = directFrames(settings, 2, 3);
    const auto sender = carrierSender(shmEndpoint(), 2, settings);
    Pipeline pipeline("ostrelsrc part=3 endpoint=" + shmEndpoint() + kAppSink);
    pipeline.play();
    for (const Frame& frame : frames) {
        GstSample* sample = pipeline.pull();
        expectFrame(sample, frame, 3);
        if (sample != nullptr) {
            gst_sample_unref(sample);
        }
    }
}

// --- Bad messages and errors --------------------------------------------------------------------

/// A valid message of one 4 x 4 Mono8 part of frame \p sequence.
std::vector<std::string> mono8Message(int sequence) {
    const std::string stamp = "2024-01-01T00:00:00.000Z";
    return {"{\"version\":\"1\",\"count\":1,\"detail\":[{\"id\":\"cam-1_main_" + stamp +
                "\",\"seq\":" + std::to_string(sequence) +
                ",\"width\":4,\"height\":4,\"format\":\"Mono8\",\"timestamp\":\"" + stamp +
                "\",\"metadata\":\"{}\"}]}",
            std::string(16, '\x07')};
}

TEST_F(GstStreamTest, BadMessagesAreSkippedWithAWarning) {
    zmq::context_t context;
    zmq::socket_t sender(context, zmq::socket_type::push);
    sender.set(zmq::sockopt::linger, 0);
    const int port = freePort();
    sender.bind("tcp://127.0.0.1:" + std::to_string(port));
    Pipeline pipeline("ostrelsrc num-buffers=1 endpoint=tcp://127.0.0.1:" + std::to_string(port) +
                      kAppSink);
    pipeline.play();
    for (const std::vector<std::string>& message :
         {std::vector<std::string>{"not json", "x"}, mono8Message(7)}) {
        for (std::size_t index = 0; index < message.size(); ++index) {
            sender.send(zmq::buffer(message[index]), index + 1 < message.size()
                                                         ? zmq::send_flags::sndmore
                                                         : zmq::send_flags::none);
        }
    }
    GstSample* sample = pipeline.pull();
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(GST_BUFFER_OFFSET(gst_sample_get_buffer(sample)), 7u);
    EXPECT_EQ(bytesOf(sample), std::vector<std::uint8_t>(16, 7));
    gst_sample_unref(sample);
    const std::optional<Error> warning = pipeline.error(GST_MESSAGE_WARNING, 0);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->domain, GST_STREAM_ERROR);
    EXPECT_THAT(warning->message, HasSubstr("bad message"));
    EXPECT_THAT(warning->message, HasSubstr("1 so far"));
}

TEST_F(GstStreamTest, StreamPropertyErrorsNameWhatWasWrong) {
    // A shm:// consumer waits for a sender that is not there yet, as over ZeroMQ; a path under a
    // regular file can never be a sender's socket.
    const std::filesystem::path file = m_folder.path() / "file";
    std::ofstream(file) << "not a folder";
    const std::string nobody = "shm://" + (file / "cam.sock").string();
    const struct {
        const char* label;
        std::string source;
        int code;
        std::vector<std::string> fragments;
    } cases[] = {
        {"endpoint and camera",
         "ostrelsrc endpoint=tcp://127.0.0.1:1 plugin=simcam camera=sim-0",
         GST_RESOURCE_ERROR_SETTINGS,
         {"either endpoint or plugin and camera"}},
        {"unknown policy",
         "ostrelsrc endpoint=tcp://127.0.0.1:1 policy=newest",
         GST_RESOURCE_ERROR_SETTINGS,
         {"lossless or latest", "'newest'"}},
        {"a shm path that cannot be a socket",
         "ostrelsrc endpoint=" + nobody,
         GST_RESOURCE_ERROR_OPEN_READ,
         {"cannot receive from " + nobody}},
        {"unknown scheme", "ostrelsrc endpoint=bogus://x", GST_RESOURCE_ERROR_OPEN_READ, {"bogus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline pipeline(c.source + kAppSink);
        pipeline.play();
        const std::optional<Error> error = pipeline.error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR) << error->message;
        EXPECT_EQ(error->code, c.code) << error->message;
        for (const std::string& fragment : c.fragments) {
            EXPECT_THAT(error->message, HasSubstr(fragment));
        }
    }
}

} // namespace
