#ifndef OSTREL_HOST_SESSION_ACQUIREWATCH_H
#define OSTREL_HOST_SESSION_ACQUIREWATCH_H

// The time limit of one acquisition (SessionOptions::acquireLimit), watched on a thread of its
// own.
//
// A plug-in whose acquireImage never returns cannot be stopped: its thread holds the camera's
// lock, so neither disconnecting nor destroying the camera nor unloading the plug-in is safe.
// The watch therefore only tells its handler, from its own thread, while the acquisition is
// still under way; the handler decides (the ostrel tool reports the hang and ends the process).

#include <Ostrel/Host/CameraSession.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Ostrel::Host {

/// Thread rule: made, armed, disarmed and destroyed by the session's thread; the handler runs on
/// the watch's own thread.
class CameraSession::Watch {
public:
    /// Starts the watching thread. \throws std::system_error when it cannot be started.
    Watch(std::chrono::steady_clock::duration limit, std::function<void()> overdue);
    /// Stops and joins the watching thread.
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    /// Starts timing one acquisition: the handler is called once when disarm() does not come
    /// within the limit.
    void arm();
    void disarm() noexcept;

private:
    void watch();

    std::chrono::steady_clock::duration m_limit;
    std::function<void()> m_overdue;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::thread m_thread;
};

} // namespace Ostrel::Host

#endif // OSTREL_HOST_SESSION_ACQUIREWATCH_H
