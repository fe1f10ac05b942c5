// The shared-memory carrier against peers that do not play by its rules: a sender that announces
// ranges outside its segments, unsealed or short segments and broken packets (the consumer never
// reads outside a mapping, and goes on or ends with the reason); consumers that send garbage
// (the sender and the other consumers go on); and who may reach the socket at all.

#include "Registry.h"
#include "ShmProtocol.h"
#include "shm_peers.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace {

using namespace shm_test;
namespace proto = Ostrel::Transport::Shm;

/// A sender spoken by hand: the test listens, the receiver connects and says hello.
class HandSender : public testing::Test {
public: // the cases below use it through a reference
    HandSender()
        : m_listener(RawSocket::listenAt(m_place.path())),
          m_receiver(receiverOptions(m_place.endpoint())), m_peer(m_listener.accept()) {
        const proto::Parsed<proto::Hello> hello = proto::parseHello(m_peer.receive());
        EXPECT_TRUE(hello.message) << hello.error;
        m_frames = transport_test::framesOf(*transport_test::makeImage(3));
    }

    /// Announces a segment holding frame 3's parts one after the other; its id.
    std::uint64_t announceSegment(int seals = allSeals, std::uint64_t announced = segmentBytes,
                                  std::uint64_t real = segmentBytes,
                                  const char* name = "ostrel-test") {
        std::string bytes;
        for (std::size_t i = 1; i < m_frames.size(); ++i) {
            bytes += m_frames[i];
        }
        const RawSocket fd = memfd(bytes, seals, real, name);
        m_peer.send(proto::encode(proto::Segment{++m_lastId, announced}), fd.fd());
        return m_lastId;
    }
    /// Frame 3's image, its parts in segment \p id where announceSegment put them.
    proto::Image frame(std::uint64_t id) {
        proto::Image image;
        image.token = ++m_lastToken;
        image.metadataText = m_frames[0];
        std::uint64_t offset = 0;
        for (std::size_t i = 1; i < m_frames.size(); ++i) {
            image.parts.push_back({id, offset, m_frames[i].size()});
            offset += m_frames[i].size();
        }
        return image;
    }
    /// The token the receiver gave back next.
    std::uint64_t released() {
        const proto::Parsed<proto::Release> release = proto::parseRelease(m_peer.receive());
        return release.message ? release.message->token : 0;
    }

    Endpoint m_place;
    RawSocket m_listener;
    tr::ShmReceiver m_receiver;
    RawSocket m_peer;
    std::vector<std::string> m_frames;
    std::uint64_t m_lastId = 0;
    std::uint64_t m_lastToken = 0;
};

