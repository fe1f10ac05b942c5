#ifndef OSTREL_TRANSPORT_CARRIER_H
#define OSTREL_TRANSPORT_CARRIER_H

/// \file
/// One interface for every carrier of images: a Sender and a Receiver, chosen by the endpoint's
/// scheme (openSender, openReceiver). "shm://PATH" is the shared-memory carrier for consumers on
/// the same machine (ShmSender.h, ShmReceiver.h); every other endpoint is ZeroMQ's
/// (ImageSender.h, ImageReceiver.h). Both carry the wire format of WireFormat.h and check each
/// message the same way, so a consumer works on either.

#include <Ostrel/SDK/Image.h>
#include <Ostrel/Transport/WireFormat.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

namespace Ostrel::Transport {

/// What a consumer asks of its sender when it connects.
enum class ConsumerPolicy {
    Lossless, ///< every image: the sender holds up to its queue length of them for this consumer
    Latest,   ///< the newest image whenever it takes one; the ones it skipped are counted
};

/// The policy named "lossless" or "latest"; nothing for another text.
std::optional<ConsumerPolicy> consumerPolicyNamed(std::string_view name) noexcept;

/// "lossless" or "latest".
const char* nameOf(ConsumerPolicy policy) noexcept;

/// Whether \p endpoint names the shared-memory carrier: it starts with "shm://".
bool isSharedMemoryEndpoint(std::string_view endpoint) noexcept;

/// How images are distributed to receivers.
enum class SenderPattern {
    Push, ///< PUSH: each image goes to one connected PULL receiver (round robin); lossless
    Pub,  ///< PUB: each image goes to every subscribed SUB receiver (fan-out); the sender sees
          ///< the subscriptions (an XPUB socket), see ImageSender::awaitSubscriber()
};

/// What send() does while the send queue is full (the receivers are slower than the camera).
enum class QueueFullPolicy {
    Block, ///< wait until there is room (lossless); give up only at the deadline or interrupt()
    Drop,  ///< drop the image at once and count it
};

/// How a sender sends: the settings it is made with, copied by its constructor.
struct SenderOptions {
    /// ZeroMQ endpoint, for example "tcp://127.0.0.1:5555"; with bind, "tcp://127.0.0.1:*" picks a
    /// free port (see ImageSender::endpoint()). Or "shm://PATH": the shared-memory carrier, whose
    /// sender listens on a UNIX socket at PATH.
    std::string endpoint;
    /// Bind the endpoint (the default: receivers connect to the sender) or connect to it.
    bool bind = true;
    /// To one receiver per image (PUSH) or to every receiver (PUB).
    SenderPattern pattern = SenderPattern::Push;
    /// What send() does while the send queue is full.
    QueueFullPolicy whenFull = QueueFullPolicy::Block;
    /// Send high-water mark: at most this many images wait per connected receiver (ZMQ_SNDHWM
    /// counts whole multipart messages). Bounds the memory held by unsent images. At least 1.
    /// Over shared memory: the images a lossless consumer may hold at once.
    int highWaterMark = 4;
    /// How long closing the sender waits for queued images to be delivered (ZMQ_LINGER); 0 drops
    /// them at once, -1 waits without limit.
    std::chrono::milliseconds linger{2000};
    /// Shared memory only: the group (a gid) whose members may connect besides the owner; the
    /// socket is then 0660 with that group instead of 0600.
    std::optional<unsigned> shareWithGroup;
};

/// What became of an image handed to Sender::send().
enum class SendResult {
    Sent,      ///< the whole image was queued; the carrier releases it once transmitted (over
               ///< shared memory: to every consumer that took it, dropped for the others)
    Dropped,   ///< QueueFullPolicy::Drop and the queue was full: nothing was queued
    Abandoned, ///< QueueFullPolicy::Block, and the deadline passed or interrupt() was called
               ///< while waiting for room: nothing was queued
};

/// What a sender did since it was made (Sender::stats() gives a copy).
struct SenderStats {
    std::uint64_t sent = 0;         ///< images queued in full
    std::uint64_t sentBytes = 0;    ///< bytes of their frames (metadata text included)
    std::uint64_t dropped = 0;      ///< images refused under QueueFullPolicy::Drop
    std::uint64_t abandoned = 0;    ///< images given up at a deadline or on interrupt()
    std::uint64_t inFlight = 0;     ///< images handed to send() and not yet released
    std::uint64_t peakInFlight = 0; ///< the largest inFlight seen: the memory bound in images
    /// PUB: the receivers subscribed as of the last send() or awaitSubscriber(), counted by
    /// their subscriptions (a receiver of this library subscribes once, to every image); 0 for
    /// PUSH, which cannot tell.
    std::uint64_t subscribers = 0;
    std::uint64_t peakSubscribers = 0; ///< PUB: the most receivers subscribed at once
    /// PUB: images sent (and counted in sent) while no receiver was subscribed, which therefore
    /// reached nobody.
    std::uint64_t unheard = 0;
    /// Shared memory: parts that were not in shared memory and were copied into it once; 0 over
    /// ZeroMQ, which sends every part from its own memory.
    std::uint64_t copiedParts = 0;
    std::uint64_t copiedBytes = 0; ///< the bytes of those copied parts
};

/// The default of ReceiverOptions::maxFrameBytes: 1 GiB. Far above the largest part a camera
/// sends (an 8-megapixel 16-bit part is 16 MiB, large 3D parts are a few hundred MiB) and far
/// below what a receiver can afford to allocate for one frame of a peer that lies about it.
constexpr std::int64_t defaultMaxFrameBytes = std::int64_t{1} << 30;

/// How the receiver takes part: the counterpart of SenderPattern.
enum class ReceiverPattern {
    Pull, ///< PULL, for a PUSH sender
    Sub,  ///< SUB subscribed to everything, for a PUB sender
};

/// How a receiver receives: the settings it is made with, copied by its constructor.
struct ReceiverOptions {
    /// ZeroMQ endpoint, for example "tcp://127.0.0.1:5555", or "shm://PATH" for a shared-memory
    /// sender listening at PATH (which takes neither bind nor the Sub pattern).
    std::string endpoint;
    /// Connect to the endpoint (the default: the sender binds) or bind it.
    bool bind = false;
    /// From a PUSH sender (PULL) or from a PUB sender (SUB).
    ReceiverPattern pattern = ReceiverPattern::Pull;
    /// Receive high-water mark: at most this many images wait in the receiver's queue. At least 1.
    int highWaterMark = 4;
    /// Size of the kernel's receive buffer per connection (ZMQ_RCVBUF) in bytes; 0 keeps the
    /// system's default. Together with the high-water mark it bounds what a receiver that stops
    /// reading takes in before the sender's queue fills.
    int socketBufferBytes = 0;
    /// The largest frame (one part of a multipart message, frame 0 included) accepted, in bytes;
    /// 0: no limit. ZeroMQ reads a frame's size before its bytes and closes the connection of a
    /// peer that announces a larger one (ZMQ_MAXMSGSIZE), so such a frame is never allocated and
    /// never reaches the check; the rest of that peer's queued messages is lost with the
    /// connection. The limit is per frame: a message may hold several frames of this size.
    std::int64_t maxFrameBytes = defaultMaxFrameBytes;
    /// What this consumer asks for. Over shared memory the sender applies it; over ZeroMQ,
    /// Latest makes receive() take every message already queued and return the newest valid one,
    /// counting the others in ReceiverStats::skipped.
    ConsumerPolicy policy = ConsumerPolicy::Lossless;
    /// Shared memory only: the most segments the sender may have announced and not dropped at
    /// once (mapped or refused), and the most bytes of them mapped at once; a sender that goes
    /// over either breaks the protocol (ReceiverClosed), so it cannot use up this process's
    /// address space (the map count included). A sender's pool keeps a few hundred buffers at
    /// most, each its own segment: the defaults leave room for many more, and for an isolated
    /// plug-in's segments. At least 1 each.
    std::uint64_t maxSegments = 4096;
    std::uint64_t maxMappedBytes = std::uint64_t{64} << 30; ///< 64 GiB
};

/// What a receiver received since it was made (Receiver::stats()).
struct ReceiverStats {
    std::uint64_t images = 0;      ///< valid messages
    std::uint64_t bytes = 0;       ///< bytes of all frames of the valid messages
    std::uint64_t missing = 0;     ///< frames lost between valid messages (sequence gaps)
    std::uint64_t badMessages = 0; ///< messages that failed the check
    /// Connections ZeroMQ closed because the sender broke the protocol, most likely with a frame
    /// above maxFrameBytes; the receiver connected again each time. Counted by a receiver that
    /// connects: a bound one cannot tell such a close from a sender that went away, and the
    /// sender connects again by itself.
    std::uint64_t droppedConnections = 0;
    /// ConsumerPolicy::Latest: images skipped for newer ones (told by a shared-memory sender, or
    /// counted here over ZeroMQ).
    std::uint64_t skipped = 0;
    /// Images a shared-memory sender dropped for this consumer, its queue being full under
    /// QueueFullPolicy::Drop, as the sender told it; 0 over ZeroMQ, which cannot tell.
    std::uint64_t dropped = 0;
};

/// One received message, checked, whatever carried it. The frames are views of memory that
/// keeper keeps alive: ZeroMQ's messages, or a shared-memory mapping together with the release of
/// the image to its sender, which happens when the last copy of keeper goes (on any thread).
struct ReceivedMessage {
    /// The frames as they arrived; frame 0 is the metadata text, frame i the bytes of part i-1.
    std::vector<std::string_view> frames;
    /// Owns the memory the frames view; copies of it keep the frames valid after the message.
    std::shared_ptr<const void> keeper;
    /// The check's verdict; a message with an error is counted as bad, not as an image.
    MessageCheck check;
    /// Frame numbers of this message's source skipped since its previous message (valid
    /// messages only).
    std::uint64_t missing = 0;

