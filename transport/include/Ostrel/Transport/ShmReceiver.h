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

/// A consumer of a ShmSender: connects to its socket (when it is there: a consumer may start
/// before its sender), checks who listens (a sender of this user, or of another user that shares
/// its socket with a group of this process: the socket file is that user's, 0660, of the group),
/// tells it ReceiverOptions::policy and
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
/// ReceiverOptions::maxFrameBytes applies to every range; socketBufferBytes plays no part. At most
/// ReceiverOptions::maxSegments segments and maxMappedBytes bytes of them are kept at once: a
/// sender that announces more breaks the protocol. The metadata text is copied before its check,
/// so that what was checked cannot change under the message.
///
/// A message's keeper gives the image back to the sender when its last copy goes, on any thread,
/// also after the receiver is gone; the mappings go with the last message that views them. A
/// release never waits: when the sender does not read for a while and the socket is full, it is
/// kept and sent by the next release or receive() once there is room, and none is lost while the
/// connection lives. While messages outlive the receiver, the connection stays open for their
/// release: the sender sees a consumer that holds them and takes nothing more.
///
/// \par Thread safety
/// One thread uses a receiver; interrupt() may be called from any thread or a signal handler.
class ShmReceiver : public Receiver {
public:
    /// Makes one attempt, without waiting, to connect to the sender at \p options' endpoint and
    /// say hello; when nobody listens there yet (no socket, a refused connection, a full
    /// backlog), receive() tries again.
    /// \throws std::invalid_argument for an endpoint that is not "shm://PATH" with a usable path,
    ///         a high-water mark, maxSegments or maxMappedBytes below 1, bind or the Sub pattern
    ///         (which the carrier does not take); std::runtime_error naming the reason when the
    ///         attempt failed otherwise (the listener is not trusted, the connection failed).
    explicit ShmReceiver(ReceiverOptions options);
    /// Hands back the images that arrived and were not received, and closes the connection once
    /// no message is left. Throws nothing.
    ~ShmReceiver() override;
    ShmReceiver(const ShmReceiver&) = delete;
    ShmReceiver& operator=(const ShmReceiver&) = delete;

    const std::string& endpoint() const noexcept override;
    /// As Receiver::receive. Not connected yet, it tries to connect every 50 ms within
    /// \p timeout (nothing when no sender came; a sender that went away after it connected is
    /// not waited for again). A latest consumer asks for the newest image when it waits and none
    /// is queued. \throws ReceiverClosed when the sender went away, ended the stream or broke the
    ///         protocol, or the one that came cannot be connected to or is not trusted (as the
    ///         constructor), with why, once everything it sent before was received (and on every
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