// Each fault makes its message bad, with the reason; the image is given back and the next valid
// image arrives whole.
TEST_F(HandSender, BadRangesAndSegmentsMakeBadMessages) {
    constexpr std::uint64_t huge = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::function<proto::Image(HandSender&)> announce;
        const char* error;
    };
    const Case cases[] = {
        {"offset past the end",
         [](HandSender& t) {
             proto::Image image = t.frame(t.announceSegment());
             image.parts[1].offset = segmentBytes + 1;
             return image;
         },
         "part 1 (offset 4097, 24 bytes) is outside segment"},
        {"offset and size overflowing",
         [](HandSender& t) {
             proto::Image image = t.frame(t.announceSegment());
             image.parts[0].offset = 16;
             image.parts[0].size = huge - 8;
             return image;
         },
         "is outside segment"},
        {"range over the end",
         [](HandSender& t) {
             proto::Image image = t.frame(t.announceSegment());
             image.parts[2].offset = segmentBytes - 4;
             return image;
         },
         "part 2 (offset 4092, 12 bytes) is outside segment"},
        {"metadata outside",
         [](HandSender& t) {
             proto::Image image = t.frame(t.announceSegment());
             image.metadataText.reset();
             image.metadataRange = {t.m_lastId, huge, 2};
             return image;
         },
         "the metadata (offset"},
        {"unknown segment", [](HandSender& t) { return t.frame(999); },
         "part 0 names the unknown segment 999"},
        {"unsealed segment", [](HandSender& t) { return t.frame(t.announceSegment(0)); },
         "which was refused: not sealed"},
        {"shrinkable segment",
         [](HandSender& t) {
             return t.frame(t.announceSegment(F_SEAL_GROW | F_SEAL_FUTURE_WRITE));
         },
         "which was refused: not sealed"},
        {"growable segment",
         [](HandSender& t) {
             return t.frame(t.announceSegment(F_SEAL_SHRINK | F_SEAL_FUTURE_WRITE));
         },
         "which was refused: not sealed"},
        {"segment smaller than announced",
         [](HandSender& t) { return t.frame(t.announceSegment(allSeals, 2 * segmentBytes)); },
         "which was refused: smaller than the 8192 bytes announced"},
        {"wrong sizes for the format",
         [](HandSender& t) {
             proto::Image image = t.frame(t.announceSegment());
             image.parts[0].size -= 1;
             return image;
         },
         "part 0: the buffer has 11 bytes"},
    };
    std::uint64_t bad = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const proto::Image image = c.announce(*this);
        m_peer.send(proto::encode(image));
        std::optional<tr::ReceivedMessage> message = m_receiver.receive(2s);
        ASSERT_TRUE(message);
        EXPECT_NE(message->check.error.find(c.error), std::string::npos) << message->check.error;
        // A fault of a range leaves nothing to view; the check's fault leaves the frames.
        EXPECT_EQ(message->frames.empty(), std::string(c.name) != "wrong sizes for the format");
        EXPECT_EQ(m_receiver.stats().badMessages, ++bad);
        message.reset();
        EXPECT_EQ(released(), image.token);
    }
    const proto::Image good = frame(announceSegment());
    m_peer.send(proto::encode(good));
    std::optional<tr::ReceivedMessage> message = m_receiver.receive(2s);
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->check.ok()) << message->check.error;
    EXPECT_EQ(std::vector<std::string>(message->frames.begin(), message->frames.end()), m_frames);
    EXPECT_EQ(m_receiver.stats().images, 1u);
}

/// How many mappings of memfds named \p name this process has.
std::size_t mappingsOf(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("/memfd:" + name + " ") != std::string::npos ? 1 : 0;
    }
    return count;
}

// A dropped segment stays mapped while a message views it, and goes with the last one.
TEST_F(HandSender, DroppedSegmentIsUnmappedWithItsLastMessage) {
    const std::uint64_t id = announceSegment(allSeals, segmentBytes, segmentBytes, "ostrel-drop");
    m_peer.send(proto::encode(frame(id)));
    std::optional<tr::ReceivedMessage> message = m_receiver.receive(2s);
    ASSERT_TRUE(message && message->check.ok());
    EXPECT_EQ(mappingsOf("ostrel-drop"), 1u);
    m_peer.send(proto::encode(proto::Drop{id}));
    EXPECT_FALSE(m_receiver.receive(50ms)); // takes the drop in
    EXPECT_EQ(mappingsOf("ostrel-drop"), 1u);
    EXPECT_EQ(message->frames[1], m_frames[1]);
    message.reset();
    EXPECT_EQ(mappingsOf("ostrel-drop"), 0u);
    // An image naming it now names an unknown segment.
    m_peer.send(proto::encode(frame(id)));
    message = m_receiver.receive(2s);
    ASSERT_TRUE(message);
    EXPECT_NE(message->check.error.find("unknown segment"), std::string::npos);
}

// Metadata announced as a range lies in memory its sender can still write: the text that was
// checked is the one the message keeps, whatever the sender writes there afterwards.
TEST_F(HandSender, CheckedMetadataDoesNotChangeUnderTheMessage) {
    std::string bytes;
    for (const std::string& frame : m_frames) {
        bytes += frame;
    }
    const RawSocket fd = memfd("", 0);
    auto* writable = static_cast<char*>(
        ::mmap(nullptr, segmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd(), 0));
    ASSERT_NE(writable, MAP_FAILED);
    std::memcpy(writable, bytes.data(), bytes.size());
    if (::fcntl(fd.fd(), F_ADD_SEALS, allSeals) != 0) {
        ASSERT_EQ(::fcntl(fd.fd(), F_ADD_SEALS, allSeals & ~F_SEAL_FUTURE_WRITE), 0);
    }
    m_peer.send(proto::encode(proto::Segment{++m_lastId, segmentBytes}), fd.fd());
    proto::Image image = frame(m_lastId);
    image.metadataText.reset();
    image.metadataRange = {m_lastId, 0, m_frames[0].size()};
    for (proto::Range& part : image.parts) {
        part.offset += m_frames[0].size();
    }
    m_peer.send(proto::encode(image));
    const std::optional<tr::ReceivedMessage> message = m_receiver.receive(1s);
    ASSERT_TRUE(message && message->check.ok()) << (message ? message->check.error : "none");
    std::memset(writable, '#', m_frames[0].size()); // after the check
    EXPECT_TRUE(message->frames[0] == m_frames[0]) << "the checked metadata changed";
    ::munmap(writable, segmentBytes);
}

