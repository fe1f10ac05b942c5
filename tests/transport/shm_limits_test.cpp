// The shared-memory carrier's bounds against peers that take its resources: at the sender,
// packets without end, segments left unread, connections that never speak or come and go
// without end; at a consumer, segments without end. Each peer gets its own limit; the sender and
// the consumers that play by the rules go on.

#include "Registry.h"
#include "shm_peers.h"

#include <atomic>
#include <sys/resource.h>

namespace {

using namespace shm_test;

// One consumer sends takes as fast as it can from a few threads: the I/O thread reads a few of
// its packets per round, so send() is not kept waiting for the sender's lock meanwhile.
TEST(HandConsumer, FloodOfTakesDoesNotStallTheSender) {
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

/// Segments of this test registered with the host library, each holding one image's part;
/// unregistered and unmapped when it goes.
class OwnSegments {
public:
    OwnSegments() = default;
    OwnSegments(const OwnSegments&) = delete;
    OwnSegments& operator=(const OwnSegments&) = delete;
    ~OwnSegments() {
        for (void* base : m_bases) {
            Ostrel::Host::Shm::unregisterShared(base);
            ::munmap(base, segmentBytes);
        }
    }
    /// Image \p sequence (one 4 x 3 Mono8 part) in a segment of its own, announced where it is.
    std::shared_ptr<Ostrel::SDK::Image> image(std::uint32_t sequence) {
        namespace host = Ostrel::Host::Shm;
        const auto source = transport_test::makeImage(sequence, {{4, 3, "Mono8", 1}});
        const RawSocket fd =
            memfd(std::string(reinterpret_cast<const char*>(source->buffer(0)), 12), allSeals);
        void* base = ::mmap(nullptr, segmentBytes, PROT_READ, MAP_SHARED, fd.fd(), 0);
        EXPECT_NE(base, MAP_FAILED);
        m_bases.push_back(base);
        host::registerShared(base, segmentBytes,
                             std::make_shared<host::SharedSegment>(::dup(fd.fd()), segmentBytes));
        auto image = std::make_unique<Ostrel::SDK::Image>();
        image->addImagePart(
            std::make_unique<Ostrel::SDK::ImageData>(
                static_cast<std::uint8_t*>(base), 12,
                [](void*, std::uint8_t*, std::uint64_t) noexcept {}, nullptr),
            Ostrel::SDK::ImageDetail(Ostrel::SDK::CameraInformation("cam-0", "part0"),
                                     Ostrel::SDK::ImageInformation(sequence, 4, 3, "Mono8"),
                                     Ostrel::SDK::PTPInformation("Disabled", "0")));
        return tr::shareImage(std::move(image));
    }

private:
    std::vector<void*> m_bases;
};

// A consumer that reads nothing while new segments keep coming would hold their descriptors in
// flight without bound (they count against the user's descriptor limit, for every consumer): past
// 64 unread it is ended as stalled, and the consumer that reads goes on.
TEST(HandConsumer, ConsumerLeavingSegmentsUnreadIsEndedAsStalled) {
    OwnSegments segments;
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint(), 1000, tr::QueueFullPolicy::Drop));
    const RawSocket stalled = handConsumer(place, false, 1000);
    tr::ShmReceiver good(receiverOptions(place.endpoint()));
    ASSERT_TRUE(greeted(sender, 2));
    for (std::uint32_t i = 0; i < 80; ++i) {
        ASSERT_EQ(sender.send(segments.image(i), Clock::now() + 1s), tr::SendResult::Sent) << i;
        const std::optional<tr::ReceivedMessage> message = good.receive(2s);
        ASSERT_TRUE(message && message->check.ok()) << i;
    }
    const std::vector<tr::ConsumerAccount> accounts = sender.consumers();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_FALSE(accounts[0].connected);
    EXPECT_EQ(accounts[0].ended, "stalled: 65 segments sent and not read");
    EXPECT_EQ(accounts[0].unreleased, 65u);
    EXPECT_TRUE(accounts[1].connected) << accounts[1].ended;
    EXPECT_EQ(accounts[1].delivered, 80u);
}

// Two consumers that stall keep every segment they were sent in flight; at the user's
// RLIMIT_NOFILE the kernel refuses descriptors to anyone (ETOOMANYREFS): that is no hang-up of
// the good consumer, which must not be ended nor its images released while it reads them.
TEST(HandConsumer, StalledConsumersDoNotGetAGoodOneEnded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as a user without CAP_SYS_RESOURCE";
    }
    const PassableFolder place; // another user must reach it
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

/// Sets RLIMIT_NOFILE's soft limit to \p soft while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        const rlimit low{soft, m_saved.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit m_saved{};
};

