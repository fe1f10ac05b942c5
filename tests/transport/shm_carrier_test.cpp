// The shared-memory carrier between a ShmSender and its consumers: delivery byte for byte to
// several consumers of either policy (threads and another process), consumers that stall or die,
// a sender that dies, parts already in shared memory, and the choice of carrier by endpoint.

#include "ShmProtocol.h"
#include "shm_support.h"

#include <Ostrel/Host/SharedMemory.h>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/mman.h>
#include <sys/wait.h>
#include <zmq.hpp>

namespace {

using namespace shm_test;
using tr::ConsumerPolicy;
namespace proto = Ostrel::Transport::Shm;

/// What one consumer thread saw: frame numbers of the valid images, and whether each one was
/// frame n's bytes.
struct Seen {
    std::vector<std::uint32_t> sequences;
    bool exact = true;
    std::string closed;
    tr::ReceiverStats stats;
};

/// Receives until the sender ends the stream.
Seen consume(tr::ShmReceiver& receiver) {
    Seen seen;
    try {
        for (;;) {
            if (std::optional<tr::ReceivedMessage> message = receiver.receive(3s)) {
                const std::uint32_t sequence =
                    message->check.ok() ? message->check.parts[0].sequence : 0;
                seen.sequences.push_back(sequence);
                seen.exact = seen.exact && isFrame(*message, sequence);
            } else {
                seen.closed = "timed out";
                break;
            }
        }
    } catch (const tr::ReceiverClosed& closed) {
        seen.closed = closed.what();
    }
    seen.stats = receiver.stats();
    return seen;
}

std::vector<std::uint32_t> upTo(std::uint32_t count) {
    std::vector<std::uint32_t> all(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        all[i] = i;
    }
    return all;
}

struct Mix {
    const char* name;
    std::vector<ConsumerPolicy> policies;
};

class ShmDelivery : public testing::TestWithParam<Mix> {};

// Every lossless consumer gets every image in order, byte for byte; every latest one gets newer
// and newer images, the sender's account of it adding up to what was sent.
TEST_P(ShmDelivery, LosslessGetAllAndLatestGetNewestByteForByte) {
    const Endpoint place;
    constexpr std::uint32_t images = 40;
    auto sender = std::make_unique<tr::ShmSender>(senderOptions(place.endpoint()));
    std::vector<std::unique_ptr<tr::ShmReceiver>> receivers;
    for (const ConsumerPolicy policy : GetParam().policies) {
        receivers.push_back(
            std::make_unique<tr::ShmReceiver>(receiverOptions(place.endpoint(), policy)));
    }
    ASSERT_TRUE(greeted(*sender, receivers.size()));
    std::vector<Seen> seen(receivers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = consume(*receivers[i]); });
    }
    for (std::uint32_t i = 0; i < images; ++i) {
        ASSERT_EQ(sender->send(image(i), Clock::now() + 5s), tr::SendResult::Sent);
    }
    EXPECT_EQ(sender->drain(Clock::now() + 5s), 0u);
    // The last image waits for each latest consumer until it asks again.
    EXPECT_TRUE(eventually([&] {
        for (const tr::ConsumerAccount& account : sender->consumers()) {
            if (account.delivered + account.skipped != images) {
                return false;
            }
        }
        return sender->stats().inFlight == 0;
    }));
    const std::vector<tr::ConsumerAccount> accounts = sender->consumers();
    sender.reset();
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(accounts.size(), receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        SCOPED_TRACE("consumer " + std::to_string(i));
        EXPECT_EQ(accounts[i].number, i + 1);
        EXPECT_EQ(accounts[i].pid, ::getpid());
        EXPECT_EQ(accounts[i].policy, GetParam().policies[i]);
        EXPECT_TRUE(seen[i].exact);
        EXPECT_NE(seen[i].closed.find("ended the stream: the sender closed"), std::string::npos)
            << seen[i].closed;
        EXPECT_EQ(seen[i].stats.images, accounts[i].delivered);
        EXPECT_EQ(seen[i].stats.badMessages, 0u);
        if (GetParam().policies[i] == ConsumerPolicy::Lossless) {
            EXPECT_EQ(seen[i].sequences, upTo(images));
            EXPECT_EQ(accounts[i].dropped, 0u);
        } else {
            EXPECT_EQ(std::adjacent_find(seen[i].sequences.begin(), seen[i].sequences.end(),
                                         std::greater_equal<>()),
                      seen[i].sequences.end());
            EXPECT_EQ(seen[i].sequences.back(), images - 1);
            EXPECT_EQ(seen[i].stats.skipped, accounts[i].skipped);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mixes, ShmDelivery,
                         testing::Values(Mix{"OneLossless", {ConsumerPolicy::Lossless}},
                                         Mix{"LosslessAndLatest",
                                             {ConsumerPolicy::Lossless, ConsumerPolicy::Latest}},
                                         Mix{"FourMixed",
                                             {ConsumerPolicy::Latest, ConsumerPolicy::Lossless,
                                              ConsumerPolicy::Latest, ConsumerPolicy::Lossless}}),
                         [](const testing::TestParamInfo<Mix>& info) { return info.param.name; });

/// Runs \p body in a child process, which exits with 0 when it returns true.
template <typename Body> pid_t forkChild(Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        sentFrames().frames.clear(); // the parent's images: isFrame checks what it is sent anew
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    return child;
}

int exitOf(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A consumer in another process maps the segments it is passed and gets the same bytes.
TEST(ShmProcesses, ConsumerInAnotherProcessGetsEveryImage) {
    const Endpoint place;
    auto sender = std::make_unique<tr::ShmSender>(senderOptions(place.endpoint()));
    constexpr std::uint32_t images = 12;
    const pid_t child = forkChild([&] {
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        const Seen seen = consume(receiver);
        return seen.exact && seen.sequences == upTo(images);
    });
    ASSERT_TRUE(sender->awaitReceiver(Clock::now() + 5s));
    for (std::uint32_t i = 0; i < images; ++i) {
        ASSERT_EQ(sender->send(image(i), Clock::now() + 5s), tr::SendResult::Sent);
    }
    EXPECT_EQ(sender->drain(Clock::now() + 5s), 0u);
    EXPECT_EQ(sender->consumers().at(0).pid, child);
    sender.reset(); // ends the stream: the child returns
    EXPECT_EQ(exitOf(child), 0);
}

// A consumer killed while it holds images: the others and the sender go on, and its images come
// back to the sender (inFlight falls to what the living consumer holds).
TEST(ShmProcesses, KilledConsumerReleasesItsImages) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint(), 4, tr::QueueFullPolicy::Drop));
    tr::ShmReceiver survivor(receiverOptions(place.endpoint()));
    const pid_t child = forkChild([&] {
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        std::vector<tr::ReceivedMessage> held;
        while (held.size() < 3) {
            if (auto message = receiver.receive(5s)) {
                held.push_back(std::move(*message));
            }
        }
        ::pause(); // holds them until killed
        return false;
    });
    ASSERT_TRUE(greeted(sender, 2));
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(sender.send(image(i), Clock::now() + 1s), tr::SendResult::Sent);
    }
    std::vector<tr::ReceivedMessage> kept;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto message = survivor.receive(2s);
        ASSERT_TRUE(message && isFrame(*message, i));
        if (i == 0) {
            kept.push_back(std::move(*message)); // the survivor holds one
        }
    }
    EXPECT_TRUE(eventually([&] { return sender.stats().inFlight == 3; })); // the child holds 3
    ::kill(child, SIGKILL);
    EXPECT_EQ(exitOf(child), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return sender.stats().inFlight == 1; }));
    const tr::ConsumerAccount dead = sender.consumers().at(1);
    EXPECT_FALSE(dead.connected);
    EXPECT_EQ(dead.ended, "disconnected");
    EXPECT_EQ(dead.unreleased, 3u);
    ASSERT_EQ(sender.send(image(3), Clock::now() + 1s), tr::SendResult::Sent);
    auto next = survivor.receive(2s);
    ASSERT_TRUE(next);
    EXPECT_TRUE(isFrame(*next, 3));
    EXPECT_EQ(sender.stats().subscribers, 1u);
}

