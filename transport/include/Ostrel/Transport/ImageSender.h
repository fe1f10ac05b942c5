#ifndef OSTREL_TRANSPORT_IMAGESENDER_H
#define OSTREL_TRANSPORT_IMAGESENDER_H

/// \file
/// Sends Ostrel images over ZeroMQ without copying their bytes (wire format: WireFormat.h).

#include <Ostrel/SDK/Image.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

namespace Ostrel::Transport {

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

/// How an ImageSender sends: the settings it is made with, copied by its constructor.
struct SenderOptions {
    /// ZeroMQ endpoint, for example "tcp://127.0.0.1:5555"; with bind, "tcp://127.0.0.1:*" picks a
    /// free port (see ImageSender::endpoint()).
    std::string endpoint;
    /// Bind the endpoint (the default: receivers connect to the sender) or connect to it.
    bool bind = true;
    /// To one receiver per image (PUSH) or to every receiver (PUB).
    SenderPattern pattern = SenderPattern::Push;
    /// What send() does while the send queue is full.
    QueueFullPolicy whenFull = QueueFullPolicy::Block;
    /// Send high-water mark: at most this many images wait per connected receiver (ZMQ_SNDHWM
    /// counts whole multipart messages). Bounds the memory held by unsent images. At least 1.
    int highWaterMark = 4;
    /// How long closing the sender waits for queued images to be delivered (ZMQ_LINGER); 0 drops
    /// them at once, -1 waits without limit.
    std::chrono::milliseconds linger{2000};
};

/// Observes the release of the frames and images an ImageSender sent; a test hook showing that
/// ZeroMQ sent the image's own bytes and released the image only after its last frame. Called on
/// ZeroMQ's I/O thread or on the sending thread, so implementations must be thread-safe and must
/// not throw.
class SendObserver {
public:
    virtual ~SendObserver() = default;
    /// ZeroMQ released a frame referring to \p data: frame 0 refers to the payload's
    /// metadataJson text, frame i to the image's buffer i-1.
    virtual void frameReleased(const void* data) noexcept = 0;
    /// The image whose buffers start at \p firstBuffer (null for an image without parts) was
    /// destroyed, after all its frames were released.
    virtual void imageReleased(const void* firstBuffer) noexcept = 0;
};

/// What became of an image handed to ImageSender::send().
enum class SendResult {
    Sent,      ///< the whole image was queued; ZeroMQ releases it once transmitted
    Dropped,   ///< QueueFullPolicy::Drop and the queue was full: nothing was queued
    Abandoned, ///< QueueFullPolicy::Block, and the deadline passed or interrupt() was called
               ///< while waiting for room: nothing was queued
};

/// What an ImageSender did since it was made (ImageSender::stats() gives a copy).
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
};

/// Sends images as multipart messages whose frames refer to the image's own memory.
///
/// send() takes the image over. Frame 0 refers to the payload's metadata text, frame i to part
/// i-1's buffer; each frame is made with zmq_msg_init_data and a free function that drops one
/// reference to a shared holder of the image. The image is destroyed when ZeroMQ releases the
/// last of its frames, which may happen on ZeroMQ's I/O thread, after send() returned, or when
/// the context terminates. A message is queued whole or not at all.
///
/// \par Ownership
/// The sender uses \p context, which must outlive it (and ZeroMQ's closing of the context waits
/// for the images still in flight). Images sent belong to the sender from send() on; none is
/// ever handed back.
///
/// \par Thread safety
/// One thread uses a sender; interrupt() may be called from any thread or a signal handler.
class ImageSender {
public:
    /// Opens the socket on \p context and binds or connects it; \p options are copied.
    /// \throws std::invalid_argument for an empty endpoint or a high-water mark below 1;
    ///         std::runtime_error naming the endpoint and ZeroMQ's reason when it cannot be bound
    ///         or connected (for example "Address already in use").
    ImageSender(zmq::context_t& context, SenderOptions options);
    /// Closes the socket. ZeroMQ goes on delivering the images still queued for
    /// SenderOptions::linger (none after a drain() that found some undelivered) and destroys
    /// each one on its I/O thread after its last frame; the context's closing waits for that.
    /// Throws nothing.
    ~ImageSender();
    ImageSender(const ImageSender&) = delete;
    ImageSender& operator=(const ImageSender&) = delete;

