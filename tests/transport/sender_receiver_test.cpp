// ImageSender and ImageReceiver over TCP on the loopback interface: lossless delivery, zero copy,
// full queues in both policies, and malformed messages from a foreign sender.

#include "TestImages.h"

#include <Ostrel/Transport/Carrier.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace transport_test;
using namespace std::chrono_literals;
using Ostrel::Transport::ConsumerPolicy;
using Ostrel::Transport::ImageReceiver;
using Ostrel::Transport::ImageSender;
using Ostrel::Transport::QueueFullPolicy;
using Ostrel::Transport::ReceivedMessage;
using Ostrel::Transport::ReceiverOptions;
using Ostrel::Transport::ReceiverPattern;
using Ostrel::Transport::SenderOptions;
using Ostrel::Transport::SenderPattern;
using Ostrel::Transport::SendObserver;
using Ostrel::Transport::SendResult;
using Clock = std::chrono::steady_clock;

constexpr auto kAnyPort = "tcp://127.0.0.1:*";

SenderOptions senderOptions(QueueFullPolicy whenFull = QueueFullPolicy::Block,
                            SenderPattern pattern = SenderPattern::Push) {
    SenderOptions options;
    options.endpoint = kAnyPort;
    options.whenFull = whenFull;
    options.pattern = pattern;
    options.linger = 0ms; // a test never waits for undelivered images at the end
    return options;
}

/// The bytes the receiver got for image `sequence`, compared with what makeImage wrote.
void expectImageBytes(const ReceivedMessage& message, std::uint32_t sequence) {
    ASSERT_TRUE(message.check.ok()) << message.check.error;
    const auto layouts = threeParts();
    ASSERT_EQ(message.frames.size(), layouts.size() + 1);
    for (std::size_t p = 0; p < layouts.size(); ++p) {
        const std::string_view frame = message.frames[p + 1];
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
        for (std::size_t j = 0; j < frame.size(); ++j) {
            ASSERT_EQ(bytes[j], patternByte(sequence, p, j)) << "part " << p << " byte " << j;
        }
    }
    EXPECT_EQ(message.check.parts[0].sequence, sequence);
}

class Loopback : public testing::Test {
protected:
    zmq::context_t context;
};

class Delivery : public Loopback, public testing::WithParamInterface<SenderPattern> {};

