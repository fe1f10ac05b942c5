#ifndef OSTREL_CONFORMANCE_CHECKPROCESS_H
#define OSTREL_CONFORMANCE_CHECKPROCESS_H

// The process a plug-in's checks run in, so that a plug-in that crashes or hangs fails the check
// it was in instead of ending the run. The checks themselves call the plug-in in process (they
// call its entry function and measure the process's own resources), so the whole checking code
// runs in a child made with fork; the child reports what it does over a pipe, one report at a
// time, and the parent (the caller of run) reads the reports. When the child dies, the parent
// knows which check was in progress and how the child ended; when the child stops reporting
// progress for the time limit, the parent kills it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel::Conformance {

/// One report of the checking process: what kind it is and its texts.
struct Report {
    enum class Kind : std::uint8_t {
        Call = 1, ///< a plug-in call starts: {what it is}
        Progress, ///< a plug-in call returned, or a check starts: {}
        Log,      ///< a log line of the plug-in: {the line}
        Fact,     ///< something the parent needs to know: {name, values...}
        Result,   ///< a check's result: {step number, verdict, reason}
    };
    Kind kind = Kind::Progress;
    std::vector<std::string> fields;
};

/// The checking process's end of the pipe. Any thread may send; each report is written whole,
/// one at a time.
class ReportSender {
public:
    explicit ReportSender(int fd) : m_fd(fd) {}
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    /// Writes \p report. When the parent is gone (the pipe is closed) no one is left to report
    /// to, so the process ends at once.
    void send(const Report& report);

private:
    int m_fd;
    std::mutex m_mutex;
};

/// How the checking process ended.
struct ProcessEnd {
    enum class How {
        Finished, ///< it exited with status 0
        Died,     ///< it was killed by a signal or exited with another status
        Hung,     ///< no report but Log came for the time limit, so it was killed
        Garbled,  ///< it sent a report that made no sense (the caller refused it), so it was killed
    };
    How how = How::Finished;
    /// For Died and Finished: "crashed: SIGSEGV", "the checking process exited with status 3"
    std::string text;
};

/// Runs \p body in a child process made with fork (so the calling process must have no other
/// threads) and hands each of its reports to \p take, in order, on the calling thread. The
/// child's standard output goes to standard error, since the caller's standard output may be its
/// report; the child ends with _exit once \p body returns. \p take returns false for a report that
/// makes no sense. With \p limitSeconds above 0, the child is killed when no report but a Log
/// came for that long (limitOf).
/// \throws std::system_error when the pipe or the process cannot be made.
ProcessEnd runInChild(const std::function<void(ReportSender&)>& body, double limitSeconds,
                      const std::function<bool(const Report&)>& take);

} // namespace Ostrel::Conformance

#endif // OSTREL_CONFORMANCE_CHECKPROCESS_H