// A packet that is no message of the protocol ends the stream, naming it, after what came before.
TEST(HandSenderStream, BrokenPacketsEndTheStreamWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(const RawSocket&)> send;
        const char* reason;
    };
    const Case cases[] = {
        {"truncated image",
         [](const RawSocket& peer) {
             proto::Image image;
             image.token = 1;
             image.metadataText = "{}";
             image.parts.push_back({1, 0, 4});
             std::string packet = proto::encode(image);
             packet.pop_back();
             peer.send(packet);
         },
         "broke the protocol: an image message of the wrong length"},
        {"unknown type", [](const RawSocket& peer) { peer.send(std::string("\x63\0\0\0", 4)); },
         "no message of a sender"},
        {"consumer's message",
         [](const RawSocket& peer) { peer.send(proto::encode(proto::Release{1})); },
         "no message of a sender"},
        {"segment without its descriptor",
         [](const RawSocket& peer) {
             peer.send(proto::encode(proto::Segment{1, 64}));
         },
         "segment 1 came with 0 descriptors, not 1"},
        {"descriptor with an image",
         [](const RawSocket& peer) {
             const RawSocket fd = memfd("", allSeals);
             proto::Image image;
             image.metadataText = "{}";
             peer.send(proto::encode(image), fd.fd());
         },
         "descriptors sent with a message other than a segment"},
        {"packet too long", [](const RawSocket& peer) { peer.send(std::string(70000, '\x12')); },
         "a packet above 65536 bytes"},
        {"sender ends",
         [](const RawSocket& peer) {
             peer.send(proto::encode(proto::End{2, 3, "done\x01"}));
         },
         "ended the stream: done?"},
        {"sender goes away", [](const RawSocket&) {}, "went away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Endpoint place;
        const RawSocket listener = RawSocket::listenAt(place.path());
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        {
            const RawSocket peer = listener.accept();
            peer.receive(); // the hello
            c.send(peer);
            if (std::string(c.name) != "sender goes away") {
                try {
                    receiver.receive(2s);
                    ADD_FAILURE() << "no ReceiverClosed";
                } catch (const tr::ReceiverClosed& closed) {
                    EXPECT_NE(std::string(closed.what()).find(c.reason), std::string::npos)
                        << closed.what();
                }
                EXPECT_EQ(peer.receive(), ""); // the consumer closed its end
                continue;
            }
        }
        EXPECT_THROW(
            {
                try {
                    receiver.receive(2s);
                } catch (const tr::ReceiverClosed& closed) {
                    EXPECT_NE(std::string(closed.what()).find(c.reason), std::string::npos);
                    throw;
                }
            },
            tr::ReceiverClosed);
    }
}

/// The token of the next image announced to \p peer (segments before it skipped); 0 for none.
std::uint64_t nextToken(const RawSocket& peer) {
    for (std::string packet = peer.receive(); !packet.empty(); packet = peer.receive()) {
        if (const auto image = proto::parseImage(packet); image.message) {
            return image.message->token;
        }
    }
    return 0;
}