// Blocking mode is lossless: every image arrives whole, byte-exact, without gaps. PUB delivers
// only to subscriptions that already reached it, so images are sent until the first one arrives,
// and the count starts from there.
TEST_P(Delivery, BlockingModeDeliversEveryImageByteExact) {
    const SenderPattern pattern = GetParam();
    ImageSender sender(context, senderOptions(QueueFullPolicy::Block, pattern));
    ReceiverOptions receiverOptions;
    receiverOptions.endpoint = sender.endpoint();
    receiverOptions.pattern =
        pattern == SenderPattern::Pub ? ReceiverPattern::Sub : ReceiverPattern::Pull;
    ImageReceiver receiver(context, receiverOptions);

    std::uint32_t sequence = 1;
    std::optional<ReceivedMessage> first;
    for (int attempt = 0; attempt < 100 && !first; ++attempt) {
        ASSERT_EQ(sender.send(makeImage(sequence++), Clock::now() + 5s), SendResult::Sent);
        first = receiver.receive(50ms);
    }
    ASSERT_TRUE(first) << "no image arrived";
    std::uint32_t expected = first->check.parts.at(0).sequence;
    expectImageBytes(*first, expected);

    constexpr std::uint32_t kImages = 25;
    const std::uint32_t last = sequence + kImages - 1;
    std::thread producer([&] {
        for (std::uint32_t s = sequence; s <= last; ++s) {
            EXPECT_EQ(sender.send(makeImage(s), Clock::now() + 10s), SendResult::Sent);
        }
    });
    while (expected < last) {
        auto message = receiver.receive(5s);
        if (!message) {
            ADD_FAILURE() << "image " << expected + 1 << " did not arrive";
            break;
        }
        expectImageBytes(*message, ++expected);
    }
    producer.join();
    EXPECT_EQ(receiver.stats().missing, 0u);
    EXPECT_EQ(receiver.stats().badMessages, 0u);
    EXPECT_EQ(sender.stats().dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Patterns, Delivery,
                         testing::Values(SenderPattern::Push, SenderPattern::Pub),
                         [](const testing::TestParamInfo<SenderPattern>& info) {
                             return info.param == SenderPattern::Push ? "PushPull" : "PubSub";
                         });

/// Records, in order, what the sender's free function and image release report.
class RecordingObserver : public SendObserver {
public:
    struct Event {
        const void* address;
        bool image; // false: a frame was released; true: the image was destroyed
        bool bytesIntact;
    };

    /// While frames of the image whose buffers are `buffers` are released, check that the bytes
    /// there are still the image's (they would be gone if the image had been destroyed first).
    void expect(std::vector<std::pair<const std::uint8_t*, std::vector<std::uint8_t>>> buffers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expected = std::move(buffers);
    }

    void frameReleased(const void* data) noexcept override {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool intact = true;
        for (const auto& [address, bytes] : m_expected) {
            if (address == data) {
                intact = std::memcmp(address, bytes.data(), bytes.size()) == 0;
            }
        }
        m_events.push_back({data, false, intact});
        m_changed.notify_all();
    }
    void imageReleased(const void* firstBuffer) noexcept override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({firstBuffer, true, true});
        m_changed.notify_all();
    }

    /// Waits (bounded) until `count` events were recorded and returns them.
    std::vector<Event> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 5s, [&] { return m_events.size() >= count; });
        return m_events;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<std::pair<const std::uint8_t*, std::vector<std::uint8_t>>> m_expected;
};

// ZeroMQ sends the image's own memory: the free function sees exactly the payload's addresses
// (the metadata text and every buffer), each once, and the image is destroyed only after the
// last of them was released.
TEST_F(Loopback, SendsTheImagesOwnMemoryAndReleasesItAfterTheLastFrame) {
    ImageSender sender(context, senderOptions());
    auto observer = std::make_shared<RecordingObserver>();
    sender.setObserver(observer);
    ReceiverOptions receiverOptions;
    receiverOptions.endpoint = sender.endpoint();
    ImageReceiver receiver(context, receiverOptions);

    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        SCOPED_TRACE(sequence);
        auto image = makeImage(sequence);
        const sdk::ZmqPayload& payload = *image->zmqPayload();
        std::vector<const void*> addresses{payload.metadataJson.data()};
        std::vector<std::pair<const std::uint8_t*, std::vector<std::uint8_t>>> contents;
        for (std::int32_t i = 0; i < image->count(); ++i) {
            const std::uint8_t* buffer = image->buffer(i);
            ASSERT_EQ(buffer, payload.buffers[static_cast<std::size_t>(i)].first);
            addresses.push_back(buffer);
            contents.emplace_back(buffer,
                                  std::vector<std::uint8_t>(buffer, buffer + image->bufferSize(i)));
        }
        observer->clear();
        observer->expect(contents);

        ASSERT_EQ(sender.send(std::move(image), Clock::now() + 5s), SendResult::Sent);
        auto message = receiver.receive(5s);
        ASSERT_TRUE(message);
        expectImageBytes(*message, sequence);

        const auto events = observer->waitFor(addresses.size() + 1);
        ASSERT_EQ(events.size(), addresses.size() + 1);
        std::vector<const void*> released;
        for (std::size_t i = 0; i + 1 < events.size(); ++i) {
            EXPECT_FALSE(events[i].image) << "the image was destroyed before frame " << i;
            EXPECT_TRUE(events[i].bytesIntact) << "frame " << i;
            released.push_back(events[i].address);
        }
        std::sort(released.begin(), released.end());
        std::sort(addresses.begin(), addresses.end());
        EXPECT_EQ(released, addresses);
        EXPECT_TRUE(events.back().image);
        EXPECT_EQ(events.back().address, contents.front().first);
        EXPECT_EQ(sender.stats().inFlight, 0u);
    }
}