// A sender that dies is seen by every consumer at once, after what it sent before.
TEST(ShmProcesses, DeadSenderIsNoticedByEveryConsumerAtOnce) {
    const Endpoint place;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = forkChild([&] {
        tr::ShmSender sender(senderOptions(place.endpoint()));
        if (::write(ready[1], "r", 1) != 1 || !greeted(sender, 2)) {
            return false;
        }
        sender.send(image(1000), Clock::now() + 1s); // a frame number no other test sends
        ::pause();
        return false;
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    tr::ShmReceiver first(receiverOptions(place.endpoint()));
    tr::ShmReceiver second(receiverOptions(place.endpoint(), ConsumerPolicy::Latest));
    for (tr::ShmReceiver* receiver : {&first, &second}) {
        auto message = receiver->receive(3s);
        ASSERT_TRUE(message);
        EXPECT_TRUE(isFrame(*message, 1000));
    }
    ::kill(child, SIGKILL);
    exitOf(child);
    const auto killed = Clock::now();
    for (tr::ShmReceiver* receiver : {&first, &second}) {
        try {
            receiver->receive(5s);
            ADD_FAILURE() << "no ReceiverClosed";
        } catch (const tr::ReceiverClosed& closed) {
            EXPECT_NE(std::string(closed.what()).find("went away"), std::string::npos);
        }
        EXPECT_THROW(receiver->receive(0ms), tr::ReceiverClosed);
    }
    EXPECT_LT(Clock::now() - killed, 1s);
}

// A lossless consumer that stops reading fills its own queue: under Drop its images are dropped
// for it alone and counted (also on its side, once it reads on), the other consumer gets all.
TEST(ShmQueues, StalledConsumerUnderDropLosesOnlyItsOwnImages) {
    const Endpoint place;
    constexpr int queue = 3;
    constexpr std::uint32_t images = 10;
    auto sender = std::make_unique<tr::ShmSender>(
        senderOptions(place.endpoint(), queue, tr::QueueFullPolicy::Drop));
    tr::ShmReceiver stalled(receiverOptions(place.endpoint()));
    tr::ShmReceiver reader(receiverOptions(place.endpoint()));
    ASSERT_TRUE(greeted(*sender, 2));
    for (std::uint32_t i = 0; i < images; ++i) {
        ASSERT_EQ(sender->send(image(i), Clock::now() + 1s), tr::SendResult::Sent);
        auto message = reader.receive(2s);
        ASSERT_TRUE(message && isFrame(*message, i));
    }
    const std::vector<tr::ConsumerAccount> accounts = sender->consumers();
    EXPECT_EQ(accounts[0].delivered, static_cast<std::uint64_t>(queue));
    EXPECT_EQ(accounts[0].dropped, images - queue);
    EXPECT_EQ(accounts[1].delivered, images);
    EXPECT_EQ(accounts[1].dropped, 0u);
    EXPECT_EQ(sender->stats().dropped, 0u); // every image reached someone
    sender.reset();
    const Seen seen = consume(stalled);
    EXPECT_EQ(seen.sequences, upTo(queue));
    EXPECT_EQ(seen.stats.dropped, images - queue);
}

// Under Block the sender waits for room in a stalled consumer and gives up at the deadline; with
// every consumer full under Drop, the image is dropped.
TEST(ShmQueues, FullQueueBlocksUntilTheDeadlineOrDrops) {
    const Endpoint place;
    for (const tr::QueueFullPolicy policy :
         {tr::QueueFullPolicy::Block, tr::QueueFullPolicy::Drop}) {
        tr::ShmSender sender(senderOptions(place.endpoint(), 2, policy));
        tr::ShmReceiver stalled(receiverOptions(place.endpoint()));
        ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
        EXPECT_EQ(sender.send(image(0), Clock::now()), tr::SendResult::Sent);
        EXPECT_EQ(sender.send(image(1), Clock::now()), tr::SendResult::Sent);
        const auto started = Clock::now();
        const tr::SendResult third = sender.send(image(2), Clock::now() + 150ms);
        if (policy == tr::QueueFullPolicy::Block) {
            EXPECT_EQ(third, tr::SendResult::Abandoned);
            EXPECT_GE(Clock::now() - started, 140ms);
            EXPECT_EQ(sender.stats().abandoned, 1u);
            // A release makes room for the next one.
            { auto first = stalled.receive(1s); }
            EXPECT_EQ(sender.send(image(3), Clock::now() + 2s), tr::SendResult::Sent);
        } else {
            EXPECT_EQ(third, tr::SendResult::Dropped);
            EXPECT_EQ(sender.stats().dropped, 1u);
        }
        EXPECT_EQ(sender.drain(Clock::now() + 50ms), 2u); // held by the stalled consumer
    }
}

// No consumer: images reach nobody and count as unheard; awaitReceiver gives up at its deadline
// and on interrupt().
TEST(ShmQueues, WithoutConsumerImagesAreUnheard) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    EXPECT_EQ(sender.send(image(0), Clock::now()), tr::SendResult::Sent);
    EXPECT_EQ(sender.stats().unheard, 1u);
    EXPECT_EQ(sender.stats().inFlight, 0u);
    EXPECT_FALSE(sender.awaitReceiver(Clock::now() + 20ms));
    sender.interrupt();
    EXPECT_FALSE(sender.awaitReceiver(Clock::time_point::max()));
}

// interrupt() ends a consumer's wait at once, and every later one.
TEST(ShmQueues, InterruptEndsTheConsumersWaitAtOnce) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
    const auto started = Clock::now();
    std::thread interrupter([&] {
        std::this_thread::sleep_for(50ms);
        receiver.interrupt();
    });
    EXPECT_FALSE(receiver.receive(5s));
    interrupter.join();
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_FALSE(receiver.receive(5s));
    EXPECT_LT(Clock::now() - started, 1s);
}

