#ifndef OSTREL_TRANSPORT_SHMRECEIVER_H
#define OSTREL_TRANSPORT_SHMRECEIVER_H

/// \file
/// Receives images from a ShmSender on the same machine (endpoint "shm://PATH") without copying
/// them: the parts are read-only mappings of the sender's shared memory.

#include <Ostrel/Transport/Carrier.h>
#include <atomic>
#include <memory>
#include <string>

namespace Ostrel::Transport {

/// A consumer of a ShmSender: connects to its socket, tells it ReceiverOptions::policy and
/// highWaterMark (the images this consumer may hold at once), maps the shared-memory segments it
/// is given (each only after checking it is sealed against shrinking and growing, and against new
/// writable mappings where the kernel has that seal, and that it holds the size announced), and
/// hands out every announced image as a ReceivedMessage whose frames view those mappings.
///
/// Every range the sender announces is checked against its segment before it is viewed: a range
/// outside it, or in a segment that is unknown or was refused, makes that message bad (its
/// check's error says why, it has no frames; ReceiverStats::badMessages counts it), and a packet
/// that is not a message of the protocol ends the stream with ReceiverClosed. The frames of the
/// other announcements get the wire format's checkMessage and a SequenceTracker, as over ZeroMQ.
/// ReceiverOptions::maxFrameBytes applies to every range; socketBufferBytes plays no part.
///
/// A message's keeper gives the image back to the sender when its last copy goes, on any thread,
/// also after the receiver is gone; the mappings go with the last message that views them. While
/// messages outlive the receiver, the connection stays open for their release: the sender sees a
/// consumer that holds them and takes nothing more.
///
/// \par Thread safety
/// One thread uses a receiver; interrupt() may be called from any thread or a signal handler.
class ShmReceiver : public Receiver {
public:
    /// Connects to the sender at \p options' endpoint and says hello.
    /// \throws std::invalid_argument for an endpoint that is not "shm://PATH" with a usable path,
    ///         a high-water mark below 1, bind or the Sub pattern (which the carrier does not
    ///         take); std::runtime_error naming the reason when it cannot connect.
    explicit ShmReceiver(ReceiverOptions options);
    /// Hands back the images that arrived and were not received, and closes the connection once
    /// no message is left. Throws nothing.
    ~ShmReceiver() override;
    ShmReceiver(const ShmReceiver&) = delete;
    ShmReceiver& operator=(const ShmReceiver&) = delete;

    const std::string& endpoint() const noexcept override;
    /// As Receiver::receive. A latest consumer asks for the newest image when it waits and none
    /// is queued. \throws ReceiverClosed when the sender went away, ended the stream or broke the
    ///         protocol, with why, once everything it sent before was received (and on every
    ///         later call); std::bad_alloc.
    std::optional<ReceivedMessage> receive(std::chrono::milliseconds timeout) override;
    void interrupt() noexcept override;
    const ReceiverStats& stats() const noexcept override;

    /// The receiver's state (its connection, its mappings), partly shared with its messages.
    struct Session;

private:
    std::unique_ptr<Session> m_session;
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_SHMRECEIVER_H