// An image that is not queued is destroyed before send() returns, in both policies.
TEST_F(Loopback, AnImageThatIsNotQueuedIsReleasedAtOnce) {
    struct Case {
        QueueFullPolicy policy;
        SendResult result;
    };
    for (const Case& c : {Case{QueueFullPolicy::Drop, SendResult::Dropped},
                          Case{QueueFullPolicy::Block, SendResult::Abandoned}}) {
        ImageSender sender(context, senderOptions(c.policy)); // nobody connects
        auto observer = std::make_shared<RecordingObserver>();
        sender.setObserver(observer);
        const auto start = Clock::now();
        EXPECT_EQ(sender.send(makeImage(1), start + 200ms), c.result);
        EXPECT_LT(Clock::now() - start, 2s);
        // Only frame 0 was made; it and then the image are released before send() returns.
        const auto events = observer->waitFor(0);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_FALSE(events[0].image);
        EXPECT_TRUE(events[1].image);
        const auto stats = sender.stats();
        EXPECT_EQ(stats.inFlight, 0u);
        EXPECT_EQ(stats.sent, 0u);
        EXPECT_EQ(stats.dropped + stats.abandoned, 1u);
    }
}

TEST_F(Loopback, InterruptEndsAWaitingSend) {
    ImageSender sender(context, senderOptions(QueueFullPolicy::Block));
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        sender.interrupt();
    });
    const auto start = Clock::now();
    EXPECT_EQ(sender.send(makeImage(1)), SendResult::Abandoned);
    EXPECT_LT(Clock::now() - start, 3s);
    stopper.join();
    EXPECT_EQ(sender.send(makeImage(2)), SendResult::Abandoned);
}

