// Faults of the shared-memory carrier found in review, one case each. Every case asserts the
// behaviour the carrier promises, so each one fails while its fault is there. Built as
// transport_shm_review_test (not registered with ctest); run one case with --gtest_filter.

#include "../shm_support.h"
#include "Registry.h"
#include "ShmProtocol.h"

#include <Ostrel/Host/SharedMemory.h>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace {

using namespace shm_test;
namespace proto = Ostrel::Transport::Shm;

/// A listener at \p path that never accepts, its backlog filled.
struct DeafListener {
    explicit DeafListener(const std::string& path) : listener(RawSocket::listenAt(path)) {
        ::listen(listener.fd(), 0);
        for (int i = 0; i < 4; ++i) {
            RawSocket probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0) {
                queued.push_back(std::move(probe));
            }
        }
    }
    RawSocket listener;
    std::vector<RawSocket> queued;
};

// A sender (or a squatter at PATH) whose backlog is full: the receiver's constructor and a new
// sender's check of PATH block in connect() for ever, and interrupt() cannot reach them.
TEST(ShmReview, ConnectingToADeafListenerDoesNotHangForEver) {
    const std::function<void(const std::string&)> cases[] = {
        [](const std::string& endpoint) { tr::ShmReceiver receiver(receiverOptions(endpoint)); },
        [](const std::string& endpoint) { tr::ShmSender sender(senderOptions(endpoint)); },
    };
    for (const auto& open : cases) {
        const Endpoint place;
        auto deaf = std::make_unique<DeafListener>(place.path());
        auto done = std::async(std::launch::async, [&] {
            try {
                open(place.endpoint());
            } catch (const std::exception&) {
            }
        });
        EXPECT_EQ(done.wait_for(3s), std::future_status::ready) << "still in connect() after 3 s";
        deaf.reset(); // closing the listener lets the blocked connect() fail
        done.wait();
    }
}