/// An image whose one part already lies in the process's shared pool.
std::shared_ptr<Ostrel::SDK::Image> imageInSharedMemory(std::uint32_t sequence) {
    auto source = transport_test::makeImage(sequence, {{8, 4, "Mono8", 1}});
    auto buffer = Ostrel::Host::Shm::allocateShared(32);
    std::memcpy(buffer->data(), source->buffer(0), 32);
    auto holder = new std::shared_ptr<Ostrel::Host::Shm::SharedBuffer>(buffer);
    auto part = std::make_unique<Ostrel::SDK::ImageData>(
        buffer->data(), 32,
        [](void* context, std::uint8_t*, std::uint64_t) noexcept {
            delete static_cast<std::shared_ptr<Ostrel::Host::Shm::SharedBuffer>*>(context);
        },
        holder);
    auto image = std::make_unique<Ostrel::SDK::Image>();
    Ostrel::SDK::ImageDetail detail(Ostrel::SDK::CameraInformation("cam-0", "part0"),
                                    Ostrel::SDK::ImageInformation(sequence, 8, 4, "Mono8"),
                                    Ostrel::SDK::PTPInformation("Disabled", "0"));
    image->addImagePart(std::move(part), detail);
    return tr::shareImage(std::move(image));
}

// A part in shared memory goes as it is; one on the heap is copied once; metadata too large for
// one message goes in shared memory as well and arrives whole.
TEST(ShmParts, SharedPartsAreNotCopiedOthersOnce) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
    ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
    ASSERT_EQ(sender.send(imageInSharedMemory(1), Clock::now() + 1s), tr::SendResult::Sent);
    auto shared = receiver.receive(2s);
    ASSERT_TRUE(shared && shared->check.ok()) << (shared ? shared->check.error : "nothing");
    EXPECT_EQ(sender.stats().copiedParts, 0u);

    ASSERT_EQ(sender.send(image(2), Clock::now() + 1s), tr::SendResult::Sent);
    auto copied = receiver.receive(2s);
    ASSERT_TRUE(copied);
    EXPECT_TRUE(isFrame(*copied, 2));
    EXPECT_EQ(sender.stats().copiedParts, 3u);
    EXPECT_EQ(sender.stats().copiedBytes, 12u + 24u + 12u);

    auto large = transport_test::makeImage(3);
    large->addCustomField("note", std::string(100000, 'x'));
    const std::vector<std::string> expected = transport_test::framesOf(*large);
    ASSERT_GT(expected[0].size(), 100000u);
    ASSERT_EQ(sender.send(tr::shareImage(std::move(large)), Clock::now() + 1s),
              tr::SendResult::Sent);
    auto big = receiver.receive(2s);
    ASSERT_TRUE(big && big->check.ok());
    EXPECT_EQ(big->frames[0], expected[0]);
}

