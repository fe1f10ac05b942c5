#include "Acquirer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace Ostrel::Python {

namespace {

/// The longest a waiting grab() goes without looking for signals.
constexpr std::chrono::milliseconds s_slice(100);
/// How long the waiting grab() and the idle worker poll for the other side before they sleep: a
/// sleep and wake-up of either costs tens of microseconds (more than a fast camera's whole
/// acquisition), a handover that one of them catches while polling next to nothing. A grab()
/// polls only when the last acquisition was that quick.
constexpr std::chrono::microseconds s_poll(50);
/// A camera that delivered its last s_briefStreak images each within s_brief is acquired from on
/// the main thread directly: a handover to the worker would cost more than the acquisition, and
/// Ctrl-C waits at most for one such acquisition. Any longer or failed acquisition, and any
/// other call of the camera (which may change its pace: a trigger, a frame rate), sends the next
/// grab() to the worker again. The streak is long so that the frames a paced camera has ready
/// at once after connecting do not count as its pace.
constexpr std::chrono::milliseconds s_brief(5);
constexpr int s_briefStreak = 16;

enum class Phase {
    Idle,    // no acquisition and no result
    Running, // the worker acquires
    Here,    // a grab() acquires on its own thread
    Done,    // the result waits for a grab()
};

/// The thread that runs Python's signal handlers (Python's main thread).
std::atomic<unsigned long> s_signalThread{0};

/// Disconnects \p camera if connected; a failure is dropped, as nobody is left to hear it.
void disconnectQuietly(SDK::Camera& camera) noexcept {
    try {
        if (camera.isConnected()) {
            camera.disconnect();
        }
    } catch (...) {
        // The plug-in still closes the device when the camera is destroyed.
    }
}

/// Polls \p ready (which reads atomics only), then \p lock's mutex, for at most s_poll in all;
/// locks \p lock when both are had in time. The other side publishes under the mutex, so the
/// poll waits for it to let go instead of sleeping on the mutex.
template <typename Ready> void poll(const Ready& ready, std::unique_lock<std::mutex>& lock) {
    const auto until = std::chrono::steady_clock::now() + s_poll;
    bool seen = false;
    do {
        for (int look = 0; look < 64; ++look) {
            seen = seen || ready();
            if (seen && lock.try_lock()) {
                return;
            }
        }
        std::this_thread::yield(); // the other side may wait for this processor
    } while (std::chrono::steady_clock::now() < until);
}

} // namespace

struct Acquirer::State {
    State(std::shared_ptr<SDK::Camera> acquired, std::shared_ptr<const void> plugin)
        : keeper(std::move(plugin)), camera(std::move(acquired)) {}

    // Destroyed in reverse order: the camera before the plug-in that made it.
    std::shared_ptr<const void> keeper;
    std::shared_ptr<SDK::Camera> camera;

    std::mutex mutex;                // guards everything below; phase and stop change under it only
    std::condition_variable changed; // for grab() and settle(): a result, or idle again
    std::condition_variable work;    // for the worker: an acquisition to run, or stop
    std::atomic<Phase> phase{Phase::Idle}; // atomic: polled without the lock
    bool claimed = false;                  // a grab() waits for the running or done acquisition
    bool disconnectAfter = false;          // the worker disconnects once the acquisition ends
    std::atomic<bool> stop{false};         // the worker exits once idle; polled as phase
    std::atomic<bool> quick{true};         // the last acquisition took less than s_poll
    int briefStreak = 0;                   // acquisitions in a row that each took under s_brief
    std::shared_ptr<ImageStore> image;
    std::exception_ptr failure;

    /// Counts an acquisition that began at \p began towards the brief streak, or ends it.
    void notePace(std::chrono::steady_clock::time_point began, bool failed) {
        const auto took = std::chrono::steady_clock::now() - began;
        quick = took < s_poll;
        briefStreak = !failed && took < s_brief ? std::min(briefStreak + 1, s_briefStreak) : 0;
    }
    /// Whether a grab() may start an acquisition or take over one that nobody waits for (and
    /// that does not end in a disconnect).
    bool claimable() const { return phase == Phase::Idle || (!claimed && !disconnectAfter); }
    /// The done acquisition's image, or its failure rethrown; idle again either way.
    std::shared_ptr<ImageStore> take() {
        std::shared_ptr<ImageStore> taken = std::move(image);
        const std::exception_ptr failed = std::exchange(failure, nullptr);
        phase = Phase::Idle;
        claimed = false;
        changed.notify_all();
        if (failed) {
            std::rethrow_exception(failed);
        }
        return taken;
    }
};

Acquirer::Acquirer(std::shared_ptr<SDK::Camera> camera, std::shared_ptr<const void> keeper)
    : m_state(std::make_shared<State>(std::move(camera), std::move(keeper))) {}

Acquirer::~Acquirer() {
    stop();
}

