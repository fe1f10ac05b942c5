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