// A part above the consumer's largest frame is refused unviewed, and given back.
TEST(ShmParts, PartAboveTheFrameLimitMakesABadMessage) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    tr::ReceiverOptions options = receiverOptions(place.endpoint());
    options.maxFrameBytes = 20; // parts of 12, 24 and 12 bytes
    tr::ShmReceiver receiver(options);
    ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
    ASSERT_EQ(sender.send(image(4), Clock::now() + 1s), tr::SendResult::Sent);
    auto message = receiver.receive(2s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->check.error, "part 1 has 24 bytes, above the limit of 20");
    EXPECT_EQ(receiver.stats().badMessages, 1u);
    message.reset();
    EXPECT_EQ(sender.drain(Clock::now() + 2s), 0u);
}

// A consumer still holds a message when the sender goes, before or after it read the end of the
// stream: the image's buffers are not given back to the process's pool while the consumer may
// map them, so the bytes under its message stay when the process goes on making images (another
// carrier, a new sender).
TEST(ShmParts, MessageDoesNotChangeAfterTheSenderWent) {
    for (const bool readTheEnd : {false, true}) {
        SCOPED_TRACE(readTheEnd ? "the end read" : "the end not read");
        const Endpoint place;
        auto sender = std::make_unique<tr::ShmSender>(senderOptions(place.endpoint()));
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        ASSERT_TRUE(sender->awaitReceiver(Clock::now() + 5s));
        ASSERT_EQ(sender->send(image(7), Clock::now() + 1s), tr::SendResult::Sent);
        const std::optional<tr::ReceivedMessage> message = receiver.receive(2s);
        ASSERT_TRUE(message && isFrame(*message, 7));
        sender.reset();
        if (readTheEnd) {
            EXPECT_THROW(receiver.receive(2s), tr::ReceiverClosed);
            std::this_thread::sleep_for(50ms); // time for the sender's side to see a hang-up
        }
        std::vector<std::shared_ptr<Ostrel::Host::Shm::SharedBuffer>> later;
        for (int i = 0; i < 8; ++i) {
            later.push_back(Ostrel::Host::Shm::allocateShared(4096));
            ASSERT_TRUE(later.back());
            std::memset(later.back()->data(), 0xEE, 4096);
        }
        EXPECT_TRUE(isFrame(*message, 7)) << "the consumer's part changed under it";
    }
}

