/*
 * One mutex guards a single frame slot and its counters. publish swaps the slot and wakes threads
 * blocked in waitNewer; markShown reports back that a picture went out, which decides whether the
 * next publish counts a drop. stop is final, since nothing here clears its flag.
 */
#include "LatestFrame.h"

namespace Ostrel::Tool::View {

void LatestFrame::publish(std::shared_ptr<Frame> frame) {
    std::shared_ptr<const Frame> previous;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        frame->number = ++m_counts.acquired;
        // A default time point means no page was ever sent a picture. One sent 0.4 s ago counts as
        // watching, one sent 1 s ago no longer does.
        const bool watched =
            m_lastShown != Clock::time_point() && Clock::now() - m_lastShown < s_watchWindow;
        if (m_latest && !m_latestShown && watched) {
            ++m_counts.dropped;
        }
        m_failure.clear();
        previous = std::move(m_latest); // released outside the lock
        m_latest = std::move(frame);
        m_latestShown = false;
    }
    m_changed.notify_all();
}

std::shared_ptr<const Frame> LatestFrame::latest() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_latest;
}

std::shared_ptr<const Frame> LatestFrame::waitNewer(std::uint64_t after,
                                                    Clock::duration timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before sleeping, so a newer frame already present returns at once.
    // Numbers may be skipped: after 5, the newest may be 8.
    const bool ready = m_changed.wait_for(
        lock, timeout, [&] { return m_stopped || (m_latest && m_latest->number > after); });
    return ready && !m_stopped ? m_latest : nullptr;
}

void LatestFrame::markShown(std::uint64_t number) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_lastShown = Clock::now();
    // A slow stream may report 7 when 8 is newest: that proves a page is watching, but leaves 8
    // unshown.
    if (m_latest && m_latest->number == number && !m_latestShown) {
        m_latestShown = true;
        ++m_counts.shown;
    }
}

void LatestFrame::publishFailure(std::string message) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts.failed;
    m_failure = std::move(message);
}

std::string LatestFrame::failure() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

FrameCounts LatestFrame::counts() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

void LatestFrame::stop() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_changed.notify_all();
}

bool LatestFrame::stopped() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

} // namespace Ostrel::Tool::View