// A consumer that breaks the protocol is ended with the reason; the sender and the other
// consumer go on.
TEST(HandConsumer, ProtocolBreakersAreEndedAndOthersGoOn) {
    struct Case {
        const char* name;
        std::function<void(const Endpoint&, tr::ShmSender&)> act;
        const char* ended;
    };
    std::uint32_t sequence = 0;
    const Case cases[] = {
        {"garbage first",
         [](const Endpoint& place, tr::ShmSender&) {
             RawSocket peer = RawSocket::connectTo(place.path());
             peer.send("garbage!");
             EXPECT_EQ(peer.receive(), "");
         },
         "broke the protocol: not a hello message"},
        {"another version",
         [](const Endpoint& place, tr::ShmSender&) {
             const RawSocket peer = handConsumer(place, false, 4, 2);
             const auto end = proto::parseEnd(peer.receive());
             ASSERT_TRUE(end.message);
             EXPECT_NE(end.message->reason.find("refused: a hello of version 2"),
                       std::string::npos);
         },
         "broke the protocol: a hello of version 2; this sender speaks 1"},
        {"unknown token",
         [](const Endpoint& place, tr::ShmSender&) {
             const RawSocket peer = handConsumer(place);
             peer.send(proto::encode(proto::Release{12345}));
             EXPECT_EQ(peer.receive(), "");
         },
         "broke the protocol: a release of token 12345, which it does not hold"},
        {"release twice",
         [&sequence](const Endpoint& place, tr::ShmSender& sender) {
             const RawSocket peer = handConsumer(place);
             ASSERT_TRUE(greeted(sender, 2));
             sender.send(image(100 + sequence++), Clock::now() + 1s);
             const std::uint64_t token = nextToken(peer);
             peer.send(proto::encode(proto::Release{token}));
             peer.send(proto::encode(proto::Release{token}));
             EXPECT_EQ(nextToken(peer), 0u);
         },
         "which it does not hold"},
        {"second hello",
         [](const Endpoint& place, tr::ShmSender&) {
             const RawSocket peer = handConsumer(place);
             peer.send(proto::encode(proto::Hello{}));
             EXPECT_EQ(peer.receive(), "");
         },
         "broke the protocol: a second hello"},
        {"descriptors",
         [](const Endpoint& place, tr::ShmSender&) {
             const RawSocket peer = handConsumer(place);
             const RawSocket fd = memfd("", 0);
             peer.send(proto::encodeTake(), fd.fd());
             EXPECT_EQ(peer.receive(), "");
         },
         "broke the protocol: descriptors sent to the sender"},
        {"hangs up holding one",
         [&sequence](const Endpoint& place, tr::ShmSender& sender) {
             const RawSocket peer = handConsumer(place);
             ASSERT_TRUE(greeted(sender, 2));
             sender.send(image(100 + sequence++), Clock::now() + 1s);
             EXPECT_NE(nextToken(peer), 0u);
         },
         "disconnected"},
    };
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    tr::ShmReceiver good(receiverOptions(place.endpoint()));
    ASSERT_TRUE(greeted(sender, 1));
    std::uint64_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act(place, sender);
        ++number;
        ASSERT_TRUE(eventually([&] {
            return sender.consumers().size() == number && !sender.consumers().back().connected;
        }));
        EXPECT_NE(sender.consumers().back().ended.find(c.ended), std::string::npos)
            << sender.consumers().back().ended;
        const std::uint32_t next = 200 + sequence++;
        EXPECT_EQ(sender.send(image(next), Clock::now() + 1s), tr::SendResult::Sent);
        // The good consumer gets what the broken one was sent too, then this one.
        std::optional<tr::ReceivedMessage> message;
        do {
            message = good.receive(2s);
            ASSERT_TRUE(message);
        } while (message->check.ok() && message->check.parts[0].sequence != next);
        EXPECT_TRUE(isFrame(*message, next));
    }
    EXPECT_TRUE(eventually([&] { return sender.stats().inFlight == 0; }));
    EXPECT_EQ(good.stats().badMessages, 0u);
}