// The message's keeper gives the image back from any thread, also after the receiver is gone.
TEST(ShmParts, KeeperReleasesAfterTheReceiverIsGone) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    std::shared_ptr<const void> keeper;
    std::string_view bytes;
    {
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
        ASSERT_EQ(sender.send(image(5), Clock::now() + 1s), tr::SendResult::Sent);
        auto message = receiver.receive(2s);
        ASSERT_TRUE(message && isFrame(*message, 5));
        keeper = message->keeper;
        bytes = message->frames[1];
    }
    EXPECT_EQ(bytes, sentFrames().frames[5][1]);
    EXPECT_EQ(sender.stats().inFlight, 1u);
    std::thread([&] { keeper.reset(); }).join();
    EXPECT_TRUE(eventually([&] { return sender.stats().inFlight == 0; }));
    EXPECT_TRUE(eventually([&] { return !sender.consumers().at(0).connected; }));
}

// openSender and openReceiver choose the carrier by the endpoint; options the carrier does not
// take are refused, named.
TEST(ShmCarriers, EndpointChoosesTheCarrierAndRefusesWhatItDoesNotTake) {
    const Endpoint place;
    zmq::context_t context;
    tr::SenderOptions sending = senderOptions(place.endpoint());
    std::unique_ptr<tr::Sender> sender = tr::openSender(context, sending);
    EXPECT_NE(dynamic_cast<tr::ShmSender*>(sender.get()), nullptr);
    std::unique_ptr<tr::Receiver> receiver =
        tr::openReceiver(context, receiverOptions(place.endpoint()));
    EXPECT_NE(dynamic_cast<tr::ShmReceiver*>(receiver.get()), nullptr);

    struct Refused {
        const char* name;
        void (*change)(tr::ReceiverOptions&);
        const char* named;
    };
    const Refused cases[] = {
        {"bind", [](tr::ReceiverOptions& o) { o.bind = true; }, "bind"},
        {"sub", [](tr::ReceiverOptions& o) { o.pattern = tr::ReceiverPattern::Sub; }, "Sub"},
        {"queue", [](tr::ReceiverOptions& o) { o.highWaterMark = 0; }, "high-water mark"},
        {"name", [](tr::ReceiverOptions& o) { o.endpoint = "shm://" + std::string(200, 'p'); },
         "file name"},
        {"empty", [](tr::ReceiverOptions& o) { o.endpoint = "shm://"; }, "path"},
        {"no segment", [](tr::ReceiverOptions& o) { o.maxSegments = 0; }, "maxSegments"},
        {"no mapped byte", [](tr::ReceiverOptions& o) { o.maxMappedBytes = 0; }, "maxMappedBytes"},
    };
    for (const Refused& refused : cases) {
        SCOPED_TRACE(refused.name);
        tr::ReceiverOptions options = receiverOptions(place.endpoint());
        refused.change(options);
        try {
            tr::ShmReceiver bad(options);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(refused.named), std::string::npos)
                << error.what();
        }
    }
    sending.bind = false;
    EXPECT_THROW(tr::ShmSender{sending}, std::invalid_argument);
}

