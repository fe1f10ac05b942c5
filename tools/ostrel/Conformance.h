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
// A plug-in call that does not return cannot be undone: the camera's mutex stays taken, so the
// camera can be neither disconnected nor destroyed nor its library unloaded. When no plug-in call
// has returned for Options::timeoutSeconds, the hung check is reported as FAIL, every check not run
// yet as SKIP, the summary is given, and the process ends at once with exit code 1.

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
};

/// Open file descriptors may not grow at all over the resource check's cycles; resident memory
/// may grow by this much (the allocator keeps freed memory and maps pages in whole blocks).
constexpr std::size_t s_descriptorTolerance = 0;
constexpr std::uint64_t s_residentToleranceBytes = std::uint64_t{4} << 20;

/// Where the results go. Called on the thread that runs the checks, in order, one call at a
/// time; when a plug-in call hangs, the rest of the calls (the hung check, the checks not run,
/// finish) come from the time limit's own thread while the checking thread is stuck, and the
/// process ends when finish returns. Must not throw.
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
/// Registers the tool's log callback with the plug-in (its log lines go to standard error).
Summary run(const Options& options, Reporter& reporter);

} // namespace Ostrel::Tool::Conformance

#endif // OSTREL_TOOL_CONFORMANCE_H