    /// The endpoint in use: after binding "tcp://127.0.0.1:*", the one with the chosen port.
    /// Valid as long as the sender.
    const std::string& endpoint() const noexcept { return m_endpoint; }

    /// Queues \p image as one multipart message, without copying its bytes.
    ///
    /// An image is queued whenever the queue has room, even after \p deadline. When it is full,
    /// QueueFullPolicy::Block waits for room until \p deadline or interrupt(), and
    /// QueueFullPolicy::Drop does not wait. An image that is not queued is destroyed before send()
    /// returns. With the PUB pattern an image that no receiver subscribed to counts as sent, and
    /// as unheard (SenderStats::unheard).
    /// \throws std::invalid_argument when \p image is null; what Image::zmqPayload() throws;
    ///         zmq::error_t when ZeroMQ fails otherwise (the image is destroyed then too).
    SendResult send(std::unique_ptr<SDK::Image> image,
                    std::chrono::steady_clock::time_point deadline =
                        std::chrono::steady_clock::time_point::max());

    /// Makes a send() that is waiting for room, and every later one that would wait, give up
    /// with SendResult::Abandoned, and an awaitSubscriber() return. Async-signal-safe.
    void interrupt() noexcept;

    /// PUB: waits until at least one receiver is subscribed, until \p deadline or until
    /// interrupt(), whichever comes first, and returns whether one is (a deadline already past
    /// only takes in the subscriptions that arrived). A PUB socket sends an image only to the
    /// subscriptions that reached it before: images sent before that reach nobody. PUSH: returns
    /// true at once (its send() waits for a receiver instead).
    /// \throws zmq::error_t when ZeroMQ fails.
    bool awaitSubscriber(std::chrono::steady_clock::time_point deadline);

    /// Waits until every image queued by send() has left the socket (ZeroMQ released it after
    /// handing its bytes to the operating system), or until \p deadline, whichever comes first;
    /// interrupt() does not cut the wait short. Returns how many images had not left by then (0:
    /// all did). When some had not, the linger time is set to 0, so that closing the sender
    /// discards them at once instead of delivering some later, after they were counted as lost.
    /// Meant for the end of a stream: a later send() works, but the sender closes without
    /// lingering. "Left" is as far as this process can tell: ZeroMQ also releases the images it
    /// discards because their receiver went away, and copies a small last frame (under 8 kB)
    /// into its output batch before the operating system has it. The other way round, ZeroMQ
    /// releases an image only when it takes up the next one, so the one image it was writing
    /// when the receiver stalled may have all its bytes with the operating system and still
    /// count as left: the count is exact or one above the images the receiver will get.
    /// \throws zmq::error_t when the linger time cannot be set.
    std::uint64_t drain(std::chrono::steady_clock::time_point deadline);

    /// The counts so far. inFlight and peakInFlight change on ZeroMQ's I/O thread as images are
    /// released, so they are read as they are at the moment of the call.
    SenderStats stats() const noexcept;

    /// Installs a release observer for the images sent from now on (null removes it); the
    /// sender and those images share its ownership. Throws nothing.
    void setObserver(std::shared_ptr<SendObserver> observer);

    /// State shared with the holders of the images in flight, which may outlive the sender.
    struct Shared;

private:
    SendResult sendFirstFrame(zmq::message_t& frame, bool more,
                              std::chrono::steady_clock::time_point deadline);
    void sendFollowingFrame(zmq::message_t& frame, bool more);
    void takeSubscriptions();

    SenderOptions m_options;
    std::shared_ptr<Shared> m_shared;
    zmq::socket_t m_socket;
    std::string m_endpoint;
    std::shared_ptr<SendObserver> m_observer;
    std::atomic<bool> m_interrupted{false};
    SenderStats m_stats;
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_IMAGESENDER_H