/// CPU time this process used, in seconds.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Idle connections from another process past the sender's descriptor limit: the sender takes
// no more than its share of descriptors, so its I/O thread does not spin on a listener it cannot
// accept from, and send() still has descriptors for its pool.
TEST(ShmConnections, IdleConnectionsDoNotStarveTheSender) {
    const DescriptorLimit limit(256);
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint(), 4, tr::QueueFullPolicy::Drop));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit high{};
        ::getrlimit(RLIMIT_NOFILE, &high);
        high.rlim_cur = std::min<rlim_t>(4096, high.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &high);
        std::vector<int> idle;
        const RawSocket::RawAddress address(place.path());
        for (int i = 0; i < 400; ++i) {
            idle.push_back(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
            ::connect(idle.back(), address.get(), sizeof(sockaddr_un));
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

// Connections are a quarter of the descriptors (16 of 64 here): one more is closed at once; one
// that says no hello is closed after 2 s; a consumer that comes later is served.
TEST(ShmConnections, SilentConnectionsAreClosedAtTheCapAndAfterTheHelloTime) {
    std::vector<RawSocket> silent;
    const Endpoint place;
    {
        const DescriptorLimit limit(64);
        tr::ShmSender sender(senderOptions(place.endpoint()));
        for (int i = 0; i < 17; ++i) {
            silent.push_back(RawSocket::connectTo(place.path()));
        }
        const auto started = Clock::now();
        EXPECT_EQ(silent.back().receive(1s), "");
        EXPECT_LT(Clock::now() - started, 500ms) << "the 17th was not closed at once";
        EXPECT_EQ(silent.front().receive(5s), "");
        const auto closed = Clock::now() - started;
        EXPECT_GT(closed, 1500ms);
        EXPECT_LT(closed, 4s);
        tr::ShmReceiver consumer(receiverOptions(place.endpoint()));
        ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
        ASSERT_EQ(sender.send(image(1), Clock::now() + 1s), tr::SendResult::Sent);
        const std::optional<tr::ReceivedMessage> message = consumer.receive(2s);
        EXPECT_TRUE(message && isFrame(*message, 1));
        EXPECT_EQ(sender.consumers().size(), 1u) << "accounts of peers that never spoke";
    }
}

// Peers that connect and hang up in a loop (as another sender's check of PATH does) leave no
// account; consumers that spoke do, the latest 256 of the ended ones, the older ones summed.
TEST(ShmConnections, AccountsAreOfConsumersThatSpokeAndBounded) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    for (int i = 0; i < 20000; ++i) {
        const RawSocket peer = RawSocket::connectTo(place.path());
        if (i % 1000 == 999) {
            std::this_thread::sleep_for(20ms); // let the sender accept and see the hang-up
        }
    }
    EXPECT_THROW(tr::ShmSender{senderOptions(place.endpoint())}, std::runtime_error);
    tr::ShmReceiver consumer(receiverOptions(place.endpoint()));
    ASSERT_TRUE(greeted(sender, 1));
    EXPECT_EQ(sender.consumers().size(), 1u) << "accounts of peers that never said hello";
    constexpr std::uint64_t spoken = 300;
    for (std::uint64_t i = 0; i < spoken; ++i) {
        const RawSocket peer = handConsumer(place);
        ASSERT_TRUE(greeted(sender, 2));
    }
    ASSERT_TRUE(eventually([&] { return sender.forgottenConsumers().consumers == spoken - 256; }));
    const std::vector<tr::ConsumerAccount> accounts = sender.consumers();
    ASSERT_EQ(accounts.size(), 257u); // the one connected too
    EXPECT_TRUE(accounts.front().connected);
    EXPECT_EQ(accounts[1].number, 2 + spoken - 256);
    EXPECT_EQ(accounts.back().number, 1 + spoken);
    EXPECT_EQ(sender.forgottenConsumers().delivered, 0u);
}

// A sender that announces segments without end, or huge ones, is stopped at
// ReceiverOptions::maxSegments or maxMappedBytes (a dropped segment leaves room): the stream
// ends as a protocol break, and the consumer's address space is left whole, with the defaults
// too.
TEST(HandSenderStream, SegmentsPastTheLimitsEndTheStream) {
    const tr::ReceiverOptions defaults;
    struct Case {
        const char* name;
        std::uint64_t maxSegments;
        std::uint64_t maxMappedBytes;
        std::uint64_t segmentSize;
        std::uint64_t accepted; ///< segments taken in before the one that breaks the limit
        bool dropFirst;         ///< the first is dropped once they are taken in
        const char* reason;
    };
    const Case cases[] = {
        {"too many", 8, defaults.maxMappedBytes, segmentBytes, 8, false,
         "more than 8 segments at once"},
        {"too many, one dropped", 8, defaults.maxMappedBytes, segmentBytes, 8, true,
         "more than 8 segments at once"},
        {"too many bytes", defaults.maxSegments, 1 << 20, 300 << 10, 3, false,
         "past the 1048576 bytes that may be mapped at once"},
        {"the address space, by default", defaults.maxSegments, defaults.maxMappedBytes,
         std::uint64_t{1} << 40, 0, false, "past the 68719476736 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Endpoint place;
        const RawSocket listener = RawSocket::listenAt(place.path());
        tr::ReceiverOptions options = receiverOptions(place.endpoint());
        options.maxSegments = c.maxSegments;
        options.maxMappedBytes = c.maxMappedBytes;
        tr::ShmReceiver receiver(options);
        const RawSocket peer = listener.accept();
        ASSERT_FALSE(peer.receive().empty()); // its hello
        auto announce = [&](std::uint64_t id) {
            const RawSocket fd = memfd("", allSeals, c.segmentSize); // sparse: no memory
            peer.send(proto::encode(proto::Segment{id, c.segmentSize}), fd.fd());
        };
        std::uint64_t id = 0;
        while (id < c.accepted) {
            announce(++id);
        }
        if (c.dropFirst) {
            peer.send(proto::encode(proto::Drop{1}));
            announce(++id);
        }
        EXPECT_FALSE(receiver.receive(50ms)); // all taken in
        announce(++id);
        try {
            receiver.receive(1s);
            ADD_FAILURE() << "no ReceiverClosed";
        } catch (const tr::ReceiverClosed& closed) {
            EXPECT_NE(std::string(closed.what()).find("broke the protocol: "), std::string::npos);
            EXPECT_NE(std::string(closed.what()).find(c.reason), std::string::npos)
                << closed.what();
        }
        void* own = ::mmap(nullptr, std::size_t{64} << 20, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(own, MAP_FAILED) << "the consumer cannot map 64 MiB of its own any more";
        if (own != MAP_FAILED) {
            ::munmap(own, std::size_t{64} << 20);
        }
    }
}

} // namespace
