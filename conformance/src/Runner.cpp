// Running the table of checks: in this process (Options::inProcess), or each stretch of steps in
// a checking process (CheckProcess.h) whose reports the caller's process turns into results.

#include "CheckProcess.h"
#include "Checks.h"
#include "PluginLog.h"
#include "Watchdog.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace Ostrel::Conformance {

namespace {

/// The exit status of a process whose plug-in hung in an in-process run.
constexpr int s_hungExitStatus = 1;

Outcome guarded(const Check& check, Context& context) {
    try {
        return check.run(context);
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("an exception not derived from std::exception");
    }
}

/// "config.get of camera sim-0", "plugin.camera-ids": where a step is.
std::string placeOf(const std::string& check, const std::string& camera) {
    return check + (camera.empty() ? "" : " of camera " + camera);
}

/// Runs the steps in order: in this process (Options::inProcess), or each stretch of them in a
/// checking process (runInChild) whose reports this process turns into results. The checking
/// process is a fork of this one, so it starts with the steps, verdicts and camera ids known so
/// far and records its results as this process would, sending them instead of reporting them.
class Runner final : public CallObserver {
public:
    Runner(const Options& options, Reporter& reporter)
        : m_reporter(reporter), m_context{options, *this, nullptr, {}, nullptr},
          m_watchdog(options.inProcess ? options.timeoutSeconds : 0, [this] { hung(); }) {
        m_summary.plugin = options.plugin;
    }

    Summary run() {
        plan(Scope::Plugin, "");
        const LogSink sink(m_context.options.logLine,
                           [this](std::string line) { logged(std::move(line)); });
        if (m_context.options.inProcess) {
            runSteps();
            if (m_context.plugin) {
                m_summary.file = m_context.plugin->path();
            }
        } else {
            supervise();
        }
        m_state.reset();
        m_context.camera = nullptr;
        m_reporter.finish(m_summary);
        return m_summary;
    }

    void starting(const std::string& what) override {
        if (m_sender != nullptr) {
            m_sender->send({Report::Kind::Call, {what}});
        }
    }
    void returned() override {
        if (m_sender != nullptr) {
            m_sender->send({Report::Kind::Progress, {}});
        } else {
            m_watchdog.beat();
        }
    }

private:
    struct Step {
        const Check* check;
        std::string camera;
    };

    void plan(Scope scope, const std::string& camera) {
        for (const Check& check : checks()) {
            if (check.scope == scope) {
                m_steps.push_back({&check, camera});
            }
        }
    }

    static std::size_t stepsPer(Scope scope) {
        return static_cast<std::size_t>(
            std::count_if(checks().begin(), checks().end(),
                          [scope](const Check& check) { return check.scope == scope; }));
    }

    /// Runs the steps from m_next on, in this process.
    void runSteps() {
        while (m_next < m_steps.size()) {
            const Step step = m_steps[m_next]; // a copy: recording plans the cameras' steps
            if (step.check->scope == Scope::Camera && (!m_state || m_state->id != step.camera)) {
                m_state.reset(); // the last camera goes before the next is made
                m_state = std::make_unique<CameraState>(CameraState{step.camera, nullptr, {}, {}});
                m_context.camera = m_state.get();
            }
            if (const std::optional<std::string> need = unmetNeed(step)) {
                record(skip(*need));
                continue;
            }
            m_watchdog.arm();
            if (m_sender != nullptr) {
                m_sender->send({Report::Kind::Progress, {}});
            }
            Outcome outcome = guarded(*step.check, m_context);
            m_watchdog.disarm();
            shareFacts(step);
            record(std::move(outcome));
        }
    }

    std::optional<std::string> unmetNeed(const Step& step) const {
        for (const char* need : step.check->needs) {
            const std::string camera = scopeOf(need) == Scope::Plugin ? "" : step.camera;
            const Verdict verdict = m_verdicts.at({camera, need});
            if (verdict != Verdict::Pass) {
                return std::string("needs ") + need +
                       (verdict == Verdict::Fail ? ", which failed" : ", which was skipped");
            }
        }
        return std::nullopt;
    }

