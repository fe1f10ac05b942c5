#ifndef OSTREL_TOOL_VIEW_CAMERATURNS_H
#define OSTREL_TOOL_VIEW_CAMERATURNS_H

// Turns at the camera between `ostrel view`'s acquiring loop and the pages' settings calls.
//
// The camera's guarded calls share one mutex, which is not fair: the acquiring loop takes it
// again the moment an acquisition ends (and a paced camera holds it while it waits for its next
// frame), so a settings call from an HTTP thread could wait for many seconds. A settings call
// announces itself here first; the loop waits before its next acquisition until no call is
// announced, so each call runs after at most the acquisition in progress.

#include <condition_variable>
#include <mutex>

namespace Ostrel::Tool::View {

class CameraTurns {
public:
    /// Runs \p call (an HTTP thread's call of the camera) before the loop's next acquisition;
    /// returns what it returns, and passes on what it throws.
    template <class Call>
    auto control(Call&& call) {
        const Announcement announcement(*this);
        return call();
    }

    /// Blocks the acquiring loop while a settings call is announced.
    void awaitAcquireTurn() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_announced == 0; });
    }

private:
    class Announcement {
    public:
        explicit Announcement(CameraTurns& turns) : m_turns(turns) {
            const std::lock_guard<std::mutex> lock(m_turns.m_mutex);
            ++m_turns.m_announced;
        }
        ~Announcement() {
            {
                const std::lock_guard<std::mutex> lock(m_turns.m_mutex);
                --m_turns.m_announced;
            }
            m_turns.m_idle.notify_all();
        }
        Announcement(const Announcement&) = delete;
        Announcement& operator=(const Announcement&) = delete;

    private:
        CameraTurns& m_turns;
    };

    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_announced = 0;
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_CAMERATURNS_H
