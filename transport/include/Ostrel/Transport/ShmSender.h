#ifndef OSTREL_TRANSPORT_SHMSENDER_H
#define OSTREL_TRANSPORT_SHMSENDER_H

/// \file
/// Sends images to consumers on the same machine (endpoint "shm://PATH") without copying them:
/// their parts live in shared memory that each consumer maps read-only (ShmReceiver.h).

#include <Ostrel/Transport/Carrier.h>
#include <memory>
#include <string>

namespace Ostrel::Transport {

/// The sender of the shared-memory carrier: listens on a UNIX socket at PATH and announces every
/// image to every consumer that connected, each by its own policy.
///
/// A part that lies in a registered shared-memory segment (Host::Shm::findShared) is announced
/// where it is; any other part is copied once into the process's pool (Host::Shm::allocateShared;
/// SenderStats::copiedParts and copiedBytes count them). Each segment goes to each consumer once,
/// with its descriptor, and is dropped when its owner retired it and no image held names it. An
/// image is kept until every consumer it went to released it, or ended.
///
/// A lossless consumer holds at most its queue length of images at once (the smaller of
/// SenderOptions::highWaterMark and what it asked for); while one is full, QueueFullPolicy::Block
/// makes send() wait for room in every lossless consumer and Drop drops the image for that
/// consumer alone, counting it in its account. A latest consumer is announced one image each time
/// it asks, and holds at most its queue length of images, the one waiting for it included: a
/// take while it holds its queue length is answered once it released one; the image waiting for
/// it is replaced by a newer one, and an image for which it has no room goes past it: both count
/// as skipped. No
/// consumer waits on another: send() writes an announcement into a consumer's socket itself,
/// without waiting, when nothing waits before it there and the socket has room (one wake-up from
/// send() to the consumer); what does not fit is written by the sender's own I/O thread, which
/// never blocks on one consumer either. Before send() counts a lossless consumer full, it reads
/// the releases that consumer already sent. SenderOptions::pattern plays no part: every consumer
/// is served by its own policy.
///
/// The socket is owner-only (0600), or 0660 with SenderOptions::shareWithGroup's group, from the
/// moment it exists; a peer of another user (or, with the group, of another group) is closed at
/// once and counted (refusedPeers). A peer is of the group by its primary group or by one of its
/// supplementary groups (where the kernel tells them: SO_PEERGROUPS, Linux 4.13; elsewhere by
/// its primary group alone). A consumer that goes away or breaks the protocol is closed, its
/// images are released, and its account says why (ConsumerAccount::ended). The buffers of the
/// images it still held are not reused until it closed its end of the connection (or released
/// them): it may still map them. A consumer that leaves more than 64 segments' descriptors unread
/// in its socket is ended as stalled (descriptors in flight count against the user's
/// RLIMIT_NOFILE); when the kernel has no room for a descriptor, the consumer with the most unread
/// ones is ended and the others wait.
///
/// Connections are at most a quarter of RLIMIT_NOFILE (at least 8, at most 1024; the ended ones
/// whose images are kept count until their peers closed); a peer past that is closed at once,
/// and so is one that said no hello within 2 s. A consumer has an account once it sent a packet
/// (a peer that connects and goes, as a sender's check of PATH, has none); the latest 256 ended
/// accounts are kept, the older ones summed in forgottenConsumers(). When the process has no
/// descriptor left for a new connection, the sender leaves the listener alone for 100 ms.
///
/// \par Thread safety
/// One thread uses a sender; interrupt() may be called from any thread or a signal handler;
/// stats(), consumers(), refusedPeers() and forgottenConsumers() from any thread.
class ShmSender : public Sender {
public:
    /// Listens at the endpoint's PATH, replacing a stale socket file there, and starts the I/O
    /// thread. Its check of PATH does not wait for a sender that does not accept.
    /// \throws std::invalid_argument for an endpoint that is not "shm://PATH" with a usable path,
    ///         a high-water mark below 1 or bind false; std::runtime_error when PATH is a socket
    ///         another sender listens on ("shm://PATH is in use by another sender"), is not a
    ///         socket (it is left as it is) or the socket cannot be made.
    explicit ShmSender(SenderOptions options);
    /// Removes the socket file, tells every consumer the stream ended (waiting at most
    /// SenderOptions::linger, and at most 2 s, for a stalled one), closes the connections and
    /// releases every image. Consumers keep their mappings of what they still hold. Throws
    /// nothing.
    ~ShmSender() override;
    ShmSender(const ShmSender&) = delete;
    ShmSender& operator=(const ShmSender&) = delete;

    const std::string& endpoint() const noexcept override;
    /// As Sender::send. An image sent while no consumer is connected reaches nobody and counts
    /// as sent and unheard. Dropped only when every connected consumer dropped it.
    /// \throws std::invalid_argument when \p image is null or has no payload; std::length_error
    ///         when its parts are too many to announce in one message; std::runtime_error when a
    ///         part cannot be put in shared memory. The image is not sent then.
    SendResult send(std::shared_ptr<SDK::Image> image,
                    std::chrono::steady_clock::time_point deadline =
                        std::chrono::steady_clock::time_point::max()) override;
    /// Waits until a consumer said hello, until \p deadline or interrupt().
    bool awaitReceiver(std::chrono::steady_clock::time_point deadline) override;
    /// Waits until every lossless consumer released every image it was announced, or until
    /// \p deadline (interrupt() does not cut it short); returns how many they still held then.
    std::uint64_t drain(std::chrono::steady_clock::time_point deadline) override;
    void interrupt() noexcept override;
    /// The counts so far; subscribers are the consumers connected now.
    SenderStats stats() const override;
    std::vector<ConsumerAccount> consumers() const override;
    /// Peers closed at once for their credentials (another user, or not of the group).
    std::uint64_t refusedPeers() const;
    /// The ended accounts consumers() no longer gives (it keeps the latest ended ones), summed.
    struct ForgottenConsumers {
        std::uint64_t consumers = 0;  ///< how many accounts were let go
        std::uint64_t delivered = 0;  ///< their ConsumerAccount::delivered, summed
        std::uint64_t dropped = 0;    ///< their ConsumerAccount::dropped, summed
        std::uint64_t skipped = 0;    ///< their ConsumerAccount::skipped, summed
        std::uint64_t unreleased = 0; ///< their ConsumerAccount::unreleased, summed
    };
    /// The sums of the ended accounts let go so far. May be called from any thread.
    ForgottenConsumers forgottenConsumers() const;

    /// The state the sending thread and the I/O thread share.
    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_SHMSENDER_H