    /// The frames' bytes, for checkMessage or for writing them out.
    const std::vector<std::string_view>& views() const noexcept { return frames; }
};

/// The sender went away (over shared memory: its socket closed) or ended its stream, with why.
class ReceiverClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A consumer's end of a carrier.
///
/// \par Thread safety
/// One thread uses a receiver; interrupt() may be called from any thread or a signal handler.
class Receiver {
public:
    virtual ~Receiver() = default;

    /// The endpoint in use: after binding "tcp://127.0.0.1:*", the one with the chosen port.
    virtual const std::string& endpoint() const noexcept = 0;

    /// Waits up to \p timeout for the next message and returns it checked, valid or not; nothing
    /// when the time passed or interrupt() was called first. The statistics count it.
    /// \throws ReceiverClosed when the sender is gone and nothing it sent is left to return;
    ///         what the carrier throws when it fails (zmq::error_t, std::system_error);
    ///         std::bad_alloc.
    virtual std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout) = 0;

    /// Makes a waiting receive(), and every later one, return nothing at once.
    /// Async-signal-safe.
    virtual void interrupt() noexcept = 0;

    /// The counts so far. The reference stays valid as long as the receiver, and what it shows
    /// changes with each receive(): read it on the receiving thread.
    virtual const ReceiverStats& stats() const noexcept = 0;
};

