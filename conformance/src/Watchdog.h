#ifndef OSTREL_CONFORMANCE_WATCHDOG_H
#define OSTREL_CONFORMANCE_WATCHDOG_H

// The time limit of the checks: how long a plug-in call may take without returning.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Ostrel::Conformance {

/// \p seconds as a clock duration; above 1e9 s (about 31 years) they count as 1e9 s, so that
/// adding the limit to a clock never overflows.
std::chrono::steady_clock::duration limitOf(double seconds);

/// Ends the run when the plug-in stops answering in the calling process (Options::inProcess; a
/// checking process is watched by its parent instead). Armed while a check runs, it calls onHang
/// (on its own thread, which never comes back from it) when no plug-in call has returned within
/// the limit. Without a limit (0 seconds) no thread is started.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    /// \p onHang must not return (it ends the process).
    Watchdog(double seconds, std::function<void()> onHang);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    /// A check starts: its first plug-in call has the whole limit.
    void arm() { set(true); }
    /// A plug-in call returned: the next one has the whole limit. Any thread may call it.
    void beat();
    /// The check is over.
    void disarm() { set(false); }

private:
    void set(bool armed);
    void watch();

    Clock::duration m_limit;
    std::function<void()> m_onHang;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_stopping = false;
    Clock::time_point m_lastBeat;
    std::thread m_thread;
};

} // namespace Ostrel::Conformance

#endif // OSTREL_CONFORMANCE_WATCHDOG_H