/// Runs \p act under the lock as soon as \p ready holds; meanwhile waits without the GIL, in
/// slices, and runs the signal handlers between them. The lock is never held while the GIL is
/// taken again.
template <typename Ready, typename Act>
auto Acquirer::when(const Ready& ready, const Act& act, bool polled) {
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(m_state->mutex);
            if (ready()) {
                return act();
            }
        }
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lock(m_state->mutex, std::defer_lock);
            if (polled) {
                poll(ready, lock);
            }
            if (!lock.owns_lock()) {
                lock.lock();
            }
            m_state->changed.wait_for(lock, s_slice, ready);
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

void Acquirer::noteSignalThread() {
    s_signalThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

std::shared_ptr<ImageStore> Acquirer::grab() {
    State& state = *m_state;
    // Only Python's main thread runs signal handlers: any other acquires on its own thread, as
    // waiting in slices would not let Ctrl-C reach it either, and a handover costs time.
    const bool signalThread = PyThread_get_thread_ident() == s_signalThread;
    const auto claimHere = [&] {
        return claim(!signalThread || state.briefStreak >= s_briefStreak);
    };
    if (when([&] { return state.claimable(); }, claimHere)) {
        return acquireHere();
    }
    try {
        return when([&] { return state.phase == Phase::Done; }, [&] { return state.take(); },
                    state.quick);
    } catch (const py::error_already_set&) {
        // Interrupted: the acquisition goes on, its result is kept for the next grab().
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.claimed = false;
        state.changed.notify_all();
        throw;
    }
}

bool Acquirer::claim(bool here) {
    State& state = *m_state;
    state.claimed = true;
    if (state.phase != Phase::Idle) {
        return false; // taken over
    }
    if (here) {
        state.phase = Phase::Here;
        return true;
    }
    if (!m_worker.joinable()) {
        m_worker = std::thread(&Acquirer::run, m_state);
    }
    state.phase = Phase::Running;
    state.work.notify_one();
    return false;
}

std::shared_ptr<ImageStore> Acquirer::acquireHere() {
    State& state = *m_state;
    std::shared_ptr<ImageStore> image;
    std::exception_ptr failure;
    const auto began = std::chrono::steady_clock::now();
    {
        py::gil_scoped_release unlocked;
        try {
            image = std::make_shared<ImageStore>(state.keeper, state.camera->safeAcquireImage());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.notePace(began, failure != nullptr);
    state.image = std::move(image);
    state.failure = failure;
    return state.take();
}

void Acquirer::settle(bool discardKept) {
    State& state = *m_state;
    when([&] { return state.phase == Phase::Idle || state.phase == Phase::Done; },
         [&] {
             state.briefStreak = 0;
             if (discardKept && state.phase == Phase::Done && !state.claimed) {
                 state.image.reset();
                 state.failure = nullptr;
                 state.phase = Phase::Idle;
                 state.changed.notify_all();
             }
         });
}

bool Acquirer::disconnectWhenDone() {
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->phase != Phase::Running || m_state->claimed) {
        return false;
    }
    m_state->disconnectAfter = true;
    return true;
}

bool Acquirer::stop() noexcept {
    if (!m_state) {
        return false;
    }
    // Let go of the state here, where the caller has no GIL: with it go a kept image and, unless
    // the worker still holds them, the camera and the plug-in.
    const std::shared_ptr<State> state = std::move(m_state);
    bool running = false;
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->stop = true;
        running = state->phase == Phase::Running;
        state->work.notify_one();
    }
    if (running) {
        m_worker.detach(); // it holds the state, the camera and the plug-in itself
    } else if (m_worker.joinable()) {
        m_worker.join();
    }
    return running;
}

void Acquirer::run(std::shared_ptr<State> shared) {
    State& state = *shared;
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        state.work.wait(lock, [&] { return state.phase == Phase::Running || state.stop; });
        if (state.phase != Phase::Running) {
            return;
        }
        lock.unlock();
        std::shared_ptr<ImageStore> image;
        std::exception_ptr failure;
        const auto began = std::chrono::steady_clock::now();
        try {
            image = std::make_shared<ImageStore>(state.keeper, state.camera->safeAcquireImage());
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        state.notePace(began, failure != nullptr);
        if (state.stop || state.disconnectAfter) {
            lock.unlock();
            image.reset();
            disconnectQuietly(*state.camera);
            lock.lock();
            state.disconnectAfter = false;
            state.phase = Phase::Idle;
        } else {
            state.image = std::move(image);
            state.failure = failure;
            state.phase = Phase::Done;
        }
        state.changed.notify_all();
        lock.unlock();
        poll([&] { return state.phase == Phase::Running || state.stop; }, lock);
        if (!lock.owns_lock()) {
            lock.lock();
        }
    }
}

} // namespace Ostrel::Python
