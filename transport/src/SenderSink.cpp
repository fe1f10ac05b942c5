#include <Ostrel/Transport/SenderSink.h>
#include <utility>

namespace Ostrel::Transport {

SenderSink::SenderSink(Sender& sender, std::chrono::steady_clock::time_point deadline)
    : m_sender(sender), m_deadline(deadline) {}

Host::SinkResult SenderSink::consume(std::unique_ptr<SDK::Image> image) {
    switch (m_sender.send(shareImage(std::move(image)), m_deadline)) {
    case SendResult::Sent:
        return Host::SinkResult::took();
    case SendResult::Dropped:
        return Host::SinkResult::dropped(Host::DropReason::Full);
    case SendResult::Abandoned:
        break;
    }
    return Host::SinkResult::dropped(Host::DropReason::Abandoned, false);
}

std::uint64_t SenderSink::finish(std::chrono::steady_clock::time_point deadline) {
    return m_sender.drain(deadline);
}

} // namespace Ostrel::Transport