// A socket's address holds 107 bytes, a folder's path may be much longer (a deep data folder, a
// test's temporary folder): the sender listens and the consumer connects there all the same.
TEST(ShmCarriers, SocketInAFolderOfAnyDepthWorks) {
    const Endpoint place;
    const std::filesystem::path deep = std::filesystem::path(place.path()).parent_path() /
                                       std::string(100, 'd') / std::string(100, 'e');
    std::filesystem::create_directories(deep);
    const std::string endpoint = "shm://" + (deep / "camera.sock").string();
    ASSERT_GT(endpoint.size(), 200u);
    tr::ShmSender sender(senderOptions(endpoint));
    tr::ShmReceiver receiver(receiverOptions(endpoint));
    ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
    ASSERT_EQ(sender.send(image(7), Clock::now() + 5s), tr::SendResult::Sent);
    const std::optional<tr::ReceivedMessage> message = receiver.receive(5s);
    ASSERT_TRUE(message);
    EXPECT_TRUE(isFrame(*message, 7));
}

/// A listener at \p path that never accepts, its backlog filled.
struct DeafListener {
    explicit DeafListener(const std::string& path) : listener(RawSocket::listenAt(path)) {
        ::listen(listener.fd(), 0);
        for (int i = 0; i < 4; ++i) {
            RawSocket probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const RawSocket::RawAddress address(path);
            if (::connect(probe.fd(), address.get(), sizeof(sockaddr_un)) == 0) {
                queued.push_back(std::move(probe));
            }
        }
    }
    RawSocket listener;
    std::vector<RawSocket> queued;
};

