/*
 * Passes each image to one or more senders and merges their answers into one result. The senders
 * share a single image rather than copies, and are held as plain pointers that must outlive the
 * sink. At the end, finish drains them in turn and records what each left undelivered.
 */
#include <Ostrel/Transport/SenderSink.h>
#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Ostrel::Transport {

SenderSink::SenderSink(Sender& sender, std::chrono::steady_clock::time_point deadline)
    : SenderSink(std::vector<Sender*>{&sender}, deadline) {}

SenderSink::SenderSink(std::vector<Sender*> senders, std::chrono::steady_clock::time_point deadline)
    : m_senders(std::move(senders)), m_deadline(deadline), m_undelivered(m_senders.size(), 0) {
    // A null is refused here because consume and finish dereference every pointer unchecked.
    if (m_senders.empty() ||
        std::find(m_senders.begin(), m_senders.end(), nullptr) != m_senders.end()) {
        throw std::invalid_argument("SenderSink: no sender, or a null one");
    }
}

Host::SinkResult SenderSink::consume(std::unique_ptr<SDK::Image> image) {
    const std::shared_ptr<SDK::Image> shared = shareImage(std::move(image));
    bool sent = false;
    for (Sender* sender : m_senders) {
        switch (sender->send(shared, m_deadline)) {
        case SendResult::Sent:
            sent = true;
            break;
        case SendResult::Dropped:
            break;
        // Ends the loop at once: later senders never see the image, and an earlier Sent no longer
        // counts.
        case SendResult::Abandoned:
            return Host::SinkResult::dropped(Host::DropReason::Abandoned, false);
        }
    }
    // One Sent is enough; Full means every sender dropped it.
    return sent ? Host::SinkResult::took() : Host::SinkResult::dropped(Host::DropReason::Full);
}

std::uint64_t SenderSink::finish(std::chrono::steady_clock::time_point deadline) {
    std::uint64_t total = 0;
    for (std::size_t index = 0; index < m_senders.size(); ++index) {
        m_undelivered[index] = m_senders[index]->drain(deadline);
        total += m_undelivered[index];
    }
    return total;
}

} // namespace Ostrel::Transport
