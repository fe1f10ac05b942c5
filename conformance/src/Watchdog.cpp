/*
 * Runs a thread that sleeps until the last beat is as old as the limit and then calls onHang. One
 * mutex guards the armed flag, the stop flag and the last beat, which callers write and the thread
 * reads.
 */
#include "Watchdog.h"

#include <algorithm>

namespace Ostrel::Conformance {

namespace {

/// The longest limit, in seconds: longer ones are practically forever.
constexpr double s_longestSeconds = 1e9;

} // namespace

std::chrono::steady_clock::duration limitOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, s_longestSeconds)));
}

Watchdog::Watchdog(double seconds, std::function<void()> onHang)
    : m_limit(limitOf(seconds)), m_onHang(std::move(onHang)) {
    if (seconds > 0) {
        m_thread = std::thread([this] { watch(); });
    }
}

Watchdog::~Watchdog() {
    if (m_thread.joinable()) {
        {
            // Taken so that the flag cannot change between the thread's test of it and its wait,
            // where the notification would be lost.
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
}

void Watchdog::beat() {
    // No notification is needed, since a beat just moves the deadline back. With a limit of 10 s
    // and a beat at 4 s, the thread wakes at 10 s, finds 6 s elapsed and waits until 14 s.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lastBeat = Clock::now();
}

void Watchdog::set(bool armed) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = armed;
        m_lastBeat = Clock::now();
    }
    // An unarmed thread waits without a deadline, so it has to be woken to notice that it is
    // armed.
    m_changed.notify_all();
}

void Watchdog::watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (!m_armed) {
            m_changed.wait(lock);
        } else if (Clock::now() - m_lastBeat >= m_limit) {
            m_onHang(); // the lock stays taken: no checking thread gets past its next beat
        } else {
            m_changed.wait_until(lock, m_lastBeat + m_limit);
        }
    }
}

} // namespace Ostrel::Conformance
