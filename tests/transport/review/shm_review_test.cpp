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

/// A consumer spoken by hand, connected to a real sender and greeted.
RawSocket handConsumer(const Endpoint& place, bool latest, std::uint32_t queueLength = 1) {
    RawSocket peer = RawSocket::connectTo(place.path());
    proto::Hello hello;
    hello.latest = latest;
    hello.queueLength = queueLength;
    peer.send(proto::encode(hello));
    return peer;
}

/// Image announcements that reached \p peer within \p timeout of each other.
std::size_t imagesAnnounced(const RawSocket& peer, std::chrono::milliseconds timeout = 200ms) {
    std::size_t images = 0;
    for (std::string packet = peer.receive(timeout); !packet.empty();
         packet = peer.receive(timeout)) {
        images += proto::parseImage(packet).message ? 1 : 0;
    }
    return images;
}

// A latest consumer that asks again and again without releasing pins every image: the sender
// keeps them all (and their buffers) although it asked for a queue of 1.
TEST(ShmReview, LatestConsumerHoldsNoMoreThanItsQueue) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint(), 4, tr::QueueFullPolicy::Drop));
    const RawSocket hostile = handConsumer(place, true, 1);
    ASSERT_TRUE(greeted(sender, 1));
    std::size_t announced = 0;
    for (std::uint32_t i = 0; i < 50; ++i) {
        hostile.send(proto::encodeTake());
        std::this_thread::sleep_for(2ms); // the take is read before the image is sent
        sender.send(image(i), Clock::now() + 1s);
        announced += imagesAnnounced(hostile, 50ms);
    }
    EXPECT_LE(announced, 1u);
    EXPECT_LE(sender.stats().inFlight, 1u) << "images pinned by one consumer that asked for 1";
}

// A consumer still holds a message when the sender goes; the sender gives the image's buffers
// back to the process's pool at once, the next buffer of that size reuses one, and the bytes
// under the consumer's message change.
TEST(ShmReview, MessageDoesNotChangeAfterTheSenderWent) {
    const Endpoint place;
    auto sender = std::make_unique<tr::ShmSender>(senderOptions(place.endpoint()));
    tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
    ASSERT_TRUE(sender->awaitReceiver(Clock::now() + 5s));
    ASSERT_EQ(sender->send(image(7), Clock::now() + 1s), tr::SendResult::Sent);
    const std::optional<tr::ReceivedMessage> message = receiver.receive(2s);
    ASSERT_TRUE(message && isFrame(*message, 7));
    sender.reset();
    // The process goes on making images (another carrier, a new sender): its pool reuses buffers.
    std::vector<std::shared_ptr<Ostrel::Host::Shm::SharedBuffer>> later;
    for (int i = 0; i < 8; ++i) {
        later.push_back(Ostrel::Host::Shm::allocateShared(4096));
        ASSERT_TRUE(later.back());
        std::memset(later.back()->data(), 0xEE, 4096);
    }
    EXPECT_TRUE(isFrame(*message, 7)) << "the consumer's part changed under it";
}

// Two senders made on one PATH at once: both pass the check for a live socket, and the second
// rename replaces the first one's socket. The first sender is then deaf, and nothing said so.
TEST(ShmReview, TwoSendersOnOnePathAtOnceOneIsRefused) {
    const Endpoint place;
    int bothListening = 0;
    for (int round = 0; round < 200 && bothListening == 0; ++round) {
        std::atomic<bool> go{false};
        auto make = [&] {
            while (!go.load()) {
            }
            try {
                return std::make_unique<tr::ShmSender>(senderOptions(place.endpoint()));
            } catch (const std::exception&) {
                return std::unique_ptr<tr::ShmSender>();
            }
        };
        auto first = std::async(std::launch::async, make);
        auto second = std::async(std::launch::async, make);
        go.store(true);
        const auto a = first.get();
        const auto b = second.get();
        bothListening += a && b ? 1 : 0;
    }
    EXPECT_EQ(bothListening, 0) << "two senders both made on one PATH";
}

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

// Connections that never say hello are kept for ever, and each consumer that ever connected keeps
// an account: a peer that connects and hangs up in a loop grows the sender without bound.
TEST(ShmReview, ConnectionsInALoopDoNotGrowTheSender) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    for (int i = 0; i < 20000; ++i) {
        const RawSocket peer = RawSocket::connectTo(place.path());
        if (i % 1000 == 999) {
            std::this_thread::sleep_for(20ms); // let the sender accept and see the hang-up
        }
    }
    ASSERT_TRUE(eventually([&] { return sender.consumers().size() >= 19000; }))
        << "accounts kept: " << sender.consumers().size();
    EXPECT_LE(sender.consumers().size(), 1000u) << "accounts of peers that never said hello";
}

