#ifndef OSTREL_GENICAM_TEARDOWN_H
#define OSTREL_GENICAM_TEARDOWN_H

// The teardown of a camera whose device is gone, finished in the background: Aravis waits out
// its retries on each command to a dead device (releasing the stream channel, then control),
// seconds each, and the loss is reported without waiting for them.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace Ostrel::Genicam {

/// Runs pieces of teardown on threads of its own. The plug-in's one instance lives as long as
/// its library, and once a piece has run the library stays loaded until the process ends (a host
/// unloading the plug-in does not wait for the pieces); destroying the instance waits for every
/// piece still running, so none outlives the library's code. Thread-safe.
class Teardown {
public:
    /// The plug-in's one instance, made on first use.
    static Teardown& instance();

    Teardown() = default;
    /// Waits for every piece of work run so far.
    ~Teardown();
    Teardown(const Teardown&) = delete;
    Teardown& operator=(const Teardown&) = delete;

    /// Runs \p work, which must not throw, on a thread of its own (on the calling thread when
    /// no thread can be started). Threads whose work has ended are joined here.
    void run(const std::function<void()>& work) noexcept;

private:
    struct Worker {
        std::atomic<bool> done{false}; // set by the thread as its last step
        std::thread thread;
    };

    std::mutex m_mutex;
    std::list<Worker> m_workers;
};

} // namespace Ostrel::Genicam

#endif // OSTREL_GENICAM_TEARDOWN_H