// A PUB sender sees its subscribers: images sent before the first one reach nobody and are
// counted so; once awaitSubscriber() says one is there, the very next image reaches it; a
// subscriber that goes away is no longer counted.
TEST_F(Loopback, PubSenderCountsItsSubscribers) {
    ImageSender sender(context, senderOptions(QueueFullPolicy::Block, SenderPattern::Pub));
    EXPECT_FALSE(sender.awaitSubscriber(Clock::now() + 50ms));
    ASSERT_EQ(sender.send(makeImage(1)), SendResult::Sent);
    EXPECT_EQ(sender.stats().unheard, 1u);

    std::optional<ImageReceiver> receiver;
    ReceiverOptions receiverOptions;
    receiverOptions.endpoint = sender.endpoint();
    receiverOptions.pattern = ReceiverPattern::Sub;
    receiver.emplace(context, receiverOptions);
    ASSERT_TRUE(sender.awaitSubscriber(Clock::now() + 10s));
    EXPECT_EQ(sender.stats().subscribers, 1u);
    ASSERT_EQ(sender.send(makeImage(2)), SendResult::Sent);
    const auto message = receiver->receive(10s);
    ASSERT_TRUE(message) << "the image sent after the subscription did not arrive";
    expectImageBytes(*message, 2);
    EXPECT_EQ(sender.stats().unheard, 1u);

    receiver.reset();
    for (int look = 0; look < 200 && sender.stats().subscribers > 0; ++look) {
        sender.awaitSubscriber(Clock::now()); // takes in the unsubscription when it came
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(sender.stats().subscribers, 0u);
    EXPECT_EQ(sender.stats().peakSubscribers, 1u);
}

TEST_F(Loopback, AwaitSubscriberEndsOnInterruptAndNeverWaitsForPush) {
    ImageSender pub(context, senderOptions(QueueFullPolicy::Block, SenderPattern::Pub));
    pub.interrupt();
    EXPECT_FALSE(pub.awaitSubscriber(Clock::time_point::max()));
    ImageSender push(context, senderOptions(QueueFullPolicy::Block, SenderPattern::Push));
    EXPECT_TRUE(push.awaitSubscriber(Clock::time_point::max()));
    EXPECT_EQ(push.stats().subscribers, 0u);
}

/// A receiver that connects and then never reads: the queues fill up.
class StalledReceiver : public Loopback, public testing::WithParamInterface<QueueFullPolicy> {};

// Against a receiver that stopped reading, the number of images held never exceeds the send
// queue (high-water mark) plus the one being encoded and the one being sent; in drop mode the
// sender keeps going and counts the rest, in blocking mode it gives up at its deadline.
TEST_P(StalledReceiver, MemoryStaysBoundedByTheHighWaterMark) {
    SenderOptions options = senderOptions(GetParam());
    options.highWaterMark = 2;
    ImageSender sender(context, options);
    zmq::socket_t stalled(context, zmq::socket_type::pull);
    stalled.set(zmq::sockopt::rcvhwm, 1);
    stalled.set(zmq::sockopt::rcvbuf, 64 * 1024);
    stalled.set(zmq::sockopt::linger, 0);
    stalled.connect(sender.endpoint());

    // 256 KiB images: 30 of them are far more than the socket buffers take in.
    const std::vector<PartLayout> big{{512, 256, "Mono16", 2}};
    constexpr int kImages = 30;
    const auto start = Clock::now();
    int sent = 0;
    int notQueued = 0;
    for (int i = 0; i < kImages; ++i) {
        const SendResult result =
            sender.send(makeImage(static_cast<std::uint32_t>(i), big), Clock::now() + 100ms);
        (result == SendResult::Sent ? sent : notQueued) += 1;
        if (GetParam() == QueueFullPolicy::Block && result != SendResult::Sent) {
            break; // blocking mode: the receiver is gone for good, stop like the tool does
        }
    }
    const auto stats = sender.stats();
    EXPECT_GT(notQueued, 0);
    EXPECT_LE(stats.peakInFlight, static_cast<std::uint64_t>(options.highWaterMark) + 2);
    EXPECT_LT(Clock::now() - start, 20s);
    if (GetParam() == QueueFullPolicy::Drop) {
        EXPECT_EQ(stats.dropped, static_cast<std::uint64_t>(notQueued));
        EXPECT_EQ(stats.sent + stats.dropped, static_cast<std::uint64_t>(kImages));
    } else {
        EXPECT_EQ(stats.abandoned, 1u);
        EXPECT_EQ(stats.dropped, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, StalledReceiver,
                         testing::Values(QueueFullPolicy::Drop, QueueFullPolicy::Block),
                         [](const testing::TestParamInfo<QueueFullPolicy>& info) {
                             return info.param == QueueFullPolicy::Drop ? "Drop" : "Block";
                         });

void sendRaw(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        ASSERT_TRUE(socket.send(zmq::buffer(frames[i]), flags));
    }
}

// Malformed messages from a foreign sender are reported one by one and skipped; the receiver
// goes on with the next message, and sequence gaps between valid ones are counted.
TEST_F(Loopback, ReportsAndSkipsMalformedMessages) {
    zmq::socket_t foreign(context, zmq::socket_type::push);
    foreign.set(zmq::sockopt::linger, 0);
    foreign.set(zmq::sockopt::sndtimeo, 5000);
    foreign.bind(kAnyPort);
    ReceiverOptions options;
    options.endpoint = foreign.get(zmq::sockopt::last_endpoint);
    ImageReceiver receiver(context, options);

    std::vector<std::string> truncated = framesOf(*makeImage(3));
    truncated.pop_back();
    std::vector<std::string> corrupted = framesOf(*makeImage(4));
    corrupted[1][0] = static_cast<char>(corrupted[1][0] ^ 0xff);
    const std::vector<std::vector<std::string>> messages{
        framesOf(*makeImage(1)), {"not json"}, truncated,
        framesOf(*makeImage(2)), corrupted,    {std::string("\0\xff", 2), "x"},
        framesOf(*makeImage(6))};
    for (const auto& frames : messages) {
        sendRaw(foreign, frames);
    }
    const std::vector<const char*> expected{
        "", "not JSON text", "wrong frame count", "", "CRC-32 mismatch", "not JSON text", ""};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        auto message = receiver.receive(5s);
        ASSERT_TRUE(message);
        if (*expected[i] == '\0') {
            EXPECT_TRUE(message->check.ok()) << message->check.error;
        } else {
            EXPECT_NE(message->check.error.find(expected[i]), std::string::npos)
                << message->check.error;
        }
    }
    EXPECT_EQ(receiver.stats().images, 3u);
    EXPECT_EQ(receiver.stats().badMessages, 4u);
    EXPECT_EQ(receiver.stats().missing, 3u); // 3, 4 and 5 never arrived intact
    EXPECT_FALSE(receiver.receive(50ms));
}

/// Sends \p frames as one message; false when the socket would not take them within its
/// sending timeout.
bool trySend(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!socket.send(zmq::buffer(frames[i]), flags)) {
            return false;
        }
    }
    return true;
}