// A full lossless consumer's releases give it room as soon as it sent them: send() reads them
// itself rather than drop the image while its I/O thread has not yet. Packets that free nothing
// (takes, which a lossless consumer does not need) leave it full, and connected.
TEST(HandConsumer, ReleaseSentMakesRoomForTheNextImageAtOnce) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint(), 1, tr::QueueFullPolicy::Drop));
    const RawSocket peer = handConsumer(place);
    ASSERT_TRUE(greeted(sender, 1));
    constexpr std::uint32_t images = 50;
    for (std::uint32_t i = 0; i < images; ++i) {
        ASSERT_EQ(sender.send(image(i), Clock::now() + 1s), tr::SendResult::Sent) << i;
        const std::uint64_t token = nextToken(peer);
        ASSERT_NE(token, 0u);
        if (i + 1 < images) {
            peer.send(proto::encode(proto::Release{token}));
        }
    }
    for (int i = 0; i < 100; ++i) {
        peer.send(proto::encodeTake());
    }
    EXPECT_EQ(sender.send(image(images), Clock::now() + 1s), tr::SendResult::Dropped);
    const tr::ConsumerAccount account = sender.consumers().at(0);
    EXPECT_TRUE(account.connected) << account.ended;
    EXPECT_EQ(account.delivered, images);
    EXPECT_EQ(account.dropped, 1u);
}

// A full lossless consumer that hung up is ended by the next send(), which then has no one to
// send to: the image is unheard, the consumer's held image released, and it is counted once.
TEST(HandConsumer, FullConsumerThatHungUpIsEndedOnceBySend) {
    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint(), 1, tr::QueueFullPolicy::Drop));
    {
        const RawSocket peer = handConsumer(place);
        ASSERT_TRUE(greeted(sender, 1));
        ASSERT_EQ(sender.send(image(1), Clock::now() + 1s), tr::SendResult::Sent);
        ASSERT_NE(nextToken(peer), 0u);
    }
    EXPECT_EQ(sender.send(image(2), Clock::now() + 1s), tr::SendResult::Sent);
    const std::vector<tr::ConsumerAccount> accounts = sender.consumers();
    EXPECT_EQ(sender.stats().unheard, 1u);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_FALSE(accounts[0].connected);
    EXPECT_EQ(accounts[0].ended, "disconnected");
    EXPECT_EQ(accounts[0].unreleased, 1u);
    EXPECT_EQ(sender.stats().inFlight, 0u);
}

