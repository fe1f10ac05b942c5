#ifndef OSTREL_TRANSPORT_SENDERSINK_H
#define OSTREL_TRANSPORT_SENDERSINK_H

/// \file
/// An ImageSink (Ostrel/Host/ImageSink.h) that sends each image with a Sender (Carrier.h), or
/// with several at once: a CameraSession's run streamed over ZeroMQ, shared memory or both without
/// copying the images.
///
/// \code
/// zmq::context_t context(1);                           // outlives the sender
/// Ostrel::Transport::ImageSender sender(context, senderOptions);
/// Ostrel::Transport::SenderSink sink(sender);
/// const Ostrel::Host::ImageAccount account = session.run(sink, limits);
/// // account.notCompleted: images sent but still queued when the run's finish time ended
/// \endcode

#include <Ostrel/Host/ImageSink.h>
#include <Ostrel/Transport/Carrier.h>
#include <Ostrel/Transport/ImageSender.h> // the sender of the usual case, as in the example above
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace Ostrel::Transport {

/// Sends with \p sender (any carrier): SendResult::Sent is taken, Dropped is dropped
/// (Host::DropReason::Full), and Abandoned is dropped (Host::DropReason::Abandoned) as the last
/// image of the run, since the sender gave up (its deadline passed, or Sender::interrupt()).
/// finish() waits for the queued images to leave (Sender::drain) and returns how many had not.
///
/// With several senders (fan-out), each image is shared once (shareImage) and sent on every
/// sender in order, each applying its own QueueFullPolicy and counting its own drops
/// (SenderStats::dropped). The image is taken when no sender gave up on it and at least one sent
/// it; dropped (Full) when every sender dropped it; abandoned as soon as one sender gave up (the
/// senders after it are not tried). With one sender this is the behaviour above.
///
/// \par Ownership
/// The sink uses its senders, which must outlive it; the images belong to them once sent.
///
/// \par Thread safety
/// One thread uses the sink and its sender (the Sender's rule); Sender::interrupt() may
/// still be called from any thread or a signal handler.
class SenderSink : public Host::ImageSink {
public:
    /// Sends through \p sender; a send waiting for room (QueueFullPolicy::Block) gives up at
    /// \p deadline.
    explicit SenderSink(Sender& sender, std::chrono::steady_clock::time_point deadline =
                                            std::chrono::steady_clock::time_point::max());
    /// Sends through every one of \p senders (none null; at least one).
    /// \throws std::invalid_argument when \p senders is empty or holds a null.
    explicit SenderSink(std::vector<Sender*> senders,
                        std::chrono::steady_clock::time_point deadline =
                            std::chrono::steady_clock::time_point::max());

    /// Sender::send(\p image, shared, the deadline) on each sender.
    /// \throws what shareImage and Sender::send throw.
    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override;
    /// Sender::drain(\p deadline) on each sender, all with the same deadline; returns the sum of
    /// what they had not delivered (an image still held by two senders counts twice), and
    /// undelivered() what each had not.
    /// \throws what Sender::drain throws.
    std::uint64_t finish(std::chrono::steady_clock::time_point deadline) override;

    /// Per sender, in the constructor's order, what its drain in the last finish() returned; 0s
    /// before finish().
    const std::vector<std::uint64_t>& undelivered() const noexcept { return m_undelivered; }

private:
    std::vector<Sender*> m_senders;
    std::chrono::steady_clock::time_point m_deadline;
    std::vector<std::uint64_t> m_undelivered;
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_SENDERSINK_H
