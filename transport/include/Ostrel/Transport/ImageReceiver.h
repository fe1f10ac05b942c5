#ifndef OSTREL_TRANSPORT_IMAGERECEIVER_H
#define OSTREL_TRANSPORT_IMAGERECEIVER_H

/// \file
/// Receives images sent by ImageSender (or any sender of the wire format in WireFormat.h),
/// checks each message and tracks lost frames.

#include <Ostrel/Transport/WireFormat.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

namespace Ostrel::Transport {

/// The default of ReceiverOptions::maxFrameBytes: 1 GiB. Far above the largest part a camera
/// sends (an 8-megapixel 16-bit part is 16 MiB, large 3D parts are a few hundred MiB) and far
/// below what a receiver can afford to allocate for one frame of a peer that lies about it.
constexpr std::int64_t defaultMaxFrameBytes = std::int64_t{1} << 30;

/// How the receiver takes part: the counterpart of SenderPattern.
enum class ReceiverPattern {
    Pull, ///< PULL, for a PUSH sender
    Sub,  ///< SUB subscribed to everything, for a PUB sender
};

/// How an ImageReceiver receives: the settings it is made with, copied by its constructor.
struct ReceiverOptions {
    /// ZeroMQ endpoint, for example "tcp://127.0.0.1:5555".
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
};

/// One received message, checked. It owns its frames: their bytes, and the views of them, stay
/// valid as long as the message.
struct ReceivedMessage {
    /// The frames as they arrived; frame 0 is the metadata text, frame i the bytes of part i-1.
    std::vector<zmq::message_t> frames;
    /// The check's verdict; a message with an error is counted as bad, not as an image.
    MessageCheck check;
    /// Frame numbers of this message's source skipped since its previous message (valid
    /// messages only).
    std::uint64_t missing = 0;

    /// The frames' bytes, for checkMessage or for writing them out.
    /// \throws std::bad_alloc only.
    std::vector<std::string_view> views() const;
};

/// What an ImageReceiver received since it was made (ImageReceiver::stats()).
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
};

/// Receives multipart messages, checks each one with checkMessage and tracks the sequence of
/// detail 0 of every source with a SequenceTracker.
///
/// ZeroMQ gives up on a connection whose peer broke the protocol (a frame above
/// ReceiverOptions::maxFrameBytes, for one) and, unlike after a connection lost, does not
/// connect again. A receiver that connects watches for that while it waits for messages: it
/// counts the connection in ReceiverStats::droppedConnections and connects again.
///
/// \par Ownership
/// The receiver uses \p context, which must outlive it. Each message received belongs to the
/// caller.
///
/// \par Thread safety
/// One thread uses a receiver; interrupt() may be called from any thread or a signal handler.
class ImageReceiver {
public:
    /// Opens the socket on \p context and connects or binds it; \p options are copied.
    /// \throws std::invalid_argument for an empty endpoint, a high-water mark below 1 or a
    ///         negative socket buffer size or maximum frame size;
    ///         std::runtime_error naming the endpoint and ZeroMQ's reason when it cannot be bound
    ///         or connected.
    ImageReceiver(zmq::context_t& context, ReceiverOptions options);
    /// Closes the socket at once: messages that arrived but were not received are discarded.
    /// Throws nothing.
    ~ImageReceiver();
    ImageReceiver(const ImageReceiver&) = delete;
    ImageReceiver& operator=(const ImageReceiver&) = delete;

    /// The endpoint in use: after binding "tcp://127.0.0.1:*", the one with the chosen port.
    /// Valid as long as the receiver.
    const std::string& endpoint() const noexcept { return m_endpoint; }

    /// Waits up to \p timeout for the next message and returns it checked, valid or not; nothing
    /// when the time passed or interrupt() was called first. The statistics count it.
    /// \throws zmq::error_t when ZeroMQ fails (other than by a timeout or a signal);
    ///         std::bad_alloc. A message taken from the socket before the failure is lost.
    std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout);

    /// Makes a waiting receive(), and every later one, return nothing at once.
    /// Async-signal-safe.
    void interrupt() noexcept;

    /// The counts so far. The reference stays valid as long as the receiver, and what it shows
    /// changes with each receive(): read it on the receiving thread.
    const ReceiverStats& stats() const noexcept { return m_stats; }

private:
    void watchConnection();

    ReceiverOptions m_options;
    zmq::socket_t m_socket;
    zmq::socket_t m_events; ///< the socket's disconnections, for a receiver that connects
    std::optional<std::chrono::steady_clock::time_point> m_droppedAt; ///< not reconnecting since
    std::string m_endpoint;
    SequenceTracker m_sequences;
    ReceiverStats m_stats;
    std::atomic<bool> m_interrupted{false};
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_IMAGERECEIVER_H
