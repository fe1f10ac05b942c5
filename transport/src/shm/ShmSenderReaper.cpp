// The keeper of ended consumers' images: they stay until each consumer closed its end.

#include "ShmSenderState.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Ostrel::Transport::ShmSend {

Reaper& Reaper::instance() {
    static Reaper* const reaper = new Reaper(); // never destroyed: its thread runs to the end
    return *reaper;
}

Reaper::Reaper() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
}

void Reaper::keep(Shm::Descriptor socket,
                  std::unordered_map<std::uint64_t, std::shared_ptr<Record>> held) noexcept {
    try {
        auto entry = std::make_unique<Entry>(Entry{std::move(socket), std::move(held)});
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
        ++m_kept;
    } catch (const std::bad_alloc&) { // released at once: the lesser harm
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
}

void Reaper::run() noexcept {
    std::vector<pollfd> watched;
    std::vector<std::unique_ptr<Entry>> done;
    for (;;) {
        try {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                watched.assign({{m_wake.get(), POLLIN, 0}});
                for (const auto& entry : m_entries) {
                    watched.push_back({entry->socket.get(), POLLIN, 0});
                }
            }
            ::poll(watched.data(), watched.size(), -1);
            std::uint64_t ignored = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake.get(), &ignored, sizeof ignored);
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Only run() removes entries: the first ones line up with the list made.
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (!serve(*m_entries[i - 1], watched[i].revents)) {
                    done.push_back(std::move(m_entries[i - 1]));
                }
            }
            m_entries.erase(std::remove(m_entries.begin(), m_entries.end(), nullptr),
                            m_entries.end());
            m_kept = m_entries.size();
        } catch (const std::bad_alloc&) { // try again on the next round
        }
        done.clear(); // the images' releases run outside the lock
    }
}

bool Reaper::serve(Entry& entry, short events) {
    if ((events & (POLLHUP | POLLERR)) != 0) {
        return false; // closed: nothing of it maps them any more
    }
    for (int read = 0; read < 16 && (events & POLLIN) != 0; ++read) {
        switch (Shm::receivePacket(entry.socket.get(), m_incoming)) {
        case Shm::ReceiveOutcome::Packet:
            if (const auto release = Shm::parseRelease(m_incoming.bytes()); release.message) {
                entry.held.erase(release.message->token);
            }
            break;
        case Shm::ReceiveOutcome::Closed:
            return false;
        case Shm::ReceiveOutcome::Empty:
            return !entry.held.empty();
        }
    }
    return !entry.held.empty();
}

} // namespace Ostrel::Transport::ShmSend