    /// Records the result of the step m_next and moves on; once the plug-in's steps are done,
    /// the cameras' steps are planned. In a checking process the result is sent, else reported.
    void record(Outcome outcome) {
        const std::size_t index = m_next++;
        const Step& step = m_steps[index];
        m_verdicts[{step.camera, step.check->name}] = outcome.verdict;
        Result result{step.check->name, step.camera, outcome.verdict, std::move(outcome.reason),
                      m_stepLog.take()};
        if (m_next == stepsPer(Scope::Plugin)) {
            for (const std::string& id : camerasToCheck()) {
                plan(Scope::Camera, id);
            }
        }
        if (m_sender != nullptr) {
            m_sender->send({Report::Kind::Result,
                            {Text::decimal(index), verdictName(result.verdict), result.reason}});
            return;
        }
        ++(result.verdict == Verdict::Pass   ? m_summary.passed
           : result.verdict == Verdict::Fail ? m_summary.failed
                                             : m_summary.skipped);
        if (result.verdict != Verdict::Fail && !m_context.options.logPassing) {
            result.log.clear();
        }
        m_reporter.result(result);
    }

    /// A plug-in log line: sent from a checking process, else kept for the step's result.
    void logged(std::string line) {
        if (m_sender != nullptr) {
            m_sender->send({Report::Kind::Log, {std::move(line)}});
        } else {
            m_stepLog.add(std::move(line));
        }
    }

    /// Each camera once, in the order given or listed.
    std::vector<std::string> camerasToCheck() const {
        const std::vector<std::string>& given = m_context.options.cameras;
        const std::vector<std::string>& source = given.empty() ? m_context.listedIds : given;
        std::vector<std::string> cameras;
        for (const std::string& id : source) {
            if (std::find(cameras.begin(), cameras.end(), id) == cameras.end()) {
                cameras.push_back(id);
            }
        }
        return cameras;
    }

    // --- with Options::inProcess

    /// On the watchdog's thread, while the checking thread is stuck in the plug-in.
    [[noreturn]] void hung() {
        const Step current = m_steps[m_next];
        record(fail("no plug-in call returned within " +
                    Text::secondsText(m_context.options.timeoutSeconds) +
                    " s (--timeout); the run ends here, since a camera stuck in a plug-in call "
                    "can be neither disconnected nor destroyed"));
        while (m_next < m_steps.size()) {
            record(skip("not run: the run ended when " +
                        placeOf(current.check->name, current.camera) + " hung"));
        }
        m_reporter.finish(m_summary);
        std::fflush(nullptr);
        std::_Exit(s_hungExitStatus);
    }

    // --- in a checking process

    /// Runs the steps from m_next on in a checking process, one after the other, until all are
    /// done; each process that dies fails the step it was in.
    void supervise() {
        while (m_next < m_steps.size()) {
            m_lastCall.clear();
            ProcessEnd end;
            try {
                end = runInChild([this](ReportSender& sender) { runChecking(sender); },
                                 m_context.options.timeoutSeconds,
                                 [this](const Report& report) { return take(report); });
            } catch (const std::system_error& error) {
                end = {ProcessEnd::How::Died, error.what()};
            }
            if (m_next < m_steps.size()) {
                processDied(end);
            }
        }
    }

    /// The body of a checking process: the plug-in loaded again when an earlier process loaded
    /// it, then the steps.
    void runChecking(ReportSender& sender) {
        m_sender = &sender;
        if (m_next > 0 && m_verdicts.at({"", "plugin.load"}) == Verdict::Pass) {
            try {
                m_context.plugin = loadPlugin(m_context.options);
            } catch (const std::exception& error) {
                record(fail("loading the plug-in again in a fresh process failed: " +
                            std::string(error.what())));
                while (m_next < m_steps.size()) {
                    record(skip("not run: the plug-in could not be loaded again"));
                }
                return;
            }
        }
        runSteps();
    }

