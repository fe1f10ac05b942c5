#ifndef OSTREL_TRANSPORT_SENDERSINK_H
#define OSTREL_TRANSPORT_SENDERSINK_H

/// \file
/// An ImageSink (Ostrel/Host/ImageSink.h) that sends each image with a Sender (Carrier.h): a
/// CameraSession's run streamed over ZeroMQ or shared memory without copying the images.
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

namespace Ostrel::Transport {

/// Sends with \p sender (any carrier): SendResult::Sent is taken, Dropped is dropped
/// (Host::DropReason::Full), and Abandoned is dropped (Host::DropReason::Abandoned) as the last
/// image of the run, since the sender gave up (its deadline passed, or Sender::interrupt()).
/// finish() waits for the queued images to leave (Sender::drain) and returns how many had not.
///
/// \par Ownership
/// The sink uses \p sender, which must outlive it; the images belong to the sender once sent.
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

    /// Sender::send(\p image, shared, the deadline).
    /// \throws what shareImage and Sender::send throw.
    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override;
    /// Sender::drain(\p deadline).
    /// \throws what Sender::drain throws.
    std::uint64_t finish(std::chrono::steady_clock::time_point deadline) override;

private:
    Sender& m_sender;
    std::chrono::steady_clock::time_point m_deadline;
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_SENDERSINK_H
