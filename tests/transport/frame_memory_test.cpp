// keepFrameMemory: with the process's freed memory kept, images of two 64 MiB parts still arrive
// byte-exact over TCP from another process, and the later ones land in memory the earlier ones
// used instead of fresh pages. Its own executable: the setting is the whole process's, made before
// any thread starts.

#include "TestImages.h"

#include <Ostrel/Transport/FrameMemory.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.hpp>

namespace {

using namespace std::chrono_literals;
using namespace transport_test;
using Ostrel::Transport::ImageReceiver;
using Ostrel::Transport::ImageSender;
using Ostrel::Transport::ReceivedMessage;
using Ostrel::Transport::ReceiverOptions;
using Ostrel::Transport::SenderOptions;
using Ostrel::Transport::SendResult;
using Clock = std::chrono::steady_clock;

// Before main, so before any thread of the test program or of ZeroMQ has allocated.
const bool g_kept = Ostrel::Transport::keepFrameMemory();

// A sanitizer's allocator replaces the C library's, whose settings then do not apply (they are
// refused, and pages are the sanitizer's own business).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool s_sanitized = true;
#else
constexpr bool s_sanitized = false;
#endif

// Two parts of 64 MiB, each with its CRC-32, which the receiver checks too.
const std::vector<PartLayout> kLargeParts{{8192, 4096, "Mono16", 2}, {8192, 8192, "Mono8", 1}};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The first byte of part \p part that differs from what makeImage wrote into it, or npos.
std::size_t firstDifference(std::string_view frame, std::uint32_t sequence, std::size_t part) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    for (std::size_t j = 0; j < frame.size(); ++j) {
        if (bytes[j] != patternByte(sequence, part, j)) {
            return j;
        }
    }
    return std::string_view::npos;
}

void expectLargeImage(const std::optional<ReceivedMessage>& message, std::uint32_t sequence) {
    ASSERT_TRUE(message) << "image " << sequence << " did not arrive";
    ASSERT_TRUE(message->check.ok()) << message->check.error;
    ASSERT_EQ(message->frames.size(), kLargeParts.size() + 1);
    for (std::size_t p = 0; p < kLargeParts.size(); ++p) {
        EXPECT_EQ(message->frames[p + 1].size(), std::size_t{64} << 20);
        EXPECT_EQ(firstDifference(message->frames[p + 1], sequence, p), std::string_view::npos)
            << "image " << sequence << " part " << p;
    }
}

constexpr std::uint32_t kImages = 3;

// A sending process, as a receiver meets one: forked before this process starts a thread, it
// binds an ImageSender, writes its endpoint to the pipe and sends images 1 to kImages, then
// exits with 0 once they are out (1 if one was not sent).
class SendingProcess {
public:
    SendingProcess() {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            _exit(sendImages(fds[1]));
        }
        close(fds[1]);
        char endpoint[256] = {};
        if (m_pid < 0 || read(fds[0], endpoint, sizeof endpoint - 1) <= 0) {
            close(fds[0]);
            throw std::runtime_error("the sending process did not start");
        }
        close(fds[0]);
        m_endpoint = endpoint;
    }
    ~SendingProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    SendingProcess(const SendingProcess&) = delete;
    SendingProcess& operator=(const SendingProcess&) = delete;

    const std::string& endpoint() const { return m_endpoint; }

    /// The process's exit status, once it ended.
    int wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static int sendImages(int pipeOut) {
        zmq::context_t context;
        SenderOptions options;
        options.endpoint = "tcp://127.0.0.1:*";
        ImageSender sender(context, options);
        const std::string& endpoint = sender.endpoint();
        if (write(pipeOut, endpoint.c_str(), endpoint.size() + 1) < 0) {
            return 1;
        }
        for (std::uint32_t sequence = 1; sequence <= kImages; ++sequence) {
            if (sender.send(makeImage(sequence, kLargeParts), Clock::now() + 20s) !=
                SendResult::Sent) {
                return 1;
            }
        }
        return sender.drain(Clock::now() + 20s) == 0 ? 0 : 1;
    }

    pid_t m_pid = -1;
    std::string m_endpoint;
};

// Each image's bytes differ, so a frame that kept bytes of the one before it in the reused
// memory, or lost some, fails; and the images after the first fault in far fewer pages than
// their 128 MiB hold (each is received into what the one before it used: without the setting
// every page of every image is fresh).
TEST(FrameMemory, LargePartsArriveByteExactInReusedMemory) {
    if (s_sanitized) {
        GTEST_SKIP() << "the C library's allocator is replaced by the sanitizer's";
    }
    ASSERT_TRUE(g_kept);
    SendingProcess sending;
    zmq::context_t context;
    ReceiverOptions options;
    options.endpoint = sending.endpoint();
    ImageReceiver receiver(context, options);

    expectLargeImage(receiver.receive(20s), 1); // released here: its memory is free again
    const long faultsBefore = minorFaults();
    for (std::uint32_t sequence = 2; sequence <= kImages; ++sequence) {
        expectLargeImage(receiver.receive(20s), sequence);
    }
    const long faults = minorFaults() - faultsBefore;
    EXPECT_EQ(sending.wait(), 0);
    const long pagesOfImage = (long{128} << 20) / sysconf(_SC_PAGESIZE);
    EXPECT_LT(faults, pagesOfImage / 8)
        << "in " << kImages - 1 << " images of " << pagesOfImage << " pages";
}

// A kept size beyond what the C library's setting holds is taken as its largest, not refused.
TEST(FrameMemory, KeptBytesBeyondTheSettingsRangeAreAccepted) {
    if (s_sanitized) {
        GTEST_SKIP() << "the C library's allocator is replaced by the sanitizer's";
    }
    EXPECT_TRUE(Ostrel::Transport::keepFrameMemory(std::size_t{8} << 30));
    EXPECT_TRUE(Ostrel::Transport::keepFrameMemory());
}

} // namespace
