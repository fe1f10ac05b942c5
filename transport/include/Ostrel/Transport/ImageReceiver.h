#ifndef OSTREL_TRANSPORT_IMAGERECEIVER_H
#define OSTREL_TRANSPORT_IMAGERECEIVER_H

/// \file
/// Receives images sent by ImageSender (or any sender of the wire format in WireFormat.h),
/// checks each message and tracks lost frames.

#include <Ostrel/Transport/WireFormat.h>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Transport {

/// How the receiver takes part: the counterpart of SenderPattern.
enum class ReceiverPattern {
    Pull, ///< PULL, for a PUSH sender
    Sub,  ///< SUB subscribed to everything, for a PUB sender
};

struct ReceiverOptions {
    /// ZeroMQ endpoint, for example "tcp://127.0.0.1:5555".
    std::string endpoint;
    /// Connect to the endpoint (the default: the sender binds) or bind it.
    bool bind = false;
    ReceiverPattern pattern = ReceiverPattern::Pull;
    /// Receive high-water mark: at most this many images wait in the receiver's queue. At least 1.
    int highWaterMark = 4;
    /// Size of the kernel's receive buffer per connection (ZMQ_RCVBUF) in bytes; 0 keeps the
    /// system's default. Together with the high-water mark it bounds what a receiver that stops
    /// reading takes in before the sender's queue fills.
    int socketBufferBytes = 0;
};

/// One received message, checked.
struct ReceivedMessage {
    /// The frames as they arrived; frame 0 is the metadata text, frame i the bytes of part i-1.
    std::vector<zmq::message_t> frames;
    /// The check's verdict; a message with an error is counted as bad, not as an image.
    MessageCheck check;
    /// Frame numbers of this message's source skipped since its previous message (valid
    /// messages only).
    std::uint64_t missing = 0;

    /// The frames' bytes, for checkMessage or for writing them out.
    std::vector<std::string_view> views() const;
};

struct ReceiverStats {
    std::uint64_t images = 0;     ///< valid messages
    std::uint64_t bytes = 0;      ///< bytes of all frames of the valid messages
    std::uint64_t missing = 0;    ///< frames lost between valid messages (sequence gaps)
    std::uint64_t badMessages = 0;///< messages that failed the check
};

/// Receives multipart messages, checks each one with checkMessage and tracks the sequence of
/// detail 0 of every source with a SequenceTracker.
///
/// \par Thread safety
/// One thread uses a receiver; interrupt() may be called from any thread or a signal handler.
class ImageReceiver {
public:
    /// Opens the socket on \p context and connects or binds it.
    /// \throws std::invalid_argument for an empty endpoint or a high-water mark below 1;
    ///         std::runtime_error naming the endpoint and ZeroMQ's reason when it cannot be bound
    ///         or connected.
    ImageReceiver(zmq::context_t& context, ReceiverOptions options);
    ~ImageReceiver();
    ImageReceiver(const ImageReceiver&) = delete;
    ImageReceiver& operator=(const ImageReceiver&) = delete;

    /// The endpoint in use: after binding "tcp://127.0.0.1:*", the one with the chosen port.
    const std::string& endpoint() const noexcept { return m_endpoint; }

    /// Waits up to \p timeout for the next message and returns it checked, valid or not; nothing
    /// when the time passed or interrupt() was called first. The statistics count it.
    /// \throws zmq::error_t when ZeroMQ fails (other than by a timeout or a signal).
    std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout);

    /// Makes a waiting receive(), and every later one, return nothing at once.
    /// Async-signal-safe.
    void interrupt() noexcept;

    const ReceiverStats& stats() const noexcept { return m_stats; }

private:
    ReceiverOptions m_options;
    zmq::socket_t m_socket;
    std::string m_endpoint;
    SequenceTracker m_sequences;
    ReceiverStats m_stats;
    std::atomic<bool> m_interrupted{false};
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_IMAGERECEIVER_H