// A consumer may start before its sender: with no socket at PATH yet, a stale one nobody listens
// on, or a listener whose backlog is full, the constructor returns at once and receive() waits
// its timeout; once the sender is there, receive() connects and gets its images.
TEST(ShmConnect, ConsumerStartedBeforeItsSenderConnectsWhenItComes) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(const std::string& path)> occupy;
    };
    const Case cases[] = {
        {"no socket", [](const std::string&) { return std::shared_ptr<void>(); }},
        {"stale socket",
         [](const std::string& path) {
             RawSocket::listenAt(path); // closed at once, its file left
             return std::shared_ptr<void>();
         }},
        {"full backlog",
         [](const std::string& path) { return std::make_shared<DeafListener>(path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Endpoint place;
        std::shared_ptr<void> occupant = c.occupy(place.path());
        const auto started = Clock::now();
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        EXPECT_FALSE(receiver.receive(120ms));
        EXPECT_GE(Clock::now() - started, 120ms);
        EXPECT_LT(Clock::now() - started, 1s);
        occupant.reset(); // a deaf listener goes: its file, stale now, is replaced by the sender
        auto received = std::async(std::launch::async, [&] { return receiver.receive(5s); });
        std::this_thread::sleep_for(100ms); // the consumer waits for its sender meanwhile
        tr::ShmSender sender(senderOptions(place.endpoint()));
        ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
        ASSERT_EQ(sender.send(image(1), Clock::now() + 1s), tr::SendResult::Sent);
        const std::optional<tr::ReceivedMessage> message = received.get();
        ASSERT_TRUE(message);
        EXPECT_TRUE(isFrame(*message, 1));
    }
}

// interrupt() ends a consumer's wait for a sender that is not there yet at once.
TEST(ShmConnect, InterruptEndsTheWaitForASender) {
    const Endpoint place;
    tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
    const auto started = Clock::now();
    std::thread interrupter([&] {
        std::this_thread::sleep_for(50ms);
        receiver.interrupt();
    });
    EXPECT_FALSE(receiver.receive(5s));
    interrupter.join();
    EXPECT_LT(Clock::now() - started, 1s);
}

// A listener that never accepts, its backlog full (a hung sender, or a squatter at PATH), holds
// neither the consumer's constructor nor a new sender's check of PATH (which finds it in use).
TEST(ShmConnect, ConnectingToADeafListenerDoesNotHangForEver) {
    const std::function<void(const std::string&)> cases[] = {
        [](const std::string& endpoint) { tr::ShmReceiver receiver(receiverOptions(endpoint)); },
        [](const std::string& endpoint) {
            EXPECT_THROW(tr::ShmSender{senderOptions(endpoint)}, std::runtime_error);
        },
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
        deaf.reset(); // closing the listener lets a blocked connect() fail
        done.wait();
    }
}

/// A listener at a fresh PATH, the consumer connected to it and greeted (the hello read).
struct HandListener {
    explicit HandListener(tr::ConsumerPolicy policy = tr::ConsumerPolicy::Lossless)
        : listener(RawSocket::listenAt(place.path())),
          receiver(receiverOptions(place.endpoint(), policy, 1)), peer(listener.accept()) {
        EXPECT_FALSE(peer.receive().empty()); // its hello
    }
    Endpoint place;
    RawSocket listener;
    tr::ShmReceiver receiver;
    RawSocket peer;
};

// A sender that ends the stream and closes at once, while packets of its consumer are still
// unread on its side (a latest consumer's request, releases): the consumer reads the end and
// its reason, not a sender that went away.
TEST(ShmConnect, EndIsReadBeforeTheCloseOfASenderThatLeftPacketsUnread) {
    HandListener hand(tr::ConsumerPolicy::Latest);
    EXPECT_FALSE(hand.receiver.receive(0ms)); // asks for an image, unread by the sender
    hand.peer.send(proto::encode(proto::End{0, 2, "the sender closed"}));
    { const RawSocket closed(std::move(hand.peer)); }
    try {
        hand.receiver.receive(1s);
        ADD_FAILURE() << "no ReceiverClosed";
    } catch (const tr::ReceiverClosed& closed) {
        EXPECT_NE(std::string(closed.what()).find("ended the stream: the sender closed"),
                  std::string::npos)
            << closed.what();
    }
    EXPECT_EQ(hand.receiver.stats().skipped, 2u);
}

// A sender that does not read for a while (stopped, busy, or hostile) fills the consumer's
// socket: a message that goes then does not wait for room, and its release is kept and sent
// later (by the next receive() or release), never lost while the connection lives.
TEST(ShmConnect, ReleasesAreNeitherSlowNorLostWhileTheSenderDoesNotRead) {
    HandListener hand;
    const std::vector<std::string> frames = transport_test::framesOf(*transport_test::makeImage(3));
    std::string bytes;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        bytes += frames[i];
    }
    RawSocket fd(::memfd_create("ostrel-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::ftruncate(fd.fd(), 4096), 0);
    ASSERT_EQ(::pwrite(fd.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::fcntl(fd.fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE);
    hand.peer.send(proto::encode(proto::Segment{1, 4096}), fd.fd());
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
        hand.peer.send(proto::encode(image));
        const std::optional<tr::ReceivedMessage> message = hand.receiver.receive(1s);
        ASSERT_TRUE(message && message->check.ok());
    } // each message goes here, and sends its release
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(images, 1000u) << "images taken and let go in " << seconds << " s";
    std::uint64_t released = 0;
    for (std::string packet = hand.peer.receive(100ms); !packet.empty();
         packet = hand.peer.receive(100ms)) {
        released += proto::parseRelease(packet).message ? 1 : 0;
        EXPECT_FALSE(hand.receiver.receive(0ms)); // sends what found no room before
    }
    EXPECT_EQ(released, images) << "releases lost";
}

} // namespace