    /// What this process needs from the checking process besides results: the file and the ids.
    void shareFacts(const Step& step) {
        const std::string name = step.check->name;
        if (m_sender == nullptr) {
            return;
        }
        if (name == "plugin.load" && m_context.plugin) {
            m_sender->send({Report::Kind::Fact, {"file", m_context.plugin->path()}});
        } else if (name == "plugin.camera-ids") {
            std::vector<std::string> fields{"ids"};
            fields.insert(fields.end(), m_context.listedIds.begin(), m_context.listedIds.end());
            m_sender->send({Report::Kind::Fact, std::move(fields)});
        }
    }

    /// One report of the checking process; false when it makes no sense.
    bool take(const Report& report) {
        const std::vector<std::string>& fields = report.fields;
        switch (report.kind) {
        case Report::Kind::Call:
            m_lastCall = fields.empty() ? std::string() : fields.front();
            return fields.size() == 1;
        case Report::Kind::Progress:
            m_lastCall.clear();
            return fields.empty();
        case Report::Kind::Log:
            m_stepLog.add(fields.empty() ? std::string() : fields.front());
            return fields.size() == 1;
        case Report::Kind::Fact:
            return takeFact(fields);
        case Report::Kind::Result:
            return takeResult(fields);
        }
        return false;
    }

    bool takeFact(const std::vector<std::string>& fields) {
        if (fields.size() == 2 && fields[0] == "file") {
            m_summary.file = fields[1];
            return true;
        }
        if (!fields.empty() && fields[0] == "ids") {
            m_context.listedIds.assign(fields.begin() + 1, fields.end());
            return true;
        }
        return false;
    }

    bool takeResult(const std::vector<std::string>& fields) {
        if (fields.size() != 3 || Text::wholeNumber<std::size_t>(fields[0]) != m_next ||
            m_next >= m_steps.size()) {
            return false;
        }
        for (const Verdict verdict : {Verdict::Pass, Verdict::Fail, Verdict::Skip}) {
            if (fields[1] == verdictName(verdict)) {
                m_lastCall.clear();
                record({verdict, fields[2]});
                return true;
            }
        }
        return false;
    }

    /// The checking process ended in the step m_next: that step fails, and the rest of its
    /// camera's steps are not run, since the camera and what the checks took from it are gone.
    /// The next process goes on with the next step of the plug-in or the next camera.
    void processDied(const ProcessEnd& end) {
        const Step step = m_steps[m_next];
        const std::string during = m_lastCall.empty() ? "" : " during " + m_lastCall;
        std::string reason;
        switch (end.how) {
        case ProcessEnd::How::Hung:
            reason = "hung" + during + ": no plug-in call returned within " +
                     Text::secondsText(m_context.options.timeoutSeconds) +
                     " s (--timeout), so the checking process was killed";
            break;
        case ProcessEnd::How::Garbled:
            reason = "the checking process sent a report that makes no sense" + during +
                     " (did the plug-in write to a descriptor it does not own?), so it was killed";
            break;
        case ProcessEnd::How::Died:
        case ProcessEnd::How::Finished: // but before it reported every step
            reason = end.text + during;
            break;
        }
        record(fail(reason));
        const std::string why =
            "not run: the checking process ended in " + placeOf(step.check->name, step.camera);
        while (!step.camera.empty() && m_next < m_steps.size() &&
               m_steps[m_next].camera == step.camera) {
            record(skip(why));
        }
    }

    Reporter& m_reporter;
    Context m_context;
    std::vector<Step> m_steps;
    std::size_t m_next = 0; // the step in progress, or the next to run
    std::map<std::pair<std::string, std::string>, Verdict> m_verdicts; // by camera and check
    Summary m_summary;
    std::unique_ptr<CameraState> m_state; // of the camera being checked
    StepLog m_stepLog;
    ReportSender* m_sender = nullptr; // in a checking process only
    std::string m_lastCall;           // the plug-in call in progress, as the checking process said
    Watchdog m_watchdog;              // last: its thread stops before anything it reads goes
};

} // namespace

Summary run(const Options& options, Reporter& reporter) {
    Runner runner(options, reporter);
    return runner.run();
}

} // namespace Ostrel::Conformance
