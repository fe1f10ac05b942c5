#ifndef OSTREL_PYTHON_ACQUIRER_H
#define OSTREL_PYTHON_ACQUIRER_H

// A camera's acquisitions on a thread of their own. A plug-in's acquireImage cannot be
// interrupted, so the Python thread that wants an image waits for the worker in slices, without
// the GIL, and runs Python's signal handlers between them: Ctrl-C raises KeyboardInterrupt at
// once, however long the camera takes.

#include "Images.h"

#include <Ostrel/SDK/Camera.h>
#include <memory>
#include <thread>

namespace Ostrel::Python {

/// The worker of one camera, started by the first grab(). An acquisition whose grab() was
/// interrupted goes on; its result (image or failure) is kept for the next grab(), so no frame is
/// lost, unless the camera is disconnected first, which discards it.
///
/// Every member but the destructor is called holding the GIL; none holds the worker's lock while
/// it takes the GIL, and the worker never takes the GIL but through the plug-in's log callback,
/// outside its lock.
class Acquirer {
public:
    /// Notes which thread runs Python's signal handlers; called once, while ostrel is imported.
    static void noteSignalThread();

    /// Acquires from \p camera; each image keeps \p keeper (the plug-in, see ImageStore).
    Acquirer(std::shared_ptr<SDK::Camera> camera, std::shared_ptr<const void> keeper);
    /// stop(), if not called before.
    ~Acquirer();
    Acquirer(const Acquirer&) = delete;
    Acquirer& operator=(const Acquirer&) = delete;

    /// The next image: that of an acquisition an interrupted grab() left behind, or else of a
    /// new acquisition, on the worker when called on Python's main thread (the one that runs
    /// signal handlers), else on the calling thread. A camera whose last images each came
    /// within a few milliseconds is acquired from on the main thread too, until an acquisition
    /// takes longer or fails or another call of the camera is made. Waits while another
    /// thread's grab() of this camera runs.
    /// \throws py::error_already_set when a signal handler raised (KeyboardInterrupt); what
    ///         safeAcquireImage() or the image's accessors threw.
    std::shared_ptr<ImageStore> grab();

    /// Waits, as grab() does, until no acquisition runs, so that the next call of the camera does
    /// not block on the camera's lock where Ctrl-C cannot reach it. \p discardKept drops the
    /// result an interrupted grab() left.
    /// \throws py::error_already_set when a signal handler raised.
    void settle(bool discardKept);

    /// When an acquisition runs that no grab() waits for: lets the worker disconnect the camera
    /// once it ends (its result dropped, a failing disconnect too) and returns true. Otherwise
    /// returns false and changes nothing.
    bool disconnectWhenDone();

    /// Ends the worker and lets go of the camera; no other member may be called after it.
    /// Returns false when no acquisition runs (the caller disconnects the camera); true when one
    /// still runs: the worker then disconnects the camera once it ends, drops the result and the
    /// camera, and exits on its own. Needs no GIL; call it without, as it may destroy the camera.
    bool stop() noexcept;

private:
    struct State;
    /// \p polled: \p ready reads atomics only, and is polled briefly before each sleep.
    template <typename Ready, typename Act>
    auto when(const Ready& ready, const Act& act, bool polled = false);
    /// Under the lock: takes over the acquisition nobody waits for, or else starts one on the
    /// worker (started the first time) or, \p here, marks one to run on this thread (true).
    bool claim(bool here);
    /// The acquisition claim() marked to run here, without the GIL.
    std::shared_ptr<ImageStore> acquireHere();
    /// The worker's loop; its own reference keeps the state while it runs.
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state; // shared with the worker, which may outlive this
    std::thread m_worker;
};

} // namespace Ostrel::Python

#endif // OSTREL_PYTHON_ACQUIRER_H