class OversizedFrame : public Loopback, public testing::WithParamInterface<bool> {};

// A frame above maxFrameBytes never reaches the check: ZeroMQ reads the frame's size first and
// closes the sender's connection, with the messages queued on it. The receiver goes on with the
// next connection: one that binds gets it when the sender connects again by itself; one that
// connects counts the dropped connection and connects again, which ZeroMQ does not do after a
// broken protocol.
TEST_P(OversizedFrame, NeverReachesTheCheckAndTheReceiverGoesOn) {
    const bool receiverBinds = GetParam();
    zmq::socket_t foreign(context, zmq::socket_type::push);
    foreign.set(zmq::sockopt::linger, 0);
    foreign.set(zmq::sockopt::sndtimeo, 200);
    ReceiverOptions options;
    options.maxFrameBytes = 64 * 1024;
    options.bind = receiverBinds;
    if (!receiverBinds) {
        foreign.bind(kAnyPort);
    }
    options.endpoint = receiverBinds ? kAnyPort : foreign.get(zmq::sockopt::last_endpoint);
    ImageReceiver receiver(context, options);
    if (receiverBinds) {
        foreign.connect(receiver.endpoint());
    }

    ASSERT_TRUE(trySend(foreign, framesOf(*makeImage(1))));
    auto first = receiver.receive(5s);
    ASSERT_TRUE(first && first->check.ok());
    // Image 2 is valid but for the size of its one part: the limit plus one byte.
    const std::vector<PartLayout> oversized{{64 * 1024 + 1, 1, "Mono8", 1}};
    ASSERT_TRUE(trySend(foreign, framesOf(*makeImage(2, oversized))));
    // The images sent before the connection was closed are lost with it: send until one arrives.
    std::optional<ReceivedMessage> next;
    for (std::uint32_t sequence = 3; sequence < 60 && !next; ++sequence) {
        trySend(foreign, framesOf(*makeImage(sequence)));
        next = receiver.receive(200ms);
    }
    ASSERT_TRUE(next) << "no image arrived after the oversized one";
    ASSERT_TRUE(next->check.ok()) << next->check.error;
    EXPECT_GE(next->check.parts.at(0).sequence, 3u);
    const auto& stats = receiver.stats();
    EXPECT_EQ(stats.badMessages, 0u);
    EXPECT_EQ(stats.images, 2u);
    EXPECT_EQ(stats.droppedConnections, receiverBinds ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Receivers, OversizedFrame, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Binding" : "Connecting";
                         });