/// A memfd of \p size bytes (sparse), sealed as the receiver asks.
RawSocket sealedSegment(std::uint64_t size) {
    RawSocket fd(::memfd_create("ostrel-review", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.fd(), static_cast<off_t>(size)), 0);
    if (::fcntl(fd.fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE) != 0) {
        EXPECT_EQ(::fcntl(fd.fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    }
    return fd;
}

// A hostile sender announces segments without end: the receiver maps each one at once, whole,
// with no bound on their number or size, until the consumer's address space is gone and its
// own allocations fail.
TEST(ShmReview, HostileSenderCannotExhaustTheConsumersAddressSpace) {
    const Endpoint place;
    const RawSocket listener = RawSocket::listenAt(place.path());
    tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
    const RawSocket peer = listener.accept();
    ASSERT_FALSE(peer.receive().empty()); // its hello
    // Sparse segments, largest first, fill the address space and then its gaps: a few hundred
    // packets, no memory.
    std::uint64_t id = 0;
    for (const int shift : {40, 34, 30, 26, 22}) {
        for (int i = 0; i < 130; ++i) {
            const RawSocket fd = sealedSegment(std::uint64_t{1} << shift);
            peer.send(proto::encode(proto::Segment{++id, std::uint64_t{1} << shift}), fd.fd());
            if (i % 10 == 9) {
                EXPECT_FALSE(receiver.receive(0ms)); // the segments are taken in
            }
        }
    }
    EXPECT_FALSE(receiver.receive(0ms));
    void* wanted = ::mmap(nullptr, std::size_t{64} << 20, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(wanted, MAP_FAILED) << "the consumer cannot map 64 MiB of its own any more: "
                                  << std::strerror(errno);
    if (wanted != MAP_FAILED) {
        ::munmap(wanted, std::size_t{64} << 20);
    }
}

// A sender that does not read for a while (stopped, busy, or hostile): once the consumer's
// socket is full, each message that goes blocks its thread for 1 s, and then its release is lost
// for good: the sender keeps counting the image as held by this consumer.
TEST(ShmReview, ReleasesAreNeitherSlowNorLostWhileTheSenderDoesNotRead) {
    const Endpoint place;
    const RawSocket listener = RawSocket::listenAt(place.path());
    tr::ShmReceiver receiver(receiverOptions(place.endpoint(), tr::ConsumerPolicy::Lossless, 1));
    const RawSocket peer = listener.accept();
    ASSERT_FALSE(peer.receive().empty()); // its hello
    const std::vector<std::string> frames = transport_test::framesOf(*transport_test::makeImage(3));
    std::string bytes;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        bytes += frames[i];
    }
    RawSocket fd(::memfd_create("ostrel-review", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::ftruncate(fd.fd(), 4096), 0);
    ASSERT_EQ(::pwrite(fd.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::fcntl(fd.fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE);
    peer.send(proto::encode(proto::Segment{1, 4096}), fd.fd());
    const auto started = Clock::now();
    std::uint64_t images = 0;
    while (images < 1000 && Clock::now() - started < 3s) {
        proto::Image image;
        image.token = ++images;
        image.metadataText = frames[0];
        std::uint64_t offset = 0;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            image.parts.push_back({1, offset, frames[i].size()});
            offset += frames[i].size();
        }
        peer.send(proto::encode(image));
        const std::optional<tr::ReceivedMessage> message = receiver.receive(1s);
        ASSERT_TRUE(message && message->check.ok());
    } // each message goes here, and sends its release
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::uint64_t released = 0;
    for (std::string packet = peer.receive(100ms); !packet.empty(); packet = peer.receive(100ms)) {
        released += proto::parseRelease(packet).message ? 1 : 0;
    }
    EXPECT_EQ(images, 1000u) << "images taken and let go in " << seconds << " s";
    EXPECT_EQ(released, images) << "releases lost";
}

/// Runs \p act in a child process as the user nobody with the primary group \p gid and the
/// supplementary groups \p groups; its exit status.
int asNobody(gid_t gid, std::vector<gid_t> groups, const std::function<bool()>& act) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 &&
                        ::setuid(65534) == 0 && act();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Another user listens at PATH first (PATH in a folder everyone may write to, as /tmp): the
// consumer connects and takes its segments and images, never asking who listens.
TEST(ShmReview, ConsumerRefusesASenderOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to listen as another user";
    }
    const Endpoint place;
    const std::string folder = place.path().substr(0, place.path().rfind('/'));
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::thread squatter([&] {
        asNobody(65534, {}, [&] {
            const RawSocket listener = RawSocket::listenAt(place.path());
            [[maybe_unused]] const ssize_t w = ::write(ready[1], "x", 1);
            const RawSocket peer = listener.accept();
            return !peer.receive().empty(); // the consumer's hello
        });
    });
    char x = 0;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    bool connected = false;
    try {
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        connected = true;
    } catch (const std::exception&) {
    }
    squatter.join();
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_FALSE(connected) << "connected to a sender of another user";
}

// Metadata that came in a range is checked where it lies, in memory its sender can still write:
// the message keeps a check of a text that may have changed since (inline metadata is copied).
TEST(ShmReview, CheckedMetadataDoesNotChangeUnderTheMessage) {
    const Endpoint place;
    const RawSocket listener = RawSocket::listenAt(place.path());
    tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
    const RawSocket peer = listener.accept();
    ASSERT_FALSE(peer.receive().empty()); // its hello
    const std::vector<std::string> frames = transport_test::framesOf(*transport_test::makeImage(3));
    std::string bytes;
    for (const std::string& frame : frames) {
        bytes += frame;
    }
    RawSocket fd(::memfd_create("ostrel-review", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::ftruncate(fd.fd(), 4096), 0);
    auto* writable =
        static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd(), 0));
    ASSERT_NE(writable, MAP_FAILED);
    std::memcpy(writable, bytes.data(), bytes.size());
    ::fcntl(fd.fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE);
    peer.send(proto::encode(proto::Segment{1, 4096}), fd.fd());
    proto::Image image;
    image.token = 1;
    image.metadataRange = {1, 0, frames[0].size()};
    std::uint64_t offset = frames[0].size();
    for (std::size_t i = 1; i < frames.size(); ++i) {
        image.parts.push_back({1, offset, frames[i].size()});
        offset += frames[i].size();
    }
    peer.send(proto::encode(image));
    const std::optional<tr::ReceivedMessage> message = receiver.receive(1s);
    ASSERT_TRUE(message && message->check.ok());
    std::memset(writable, '#', frames[0].size()); // after the check
    EXPECT_TRUE(message->frames[0] == frames[0]) << "the checked metadata changed";
    ::munmap(writable, 4096);
}

} // namespace
