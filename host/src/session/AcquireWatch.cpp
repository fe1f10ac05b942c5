#include "AcquireWatch.h"

#include <utility>

namespace Ostrel::Host {

CameraSession::Watch::Watch(std::chrono::steady_clock::duration limit,
                            std::function<void()> overdue)
    : m_limit(limit), m_overdue(std::move(overdue)) {
    m_thread = std::thread([this] { watch(); });
}

CameraSession::Watch::~Watch() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CameraSession::Watch::arm() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
        m_deadline = std::chrono::steady_clock::now() + m_limit;
    }
    m_changed.notify_all();
}

void CameraSession::Watch::disarm() noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_armed = false;
}

void CameraSession::Watch::watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (!m_armed) {
            m_changed.wait(lock);
            continue;
        }
        const auto deadline = m_deadline;
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && m_armed &&
            m_deadline == deadline) {
            // Told once per acquisition; the acquiring thread is inside the plug-in and holds
            // the camera's lock, so nothing here may wait for it.
            m_armed = false;
            lock.unlock();
            try {
                m_overdue();
            } catch (...) {
                // A handler's failure has nobody to go to on this thread.
            }
            lock.lock();
        }
    }
}

} // namespace Ostrel::Host