TEST_F(Loopback, RefusesBadOptionsWithAClearError) {
    struct Case {
        std::string endpoint;
        int highWaterMark;
        const char* expected;
    };
    for (const Case& c : {Case{"", 4, "the endpoint is empty"},
                          Case{kAnyPort, 0, "high-water mark must be at least 1, not 0"},
                          Case{"nonsense://x", 4, "cannot bind nonsense://x"}}) {
        SCOPED_TRACE(c.endpoint);
        SenderOptions sendOptions = senderOptions();
        sendOptions.endpoint = c.endpoint;
        sendOptions.highWaterMark = c.highWaterMark;
        ReceiverOptions receiveOptions;
        receiveOptions.endpoint = c.endpoint;
        receiveOptions.highWaterMark = c.highWaterMark;
        receiveOptions.bind = true;
        for (const auto& make : std::vector<std::function<void()>>{
                 [&] { ImageSender sender(context, sendOptions); },
                 [&] { ImageReceiver receiver(context, receiveOptions); }}) {
            try {
                make();
                ADD_FAILURE() << "accepted";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                    << error.what();
            }
        }
    }
    ImageSender sender(context, senderOptions());
    EXPECT_THROW(sender.send(nullptr), std::invalid_argument);
    ReceiverOptions negativeLimit;
    negativeLimit.endpoint = kAnyPort;
    negativeLimit.maxFrameBytes = -1;
    EXPECT_THROW(ImageReceiver(context, negativeLimit), std::invalid_argument);
}

// A consumer that asks for the newest image gets the last one queued; the ones it passed over are
// skipped, not lost: they are neither gaps nor images received. Over inproc every image sent is
// in the receiver's queue when send() returns, so the counts are exact.
TEST_F(Loopback, LatestTakesTheNewestQueuedImageAndCountsTheSkippedOnes) {
    SenderOptions sendOptions = senderOptions();
    sendOptions.endpoint = "inproc://latest-policy";
    sendOptions.highWaterMark = 16;
    ImageSender sender(context, sendOptions);
    ReceiverOptions receiveOptions;
    receiveOptions.endpoint = sendOptions.endpoint;
    receiveOptions.highWaterMark = 16;
    receiveOptions.policy = ConsumerPolicy::Latest;
    ImageReceiver receiver(context, receiveOptions);
    for (std::uint32_t sequence = 1; sequence <= 5; ++sequence) {
        ASSERT_EQ(sender.send(makeImage(sequence), Clock::now() + 5s), SendResult::Sent);
    }
    const std::optional<ReceivedMessage> newest = receiver.receive(5s);
    ASSERT_TRUE(newest);
    expectImageBytes(*newest, 5);
    EXPECT_EQ(newest->missing, 0u);
    EXPECT_EQ(receiver.stats().images, 1u);
    EXPECT_EQ(receiver.stats().skipped, 4u);
    EXPECT_EQ(receiver.stats().missing, 0u);
    EXPECT_FALSE(receiver.receive(20ms)) << "the skipped images were taken off the queue";
}

// One image sent by two carriers: each receiver gets its bytes, and the image is destroyed only
// when both are done with it (their messages gone), never while one still reads it.
TEST_F(Loopback, ASharedImageLivesUntilEveryCarrierIsDoneWithIt) {
    std::vector<std::unique_ptr<ImageSender>> senders;
    std::vector<std::unique_ptr<ImageReceiver>> receivers;
    for (const char* endpoint : {"inproc://shared-a", "inproc://shared-b"}) {
        SenderOptions sendOptions = senderOptions();
        sendOptions.endpoint = endpoint;
        senders.push_back(std::make_unique<ImageSender>(context, sendOptions));
        ReceiverOptions receiveOptions;
        receiveOptions.endpoint = endpoint;
        receivers.push_back(std::make_unique<ImageReceiver>(context, receiveOptions));
    }
    std::weak_ptr<Ostrel::SDK::Image> watched;
    {
        std::shared_ptr<Ostrel::SDK::Image> image = Ostrel::Transport::shareImage(makeImage(7));
        watched = image;
        for (const auto& sender : senders) {
            ASSERT_EQ(sender->send(image, Clock::now() + 5s), SendResult::Sent);
        }
    }
    std::optional<ReceivedMessage> first = receivers[0]->receive(5s);
    std::optional<ReceivedMessage> second = receivers[1]->receive(5s);
    ASSERT_TRUE(first && second);
    expectImageBytes(*first, 7);
    expectImageBytes(*second, 7);
    // Over inproc the received frames are the very messages sent: they hold the image.
    first.reset();
    EXPECT_FALSE(watched.expired()) << "destroyed while the second receiver still reads it";
    second.reset();
    EXPECT_TRUE(watched.expired());
}

} // namespace
