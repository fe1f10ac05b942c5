#ifndef OSTREL_TRANSPORT_IMAGERECEIVER_H
#define OSTREL_TRANSPORT_IMAGERECEIVER_H

/// \file
/// Receives images sent by ImageSender (or any sender of the wire format in WireFormat.h),
/// checks each message and tracks lost frames.

#include <Ostrel/Transport/Carrier.h>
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
class ImageReceiver final : public Receiver {
public:
    /// Opens the socket on \p context and connects or binds it; \p options are copied.
    /// \throws std::invalid_argument for an empty endpoint, a high-water mark below 1 or a
    ///         negative socket buffer size or maximum frame size;
    ///         std::runtime_error naming the endpoint and ZeroMQ's reason when it cannot be bound
    ///         or connected.
    ImageReceiver(zmq::context_t& context, ReceiverOptions options);
    /// Closes the socket at once: messages that arrived but were not received are discarded.
    /// Throws nothing.
    ~ImageReceiver() override;
    ImageReceiver(const ImageReceiver&) = delete;
    ImageReceiver& operator=(const ImageReceiver&) = delete;

    /// The endpoint in use: after binding "tcp://127.0.0.1:*", the one with the chosen port.
    /// Valid as long as the receiver.
    const std::string& endpoint() const noexcept override { return m_endpoint; }

    /// Waits up to \p timeout for the next message and returns it checked, valid or not; nothing
    /// when the time passed or interrupt() was called first. The statistics count it. Under
    /// ConsumerPolicy::Latest, the messages already queued behind the one received are taken too
    /// and the newest valid one is returned; the valid ones passed over count as skipped, the bad
    /// ones as bad. The message's keeper owns its ZeroMQ frames.
    /// \throws zmq::error_t when ZeroMQ fails (other than by a timeout or a signal);
    ///         std::bad_alloc. A message taken from the socket before the failure is lost.
    std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout) override;

    /// Makes a waiting receive(), and every later one, return nothing at once.
    /// Async-signal-safe.
    void interrupt() noexcept override;

    /// The counts so far. The reference stays valid as long as the receiver, and what it shows
    /// changes with each receive(): read it on the receiving thread.
    const ReceiverStats& stats() const noexcept override { return m_stats; }

private:
    void watchConnection();
    /// The next message's frames, waiting until \p deadline at most; false when none came.
    bool receiveFrames(std::vector<zmq::message_t>& frames,
                       std::chrono::steady_clock::time_point deadline);
    /// Appends \p first and the frames of its message that follow it to \p frames.
    void takeRest(zmq::message_t first, std::vector<zmq::message_t>& frames);
    /// The next message's frames if one is already queued (Latest); false when none is.
    bool receiveQueued(std::vector<zmq::message_t>& frames);
    /// Frames made into a message: checked and counted.
    ReceivedMessage checked(std::vector<zmq::message_t> frames);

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