/// One consumer of a shared-memory sender, as the sender saw it. Every image sent while it was
/// connected is in exactly one of delivered, dropped, skipped and unreleased once it ended; while
/// it is connected, delivered includes the images it holds, and a latest consumer's image waiting
/// for it is in none yet.
struct ConsumerAccount {
    std::uint64_t number = 0; ///< 1, 2, ... in the order consumers first spoke
    std::int64_t pid = 0;     ///< the consumer's process, from its socket's credentials
    ConsumerPolicy policy = ConsumerPolicy::Lossless; ///< what it asked for when it connected
    /// Images announced to it: released by it, or (while connected) held.
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0; ///< lossless: not sent to it, its queue full under Drop
    /// latest: not sent to it, replaced by a newer image or without room in its queue (the one
    /// waiting when it ended too)
    std::uint64_t skipped = 0;
    /// Announced and held when it went away (the sender released them then): not in delivered.
    std::uint64_t unreleased = 0;
    bool connected = true; ///< still connected when the account was taken
    std::string ended;     ///< "" while connected; otherwise why it ended
};

/// A sender's end of a carrier.
///
/// \par Thread safety
/// One thread uses a sender; interrupt() may be called from any thread or a signal handler.
class Sender {
public:
    virtual ~Sender() = default;

    /// The endpoint in use: after binding "tcp://127.0.0.1:*", the one with the chosen port.
    virtual const std::string& endpoint() const noexcept = 0;

    /// Sends \p image, which other carriers may send too: its zmqPayload() must have been made
    /// while it had one owner (see shareImage). The carrier keeps a reference until its receivers
    /// are done with the image. Under QueueFullPolicy::Block, waits for room until \p deadline or
    /// interrupt().
    /// \throws std::invalid_argument when \p image is null or has no payload yet; what the
    ///         carrier throws when it fails.
    virtual SendResult send(std::shared_ptr<SDK::Image> image,
                            std::chrono::steady_clock::time_point deadline) = 0;

    /// Waits until a receiver can get images (PUB: a subscriber; shared memory: a first
    /// consumer; PUSH: true at once, its send() waits instead), until \p deadline or interrupt().
    virtual bool awaitReceiver(std::chrono::steady_clock::time_point deadline) = 0;

    /// Waits until every image sent is done with, or until \p deadline; returns how many were not.
    virtual std::uint64_t drain(std::chrono::steady_clock::time_point deadline) = 0;

    /// Makes a send() or awaitReceiver() that is waiting give up, and every later one that would
    /// wait. Async-signal-safe.
    virtual void interrupt() noexcept = 0;

    /// The counts so far.
    virtual SenderStats stats() const = 0;

    /// Shared memory: every consumer so far, in the order they connected. ZeroMQ: empty (it
    /// cannot tell its receivers apart).
    virtual std::vector<ConsumerAccount> consumers() const = 0;
};

/// Makes \p image's payload and shares it, for send() on one carrier or several.
/// \throws std::invalid_argument when \p image is null; what Image::zmqPayload() throws.
std::shared_ptr<SDK::Image> shareImage(std::unique_ptr<SDK::Image> image);

/// The sender of \p options' endpoint: "shm://PATH" the shared-memory carrier, anything else
/// ZeroMQ's on \p context (which must outlive it).
/// \throws what the carrier's constructor throws.
std::unique_ptr<Sender> openSender(zmq::context_t& context, SenderOptions options);

/// The receiver of \p options' endpoint, chosen as openSender chooses.
/// \throws what the carrier's constructor throws.
std::unique_ptr<Receiver> openReceiver(zmq::context_t& context, ReceiverOptions options);

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_CARRIER_H
