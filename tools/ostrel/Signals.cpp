/*
 * Counts SIGINT and SIGTERM in one atomic and reacts more strongly to each further signal. A
 * handler gets no context argument, so the constructor leaves the callbacks in file-level
 * variables that onStopSignal reads, while the command polls the same counter through
 * stopRequested() and abortRequested(). A separate fixed table of paths lets the handler unlink
 * files without allocating.
 */
#include "Signals.h"

#include <Ostrel/Host/ImageFiles.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace Ostrel::Tool {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

std::atomic<int> g_signals{0}; // stop signals received while a StopOnSignal exists
void (*g_interrupt)(void*) noexcept = nullptr;
void (*g_abort)(void*) noexcept = nullptr;
void* g_interruptContext = nullptr;
struct sigaction g_previousInt {};
/// RemovedOnQuickExit's files: a path is written before its flag is set, and only while unset.
constexpr std::size_t s_quickExitFiles = 8;
char g_quickExitPaths[s_quickExitFiles][108] = {};
// The flag publishes its path: add() stores it after the copy, so a handler that sees true finds a
// complete, terminated string.
std::atomic<bool> g_quickExitSet[s_quickExitFiles] = {};
struct sigaction g_previousTerm {};

/// write(2) of a whole text, for the signal handler (no allocation, no stdio).
void writeText(const char* text) noexcept {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, left);
        // A failed write ends the message early, as the handler has nobody to report it to.
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

extern "C" void onStopSignal(int signal) {
    // The signal may land between a failed call and its caller's look at errno, so each path that
    // returns puts the old value back.
    const int savedErrno = errno;
    // fetch_add gives the count before this signal: 0 for the first, 1 for the second. With an
    // abort function, 1 calls it and 2 reaches the exit below; without one, 1 already exits.
    const int earlier = g_signals.fetch_add(1);
    if (earlier == 1 && g_abort != nullptr) {
        writeText("\nostrel: second stop signal: giving up what is still queued (again to end at "
                  "once)\n");
        g_abort(g_interruptContext);
        errno = savedErrno;
        return;
    }
    // Files go before _exit, which runs no destructors that could remove them later.
    if (earlier > 0) {
        Host::removeTemporaryFile();
        RemovedOnQuickExit::removeAll();
        writeText(signal == SIGTERM ? "\nostrel: second stop signal (SIGTERM): ending at once\n"
                                    : "\nostrel: second stop signal (Ctrl-C): ending at once\n");
        ::_exit(128 + signal);
    }
    writeText(g_abort != nullptr
                  ? "\nostrel: stopping; writing what is queued (Ctrl-C again to stop writing)\n"
                  : "\nostrel: stopping after the current step (Ctrl-C again to end at once)\n");
    if (g_interrupt != nullptr) {
        g_interrupt(g_interruptContext);
    }
    errno = savedErrno;
}

} // namespace

StopOnSignal::StopOnSignal(void (*interrupt)(void*) noexcept, void* context,
                           void (*abort)(void*) noexcept) {
    g_signals.store(0);
    // The callbacks are in place before sigaction installs the handler, so even an immediate
    // signal finds them.
    g_interrupt = interrupt;
    g_abort = abort;
    g_interruptContext = context;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a waiting ZeroMQ call returns and looks at the flag
    sigaction(SIGINT, &action, &g_previousInt);
    sigaction(SIGTERM, &action, &g_previousTerm);
}

StopOnSignal::~StopOnSignal() {
    // The old handlers return first, so onStopSignal is no longer installed when its callbacks are
    // cleared.
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    g_interrupt = nullptr;
    g_abort = nullptr;
    g_interruptContext = nullptr;
}

bool StopOnSignal::stopRequested() noexcept {
    return g_signals.load() > 0;
}

bool StopOnSignal::abortRequested() noexcept {
    return g_signals.load() > 1;
}

RemovedOnQuickExit::~RemovedOnQuickExit() {
    // Only the slots are freed; the files themselves are left alone.
    for (std::atomic<bool>& set : g_quickExitSet) {
        set.store(false);
    }
}

void RemovedOnQuickExit::add(const std::string& path) noexcept {
    for (std::size_t i = 0; i < s_quickExitFiles; ++i) {
        // The strict comparison leaves room for the terminator: at most 107 bytes plus the null in
        // 108.
        if (!g_quickExitSet[i].load() && path.size() < sizeof g_quickExitPaths[i]) {
            std::memcpy(g_quickExitPaths[i], path.c_str(), path.size() + 1);
            g_quickExitSet[i].store(true);
            return;
        }
    }
}

void RemovedOnQuickExit::removeAll() noexcept {
    for (std::size_t i = 0; i < s_quickExitFiles; ++i) {
        if (g_quickExitSet[i].load()) {
            ::unlink(g_quickExitPaths[i]);
        }
    }
}

} // namespace Ostrel::Tool
