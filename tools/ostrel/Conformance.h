#ifndef OSTREL_TOOL_CONFORMANCE_H
#define OSTREL_TOOL_CONFORMANCE_H

// The conformance check behind `ostrel check`: runs a plug-in through the camera contract, one
// check at a time, and hands each result to a Reporter as soon as it is decided.
//
// The checks are one table (Conformance.cpp): a name, the checks it needs, and a function that
// answers PASS, FAIL or SKIP with a reason. The plug-in checks run once, then every camera check
// runs for each camera in the lifecycle order create -> connect -> configure -> acquire ->
// disconnect -> destroy, followed by the resource check. A check whose needs did not all pass is
// skipped, and its reason names the need; so a fault fails the one check that looks for it and
// the checks that build on it are skipped.
//
// The checks run in a process of their own (CheckProcess.h), so that a plug-in that crashes or
// hangs fails the check it was in: FAIL, naming the signal ("crashed: SIGSEGV") or the time
// limit. A fresh process then goes on with the next check of the plug-in, or with the next
// camera; the rest of the camera's checks are SKIP, since what they build on died with the
// process. The time limit is Options::timeoutSeconds without any plug-in call returning.
//
// With Options::inProcess the checks run in the tool's own process, where a crash cannot be
// survived: it ends the tool without a summary. A plug-in call that does not return cannot be
// undone there either (the camera's mutex stays taken, so the camera can be neither disconnected
// nor destroyed nor its library unloaded): the hung check is reported as FAIL, every check not
// run yet as SKIP, the summary is given, and the process ends at once with exit code 1.
//
// The plug-in's log lines (from the threshold of the tool's log level up) do not go to standard
// error: each result carries those logged while its check ran, when it failed or when
// Options::logPassing says so.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ostrel::Tool::Conformance {

enum class Verdict { Pass, Fail, Skip };

/// "PASS", "FAIL" or "SKIP".
const char* verdictName(Verdict verdict);

/// The outcome of one check on the plug-in or on one camera.
struct Result {
    std::string check;  ///< the check's name, for example "config.read-back"
    std::string camera; ///< the camera checked; empty for a check of the plug-in itself
    Verdict verdict = Verdict::Skip;
    std::string reason; ///< why; holds plug-in text, so print it through Text::printable
    /// The plug-in's log lines while the check ran (the last ones, when there were many), already
    /// made printable; empty unless the check failed or Options::logPassing is set.
    std::vector<std::string> log;
};

/// The counts of a finished run.
struct Summary {
    std::string plugin; ///< the plug-in as given (name or file)
    std::string file;   ///< the file it was loaded from; empty when it could not be loaded
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
};

struct Options {
    std::string plugin;               ///< a plug-in name or file path (as for every command)
    std::vector<std::string> cameras; ///< the cameras to check; empty: every camera listed
    std::uint64_t images = 3;         ///< images acquired and checked per camera
    std::uint64_t cycles = 20;        ///< create..destroy cycles of the resource check
    double timeoutSeconds = 10;       ///< longest wait for one plug-in call; 0: no limit
    bool inProcess = false;           ///< run the checks in this process (see above)
    bool logPassing = false;          ///< give the log lines of every check, not only failed ones
};

/// Open file descriptors may not grow at all over the resource check's cycles; resident memory
/// may grow by this much (the allocator keeps freed memory and maps pages in whole blocks).
constexpr std::size_t s_descriptorTolerance = 0;
constexpr std::uint64_t s_residentToleranceBytes = std::uint64_t{4} << 20;

/// Where the results go. Called on the thread that called run, in order, one call at a time;
/// with Options::inProcess, when a plug-in call hangs, the rest of the calls (the hung check, the
/// checks not run, finish) come from the time limit's own thread while the checking thread is
/// stuck, and the process ends when finish returns. Must not throw.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void result(const Result& result) = 0;
    virtual void finish(const Summary& summary) = 0;
};

/// The names of the checks, in the order they run.
std::vector<std::string> checkNames();

/// Runs the checks and reports every result, then the summary, to \p reporter; returns the
/// summary. Failures of the plug-in are results, not exceptions; throws only std::bad_alloc.
/// Unless Options::inProcess, the calling process must have no other threads (it forks).
Summary run(const Options& options, Reporter& reporter);

} // namespace Ostrel::Tool::Conformance

#endif // OSTREL_TOOL_CONFORMANCE_H
