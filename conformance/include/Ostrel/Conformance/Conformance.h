#ifndef OSTREL_CONFORMANCE_CONFORMANCE_H
#define OSTREL_CONFORMANCE_CONFORMANCE_H

/// \file
/// The conformance checks of a camera plug-in (the library behind `ostrel check`): run a plug-in
/// through the camera contract, one check at a time, and hand each result to a Reporter as soon
/// as it is decided.
///
/// \code
/// Ostrel::Conformance::Options options;
/// options.plugin = "build/libostrel-mycam.so";
/// Ostrel::Conformance::TextReporter reporter(std::cout);
/// const bool conforms = Ostrel::Conformance::run(options, reporter).failed == 0;
/// \endcode
///
/// The checks are one table (checkList()): a name, the checks it needs, what passes and the fault
/// it protects against. The plug-in checks run once, then every camera check runs for each camera
/// in the lifecycle order create -> connect -> configure -> acquire -> disconnect -> destroy,
/// followed by the resource check. A check whose needs did not all pass is skipped, and its
/// reason names the need; so a fault fails the one check that looks for it and the checks that
/// build on it are skipped.
///
/// The checks run in a process of their own (made with fork), so that a plug-in that crashes or
/// hangs fails the check it was in: FAIL, naming the signal ("crashed: SIGSEGV") or the time
/// limit. A fresh process then goes on with the next check of the plug-in, or with the next
/// camera; the rest of the camera's checks are SKIP, since what they build on died with the
/// process. The time limit is Options::timeoutSeconds without any plug-in call returning.
///
/// With Options::inProcess the checks run in the calling process, where a crash cannot be
/// survived: it ends the process without a summary. A plug-in call that does not return cannot be
/// undone there either (the camera's mutex stays taken, so the camera can be neither disconnected
/// nor destroyed nor its library unloaded): the hung check is reported as FAIL, every check not
/// run yet as SKIP, the summary is given, and the process ends at once with exit status 1.
///
/// The plug-in's log lines do not go to the console: each result carries those logged while its
/// check ran (Options::logLine turns messages into lines), when it failed or when
/// Options::logPassing says so.

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ostrel::Conformance {

/// A check's verdict.
enum class Verdict { Pass, Fail, Skip };

/// "PASS", "FAIL" or "SKIP".
const char* verdictName(Verdict verdict);

/// One check of the table, as checkList() describes it.
struct CheckInfo {
    std::string name;     ///< for example "config.read-back"
    std::string area;     ///< what it looks at: plugin, camera, configuration, images, ...
    std::string passes;   ///< one line: when the check passes
    std::string protects; ///< one line: the fault of a plug-in it catches
};

/// Every check, in the order they run (the plug-in's first, then those of each camera).
/// Throws nothing but std::bad_alloc; any thread may call it.
std::vector<CheckInfo> checkList();

/// The outcome of one check on the plug-in or on one camera.
struct Result {
    std::string check;  ///< the check's name, for example "config.read-back"
    std::string camera; ///< the camera checked; empty for a check of the plug-in itself
    Verdict verdict = Verdict::Skip; ///< whether the check passed, failed or was skipped
    std::string reason;              ///< why; holds plug-in text, so print it through printable()
    /// The plug-in's log lines while the check ran (the last ones, when there were many), as
    /// Options::logLine made them; empty unless the check failed or Options::logPassing is set.
    std::vector<std::string> log;
};

/// The counts of a finished run.
struct Summary {
    std::string plugin; ///< the plug-in as given (name or file)
    std::string file;   ///< the file it was loaded from; empty when it could not be loaded
    /// The number of results reported with each verdict; together every result of the run.
    ///@{
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    ///@}
};

/// Loads a plug-in by name or path into this process and registers \p log as its log callback.
/// Throws Host::PluginError (or any std::exception) with the reason when it cannot be loaded;
/// plugin.load fails with that message.
using PluginLoad = std::function<std::shared_ptr<Host::Plugin>(const std::string& nameOrPath,
                                                               SDK::PluginLogCallback log)>;

/// Turns one log message of the plug-in (level, message, file, line) into the line a result
/// carries, or gives nothing to leave it out. The line should be printable (printable()): the
/// reporters print it as it is. Called on whatever thread the plug-in logs from, one call at a
/// time; must not throw (a line it throws for is dropped).
using LogLine =
    std::function<std::optional<std::string>(SDK::PluginLogLevel level, const std::string& message,
                                             const std::string& file, std::int32_t line)>;

/// What run() checks and how: the plug-in, its cameras, how much of each, the time limit, where
/// the checks run and how the plug-in is loaded and logs. Only plugin must be set; the other
/// members have defaults.
struct Options {
    std::string plugin;               ///< a plug-in name or file path
    std::vector<std::string> cameras; ///< the cameras to check; empty: every camera listed
    std::uint64_t images = 3;         ///< images acquired and checked per camera
    std::uint64_t cycles = 20;        ///< create..destroy cycles of the resource check
    /// Longest wait for one plug-in call; 0: no limit. Above 1e9 (about 31 years) counts as 1e9.
    double timeoutSeconds = 10;
    bool inProcess = false;  ///< run the checks in the calling process (see above)
    bool logPassing = false; ///< give the log lines of every check, not only of failed ones
    /// How the plug-in is loaded; empty: Host::PluginLoader's default search path
    /// (OSTREL_PLUGIN_PATH, then the installed plug-in folder).
    PluginLoad load;
    /// How its log messages become lines; empty: every message as "<LEVEL> <message>
    /// (<file>:<line>)", the plug-in's texts made printable.
    LogLine logLine;
};

/// Open file descriptors may not grow at all over the resource check's cycles; resident memory
/// may grow by this much (the allocator keeps freed memory and maps pages in whole blocks).
///@{
constexpr std::size_t s_descriptorTolerance = 0;
constexpr std::uint64_t s_residentToleranceBytes = std::uint64_t{4} << 20;
///@}

/// Where the results go. Called on the thread that called run, in order, one call at a time;
/// with Options::inProcess, when a plug-in call hangs, the rest of the calls (the hung check, the
/// checks not run, finish) come from the time limit's own thread while the checking thread is
/// stuck, and the process ends when finish returns. Must not throw.
class Reporter {
public:
    virtual ~Reporter() = default;
    /// Takes one result, as soon as the run has it, in the order the checks run. The reference
    /// is valid only during the call: copy what is kept.
    virtual void result(const Result& result) = 0;
    /// Takes the summary, once, after the last result (never when a crash in process ends the
    /// run); run() returns, or after a hang in process the process ends, when this returns, so
    /// flush what was written.
    virtual void finish(const Summary& summary) = 0;
};

/// Runs the checks and reports every result, then the summary, to \p reporter; returns the
/// summary. Failures of the plug-in are results, not exceptions; throws only std::bad_alloc.
/// Unless Options::inProcess, the calling process must have no other threads (it forks), and
/// writes to C stdio streams not flushed yet are flushed first (the checking process would
/// write them a second time).
Summary run(const Options& options, Reporter& reporter);

/// \p text made safe to print on a terminal, on one line: valid UTF-8 printable text is kept;
/// control bytes become \\n, \\t, \\r or \\xHH, a backslash \\\\, and every byte that is
/// not part of valid UTF-8 (or belongs to a C1 control) \\xHH. Results hold plug-in text (ids,
/// messages) that may be anything.
std::string printable(const std::string& text);

/// What a result says beyond its verdict and check, printable: "<camera>: <reason>" (the reason
/// alone for a check of the plug-in), then each log line as "\n      log: <line>".
std::string resultText(const Result& result);

/// One line per result as it comes, so that a log shows how far a run got:
/// "PASS  config.read-back             sim-0: <reason>", each log line of the result under it as
/// "      log: <line>"; at the end "summary: N passed, N failed, N skipped". The stream is
/// flushed after each result. The stream is the caller's and must outlive the reporter.
class TextReporter final : public Reporter {
public:
    /// Writes to \p out, which stays the caller's. Reads checkList() to align the check names;
    /// throws nothing but std::bad_alloc.
    explicit TextReporter(std::ostream& out);
    /// Writes the result's line and its log lines, then flushes the stream.
    void result(const Result& result) override;
    /// Writes the summary line, then flushes the stream.
    void finish(const Summary& summary) override;

private:
    std::ostream& m_out;
    std::size_t m_width = 0; // of the longest check name
};

/// One JSON document at the end, on one line: {"plugin", "file", "checks": [{"check", "camera",
/// "result", "reason", "log": [lines]}...], "passed", "failed", "skipped"}, keys in alphabetical
/// order. Texts from the plug-in are made printable as in TextReporter's lines, so the document is
/// UTF-8 whatever bytes the plug-in sent. The stream is the caller's and must outlive the
/// reporter.
class JsonReporter final : public Reporter {
public:
    /// Writes to \p out, which stays the caller's. Throws nothing but std::bad_alloc.
    explicit JsonReporter(std::ostream& out);
    ~JsonReporter() override;
    JsonReporter(const JsonReporter&) = delete;
    JsonReporter& operator=(const JsonReporter&) = delete;
    /// Keeps a copy of the result for the document; writes nothing yet.
    void result(const Result& result) override;
    /// Writes the document of the results kept and \p summary's plug-in, file and counts, then
    /// a newline, and flushes the stream.
    void finish(const Summary& summary) override;

private:
    struct Checks;
    std::ostream& m_out;
    std::unique_ptr<Checks> m_checks;
};

} // namespace Ostrel::Conformance

#endif // OSTREL_CONFORMANCE_CONFORMANCE_H