/// CPU time this process used, in seconds.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Idle connections from another process up to the sender's descriptor limit: accept() fails
// with EMFILE, the listener stays readable and the I/O thread spins; the sender's own pool can
// make no segment, so send() fails, and a good consumer is never served.
TEST(ShmReview, IdleConnectionsDoNotStarveTheSender) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit low{256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const Endpoint place;
    {
        tr::ShmSender sender(senderOptions(place.endpoint(), 4, tr::QueueFullPolicy::Drop));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const rlimit high{4096, limit.rlim_max};
            ::setrlimit(RLIMIT_NOFILE, &high);
            std::vector<int> idle;
            for (int i = 0; i < 400; ++i) {
                idle.push_back(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path, place.path().c_str(), place.path().size() + 1);
                ::connect(idle.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }
            [[maybe_unused]] ssize_t w = ::write(ready[1], "x", 1);
            ::sleep(4);
            ::_exit(0);
        }
        char x = 0;
        ASSERT_EQ(::read(ready[0], &x, 1), 1);
        std::this_thread::sleep_for(200ms);
        const double before = cpuSeconds();
        std::this_thread::sleep_for(1s);
        const double spent = cpuSeconds() - before;
        EXPECT_LT(spent, 0.2) << "CPU seconds the idle sender spent in one second";
        EXPECT_NO_THROW(sender.send(image(1), Clock::now() + 100ms));
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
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

// With shareWithGroup, a user who is in the group (as a supplementary group, as group members
// usually are) may open the 0660 socket but is refused: only the primary group is compared.
TEST(ShmReview, MemberOfTheGroupIsServedWhateverItsPrimaryGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to connect as another user";
    }
    constexpr gid_t shared = 43210;
    const Endpoint place;
    tr::SenderOptions options = senderOptions(place.endpoint());
    options.shareWithGroup = shared;
    tr::ShmSender sender(options);
    const int status = asNobody(54321, {shared}, [&] {
        try {
            tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
    EXPECT_EQ(status, 0) << "the member could not even connect";
    EXPECT_EQ(sender.refusedPeers(), 0u) << "a member of the group was refused";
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

// Two consumers that stall (never read) keep every segment they were sent in flight; past the
// user's RLIMIT_NOFILE the kernel refuses descriptors to anyone (ETOOMANYREFS), and the sender
// takes that for a hang-up of the good consumer: it is ended as "disconnected" and its images
// are released while it still reads them.
TEST(ShmReview, StalledConsumersDoNotGetAGoodOneEnded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as a user without CAP_SYS_RESOURCE";
    }
    const Endpoint place;
    const std::string folder = place.path().substr(0, place.path().rfind('/'));
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const int status = asNobody(65534, {}, [&] {
        const rlimit low{256, 256};
        ::setrlimit(RLIMIT_NOFILE, &low);
        tr::ShmSender sender(senderOptions(place.endpoint(), 1000, tr::QueueFullPolicy::Drop));
        const RawSocket stalled[2] = {handConsumer(place, false, 1000),
                                      handConsumer(place, false, 1000)};
        tr::ShmReceiver good(receiverOptions(place.endpoint(), tr::ConsumerPolicy::Lossless, 1));
        if (!greeted(sender, 3)) {
            return false;
        }
        for (std::uint32_t i = 0; i < 60; ++i) {
            try {
                sender.send(image(i), Clock::now() + 1s);
            } catch (const std::exception&) { // the pool's descriptors ran out: enough
                break;
            }
            try {
                if (!good.receive(1s)) {
                    break;
                }
            } catch (const tr::ReceiverClosed& closed) {
                std::fprintf(stderr, "the good consumer saw: %s\n", closed.what());
                break;
            }
        }
        for (const tr::ConsumerAccount& account : sender.consumers()) {
            if (account.number == 3 && !account.connected) {
                std::fprintf(stderr, "the good consumer was ended: %s after %llu images\n",
                             account.ended.c_str(),
                             static_cast<unsigned long long>(account.delivered));
                return false;
            }
        }
        return true;
    });
    EXPECT_EQ(status, 0);
}

// One consumer sends takes as fast as it can from a few threads; the I/O thread reads them all
// under the sender's lock before it serves anyone else, so send() waits for the lock meanwhile.
TEST(ShmReview, FloodOfTakesDoesNotStallTheSender) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint(), 4, tr::QueueFullPolicy::Drop));
    const RawSocket hostile = handConsumer(place, false, 4);
    ASSERT_TRUE(greeted(sender, 1));
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    const std::string take = proto::encodeTake();
    for (int i = 0; i < 6; ++i) {
        flooders.emplace_back([&] {
            while (!stop.load()) {
                ::send(hostile.fd(), take.data(), take.size(), MSG_NOSIGNAL);
            }
        });
    }
    std::thread timer([&] { // the flood lasts 3 s
        std::this_thread::sleep_for(3s);
        stop.store(true);
    });
    std::this_thread::sleep_for(300ms);
    std::chrono::steady_clock::duration longest{};
    for (std::uint32_t i = 0; i < 20 && !stop.load(); ++i) {
        const auto started = Clock::now();
        sender.send(image(i), Clock::now() + 100ms); // its deadline does not bound the wait
        longest = std::max(longest, Clock::now() - started);
        std::this_thread::sleep_for(20ms);
    }
    timer.join();
    for (auto& flooder : flooders) {
        flooder.join();
    }
    EXPECT_LT(longest, 100ms) << "longest send(): "
                              << std::chrono::duration<double>(longest).count() << " s";
}

// A consumer that goes away: every image sent while it was there is in exactly one of its
// counts. A latest one's waiting image is in none; a lossless one's held images are in two
// (delivered and unreleased).
TEST(ShmReview, AccountOfAnEndedConsumerAddsUp) {
    struct Case {
        const char* name;
        bool latest;
        std::uint32_t queueLength;
    };
    const Case cases[] = {
        {"latest, one image waiting", true, 1},
        {"lossless, holding three", false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Endpoint place;
        tr::ShmSender sender(senderOptions(place.endpoint()));
        {
            const RawSocket consumer = handConsumer(place, c.latest, c.queueLength);
            ASSERT_TRUE(greeted(sender, 1));
            for (std::uint32_t i = 0; i < 3; ++i) {
                sender.send(image(i), Clock::now() + 1s); // none asked for, none released
            }
        }
        ASSERT_TRUE(eventually([&] { return !sender.consumers().at(0).connected; }));
        const tr::ConsumerAccount account = sender.consumers().at(0);
        EXPECT_EQ(account.delivered + account.dropped + account.skipped + account.unreleased, 3u)
            << "delivered " << account.delivered << ", skipped " << account.skipped
            << ", unreleased " << account.unreleased;
    }
}

} // namespace
