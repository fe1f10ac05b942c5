#ifndef OSTREL_TOOL_SIGNALS_H
#define OSTREL_TOOL_SIGNALS_H

// Stopping a command with Ctrl-C (SIGINT) or SIGTERM: the first signal asks for a clean stop, a
// second one ends the process at once.

#include <string>

namespace Ostrel::Tool {

/// While it exists, the first SIGINT or SIGTERM does not end the process: it sets
/// stopRequested(), calls \p interrupt(\p context) when given (which must be async-signal-safe)
/// and writes one line to standard error saying so. The command stops as soon as its current step
/// (an acquisition, writing one image) returns, and prints its summary.
///
/// A second SIGINT or SIGTERM ends the process at once, whatever it is waiting for (a plug-in that
/// hangs, the linger time of a stream): the temporary file being written and the files of
/// RemovedOnQuickExit are removed, one line goes to standard error and the process exits with
/// 128 + the signal (130 for SIGINT, 143 for SIGTERM), without running destructors.
///
/// With \p abort, the second signal calls \p abort(\p context) instead (async-signal-safe too),
/// with one line saying so, and the process goes on to end by itself: for a command whose clean
/// stop may take long and that can give up its queued work (`ostrel record`, whose second Ctrl-C
/// stops writing at once). Then a third signal ends the process at once.
///
/// The previous handlers come back on destruction. One at a time; made and destroyed on the main
/// thread.
class StopOnSignal {
public:
    explicit StopOnSignal(void (*interrupt)(void*) noexcept = nullptr, void* context = nullptr,
                          void (*abort)(void*) noexcept = nullptr);
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    static bool stopRequested() noexcept;
    /// Whether a second signal came (with an abort function: it was called).
    static bool abortRequested() noexcept;
};

/// While it exists, the files given to add() are removed when the process ends at once (a second
/// stop signal, or removeAll() before a quick exit): the socket files of a stream's shm://
/// endpoints, which their senders remove when they are destroyed, and an end at once destroys
/// nothing. At most 8 files, of paths below 108 bytes (others are left). One at a time; made and
/// destroyed on the main thread.
class RemovedOnQuickExit {
public:
    RemovedOnQuickExit() = default;
    ~RemovedOnQuickExit();
    RemovedOnQuickExit(const RemovedOnQuickExit&) = delete;
    RemovedOnQuickExit& operator=(const RemovedOnQuickExit&) = delete;

    void add(const std::string& path) noexcept;
    /// Removes the files added to the one that exists now. Async-signal-safe.
    static void removeAll() noexcept;
};

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_SIGNALS_H