// A latest consumer that asks again and again without releasing gets no more than its queue
// length: the sender keeps no more of its images (and their buffers) than it asked for.
TEST(HandConsumer, LatestConsumerHoldsNoMoreThanItsQueue) {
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

// A consumer that goes away: every image sent while it was there is in exactly one of its
// counts, the waiting image of a latest one (skipped) and the held ones of a lossless one
// (unreleased, not delivered) too.
TEST(HandConsumer, AccountOfAnEndedConsumerAddsUp) {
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

// A segment goes to a consumer once, with the first image in it; once its owner retired it and
// no image held names it, the consumer is told to drop it.
TEST(HandConsumer, RetiredSegmentIsDroppedWhenNoImageNamesIt) {
    namespace host = Ostrel::Host::Shm;
    const auto source = transport_test::makeImage(1, {{4, 3, "Mono8", 1}});
    const std::string bytes(reinterpret_cast<const char*>(source->buffer(0)), 12);
    const RawSocket fd = memfd(bytes, allSeals);
    void* base = ::mmap(nullptr, segmentBytes, PROT_READ, MAP_SHARED, fd.fd(), 0);
    ASSERT_NE(base, MAP_FAILED);
    auto segment = std::make_shared<host::SharedSegment>(::dup(fd.fd()), segmentBytes);
    host::registerShared(base, segmentBytes, segment);
    auto image = std::make_unique<Ostrel::SDK::Image>();
    image->addImagePart(std::make_unique<Ostrel::SDK::ImageData>(
                            static_cast<std::uint8_t*>(base), 12,
                            [](void*, std::uint8_t*, std::uint64_t) noexcept {}, nullptr),
                        Ostrel::SDK::ImageDetail(Ostrel::SDK::CameraInformation("cam-0", "part0"),
                                                 Ostrel::SDK::ImageInformation(1, 4, 3, "Mono8"),
                                                 Ostrel::SDK::PTPInformation("Disabled", "0")));

    const Endpoint place;
    tr::ShmSender sender(senderOptions(place.endpoint()));
    const RawSocket peer = handConsumer(place);
    ASSERT_TRUE(greeted(sender, 1));
    ASSERT_EQ(sender.send(tr::shareImage(std::move(image)), Clock::now() + 1s),
              tr::SendResult::Sent);
    EXPECT_EQ(sender.stats().copiedParts, 0u);
    const auto announced = proto::parseSegment(peer.receive());
    ASSERT_TRUE(announced.message);
    EXPECT_EQ(announced.message->size, segmentBytes);
    const auto notice = proto::parseImage(peer.receive());
    ASSERT_TRUE(notice.message);
    ASSERT_EQ(notice.message->parts.size(), 1u);
    EXPECT_EQ(notice.message->parts[0].segment, announced.message->id);
    EXPECT_EQ(notice.message->parts[0].offset, 0u);

    segment->retire();
    host::unregisterShared(base);
    segment.reset();
    EXPECT_EQ(peer.receive(50ms), ""); // the image it holds still names the segment
    peer.send(proto::encode(proto::Release{notice.message->token}));
    const auto drop = proto::parseDrop(peer.receive());
    ASSERT_TRUE(drop.message) << drop.error;
    EXPECT_EQ(drop.message->id, announced.message->id);
    EXPECT_TRUE(eventually([&] { return sender.stats().inFlight == 0; }));
    ::munmap(base, segmentBytes);
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// The socket is owner-only, or group-shared when asked; the sender removes it when it goes.
TEST(ShmSocketFile, ModeIsOwnerOnlyOrTheGroupsAndTheFileGoesWithTheSender) {
    const Endpoint place;
    {
        tr::ShmSender sender(senderOptions(place.endpoint()));
        EXPECT_EQ(modeOf(place.path()), 0600u);
        EXPECT_TRUE(std::filesystem::is_socket(place.path()));
    }
    EXPECT_FALSE(std::filesystem::exists(place.path()));
    tr::SenderOptions shared = senderOptions(place.endpoint());
    shared.shareWithGroup = ::getegid();
    tr::ShmSender sender(shared);
    EXPECT_EQ(modeOf(place.path()), 0660u);
    struct stat status {};
    ASSERT_EQ(::stat(place.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, ::getegid());
    // Nothing but the socket is left next to it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                                std::filesystem::path(place.path()).parent_path()),
                            {}),
              1);
}

// What is at PATH already: a live socket is not stolen, a stale one is replaced, anything else
// is left alone.
TEST(ShmSocketFile, LiveSocketIsKeptStaleOneReplacedOtherFilesRefused) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(const Endpoint&)> occupy;
        const char* error; ///< nullptr: the sender starts
    };
    const Case cases[] = {
        {"live socket",
         [](const Endpoint& place) {
             return std::make_shared<tr::ShmSender>(senderOptions(place.endpoint()));
         },
         "is in use by another sender"},
        {"stale socket",
         [](const Endpoint& place) {
             RawSocket::listenAt(place.path()); // closed at once: nobody listens there
             return std::shared_ptr<void>();
         },
         nullptr},
        {"regular file",
         [](const Endpoint& place) {
             std::ofstream(place.path()) << "keep me";
             return std::shared_ptr<void>();
         },
         "is not a socket"},
        {"folder",
         [](const Endpoint& place) {
             std::filesystem::create_directory(place.path());
             return std::shared_ptr<void>();
         },
         "is not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Endpoint place;
        const std::shared_ptr<void> occupant = c.occupy(place);
        if (c.error == nullptr) {
            tr::ShmSender sender(senderOptions(place.endpoint()));
            tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
            EXPECT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
            continue;
        }
        try {
            tr::ShmSender sender(senderOptions(place.endpoint()));
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        EXPECT_TRUE(std::filesystem::exists(place.path()));
    }
    const Endpoint place;
    std::ofstream(place.path()) << "keep me";
    EXPECT_THROW(tr::ShmSender{senderOptions(place.endpoint())}, std::runtime_error);
    std::ifstream kept(place.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

// Two senders made on one PATH at once: one of them is refused, rather than the second one's
// socket replacing the first one's (which would then be deaf, and nothing would say so).
TEST(ShmSocketFile, TwoSendersOnOnePathAtOnceOneIsRefused) {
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

// A listener at PATH that never accepts, its backlog full: a new sender's check of PATH does
// not wait for it, and takes it for a live sender.
TEST(ShmSocketFile, SenderOnTheSocketOfADeafListenerIsRefusedAtOnce) {
    const Endpoint place;
    const RawSocket listener = RawSocket::listenAt(place.path());
    ::listen(listener.fd(), 0);
    std::vector<RawSocket> queued;
    for (int i = 0; i < 4; ++i) {
        RawSocket probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const RawSocket::RawAddress address(place.path());
        if (::connect(probe.fd(), address.get(), sizeof(sockaddr_un)) == 0) {
            queued.push_back(std::move(probe));
        }
    }
    auto made = std::async(std::launch::async, [&] {
        try {
            tr::ShmSender sender(senderOptions(place.endpoint()));
            return std::string("made");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    });
    ASSERT_EQ(made.wait_for(3s), std::future_status::ready) << "still in connect() after 3 s";
    EXPECT_EQ(made.get(), place.endpoint() + " is in use by another sender");
}

// A peer of another user is closed at once and counted; one of the shared group, by its primary
// group or only by a supplementary one, is served.
TEST(ShmSocketFile, PeersOfAnotherUserAreRefusedUnlessOfTheGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to connect as another user";
    }
    constexpr uid_t nobody = 65534;
    constexpr gid_t shared = 64999; // a group no one is in but the peer made here
    struct Case {
        const char* name;
        std::optional<unsigned> shareWithGroup;
        gid_t primary;
        std::vector<gid_t> supplementary;
        bool served;
    };
    const Case cases[] = {
        {"another user", std::nullopt, nobody, {}, false},
        {"of the group by its primary group", shared, shared, {}, true},
        {"of the group by a supplementary group", shared, nobody, {nobody + 1, shared}, true},
        {"another user of other groups", shared, nobody, {nobody + 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PassableFolder place;
        tr::SenderOptions options = senderOptions(place.endpoint());
        options.shareWithGroup = c.shareWithGroup;
        tr::ShmSender sender(options);
        if (!c.served) {
            ASSERT_EQ(::chmod(place.path().c_str(), 0666), 0); // past the file's mode
        }
        const pid_t child = ::fork();
        if (child == 0) {
            bool served = false;
            if (::setgroups(c.supplementary.size(), c.supplementary.data()) == 0 &&
                ::setgid(c.primary) == 0 && ::setuid(nobody) == 0) {
                try {
                    tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
                    served = receiver.receive(3s).has_value();
                } catch (const std::exception&) {
                }
            }
            ::_exit(served ? 0 : 1);
        }
        if (c.served) {
            ASSERT_TRUE(sender.awaitReceiver(Clock::now() + 5s));
            EXPECT_EQ(sender.send(image(1), Clock::now() + 1s), tr::SendResult::Sent);
        } else {
            EXPECT_TRUE(eventually([&] { return sender.refusedPeers() == 1; }));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), c.served ? 0 : 1);
        EXPECT_EQ(sender.consumers().size(), c.served ? 1u : 0u);
    }
}

// Another user listens at PATH first (PATH in a folder everyone may write to, as /tmp), and
// shares its socket with no group of the consumer: the consumer does not connect, and greets it
// not.
TEST(ShmSocketFile, ConsumerRefusesASenderOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to listen as another user";
    }
    constexpr uid_t nobody = 65534;
    const PassableFolder place;
    const std::string folder = place.path().substr(0, place.path().rfind('/'));
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        bool greeted = false;
        if (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0) {
            const RawSocket listener = RawSocket::listenAt(place.path());
            [[maybe_unused]] const ssize_t w = ::write(ready[1], "x", 1);
            const RawSocket peer = listener.accept();
            greeted = !peer.receive().empty();
        }
        ::_exit(greeted ? 1 : 0);
    }
    char x = 0;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    try {
        tr::ShmReceiver receiver(receiverOptions(place.endpoint()));
        ADD_FAILURE() << "connected to a sender of another user";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("another user (uid 65534)"), std::string::npos)
            << error.what();
    }
    int status = 0;
    ::waitpid(squatter, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the consumer greeted it";
    ::close(ready[0]);
    ::close(ready[1]);
}

} // namespace
