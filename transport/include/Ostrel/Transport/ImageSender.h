#ifndef OSTREL_TRANSPORT_IMAGESENDER_H
#define OSTREL_TRANSPORT_IMAGESENDER_H

/// \file
/// Sends Ostrel images over ZeroMQ without copying their bytes (wire format: WireFormat.h).

#include <Ostrel/SDK/Image.h>
#include <Ostrel/Transport/Carrier.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

namespace Ostrel::Transport {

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
class ImageSender final : public Sender {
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
    ~ImageSender() override;
    ImageSender(const ImageSender&) = delete;
    ImageSender& operator=(const ImageSender&) = delete;

    /// The endpoint in use: after binding "tcp://127.0.0.1:*", the one with the chosen port.
    /// Valid as long as the sender.
    const std::string& endpoint() const noexcept override { return m_endpoint; }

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
    /// The same for an image other carriers may send too (see Sender::send): it is destroyed
    /// when ZeroMQ released its last frame and the other owners let go.
    /// \throws std::invalid_argument when \p image is null or has no payload; zmq::error_t.
    SendResult send(std::shared_ptr<SDK::Image> image,
                    std::chrono::steady_clock::time_point deadline) override;

    /// Makes a send() that is waiting for room, and every later one that would wait, give up
    /// with SendResult::Abandoned, and an awaitSubscriber() return. Async-signal-safe.
    void interrupt() noexcept override;

    /// PUB: waits until at least one receiver is subscribed, until \p deadline or until
    /// interrupt(), whichever comes first, and returns whether one is (a deadline already past
    /// only takes in the subscriptions that arrived). A PUB socket sends an image only to the
    /// subscriptions that reached it before: images sent before that reach nobody. PUSH: returns
    /// true at once (its send() waits for a receiver instead).
    /// \throws zmq::error_t when ZeroMQ fails.
    bool awaitSubscriber(std::chrono::steady_clock::time_point deadline);
    /// awaitSubscriber().
    bool awaitReceiver(std::chrono::steady_clock::time_point deadline) override {
        return awaitSubscriber(deadline);
    }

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
    std::uint64_t drain(std::chrono::steady_clock::time_point deadline) override;

    /// The counts so far. inFlight and peakInFlight change on ZeroMQ's I/O thread as images are
    /// released, so they are read as they are at the moment of the call.
    SenderStats stats() const noexcept override;

    /// Empty: ZeroMQ does not tell its receivers apart.
    std::vector<ConsumerAccount> consumers() const override { return {}; }

    /// Installs a release observer for the images sent from now on (null removes it); the
    /// sender and those images share its ownership. Throws nothing.
    void setObserver(std::shared_ptr<SendObserver> observer);

    /// State shared with the holders of the images in flight, which may outlive the sender.
    struct Shared;

private:
    SendResult sendShared(std::shared_ptr<SDK::Image> image,
                          std::chrono::steady_clock::time_point deadline);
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
