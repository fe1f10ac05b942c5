// ostrel check PLUGIN [CAMERA...] [--json]: run a plug-in through the camera contract and print
// one line per check (PASS, FAIL with the reason, SKIP with why), under it the plug-in's log
// lines that came while a failed check ran, and a summary; exit code 1 when a check failed. The
// checks themselves are in Conformance.cpp.

#include "Commands.h"
#include "Common.h"
#include "Conformance.h"
#include "Options.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <iostream>
#include <memory>

namespace Ostrel::Tool {

namespace {

namespace SDK = Ostrel::SDK;
using Conformance::Result;
using Conformance::Summary;

struct CheckOptions {
    Conformance::Options conformance;
    bool json = false;
};

/// "PASS  config.read-back             sim-0: <reason>", one line per result as it comes, so a
/// log shows how far a run got; each log line of the result follows as "      log: <line>".
class TextReporter : public Conformance::Reporter {
public:
    TextReporter() {
        for (const std::string& name : Conformance::checkNames()) {
            m_width = std::max(m_width, name.size());
        }
    }
    void result(const Result& result) override {
        std::string line = std::string(Conformance::verdictName(result.verdict)) + "  " +
                           result.check + std::string(m_width - result.check.size() + 2, ' ');
        if (!result.camera.empty()) {
            line += Text::printable(result.camera) + ": ";
        }
        std::cout << line << Text::printable(result.reason) << '\n';
        for (const std::string& logged : result.log) {
            std::cout << "      log: " << logged << '\n';
        }
        std::cout.flush();
    }
    void finish(const Summary& summary) override {
        std::cout << "summary: " << Text::decimal(summary.passed) << " passed, "
                  << Text::decimal(summary.failed) << " failed, " << Text::decimal(summary.skipped)
                  << " skipped" << std::endl;
    }

private:
    std::size_t m_width = 0;
};

/// One JSON document at the end: {"plugin", "file", "checks": [{"check", "camera", "result",
/// "reason", "log": [lines]}...], "passed", "failed", "skipped"}. Texts from the plug-in are made
/// printable as in the lines, so the document is UTF-8 whatever bytes the plug-in sent.
class JsonReporter : public Conformance::Reporter {
public:
    void result(const Result& result) override {
        auto check = std::make_shared<SDK::Object>();
        (*check)["check"] = result.check;
        (*check)["camera"] = Text::printable(result.camera);
        (*check)["result"] = std::string(Conformance::verdictName(result.verdict));
        (*check)["reason"] = Text::printable(result.reason);
        (*check)["log"] = result.log; // made printable already
        m_checks.push_back(check);
    }
    void finish(const Summary& summary) override {
        auto document = std::make_shared<SDK::Object>();
        (*document)["plugin"] = Text::printable(summary.plugin);
        (*document)["file"] = Text::printable(summary.file);
        (*document)["checks"] = m_checks;
        (*document)["passed"] = static_cast<std::uint32_t>(summary.passed);
        (*document)["failed"] = static_cast<std::uint32_t>(summary.failed);
        (*document)["skipped"] = static_cast<std::uint32_t>(summary.skipped);
        std::cout << SDK::Object::toString(document) << std::endl;
    }

private:
    std::vector<std::shared_ptr<SDK::Object>> m_checks;
};

void runCheck(CheckOptions options) {
    options.conformance.inProcess = inProcess();
    options.conformance.logPassing = logThreshold() == LogThreshold::Info;
    std::unique_ptr<Conformance::Reporter> reporter;
    if (options.json) {
        reporter = std::make_unique<JsonReporter>();
    } else {
        reporter = std::make_unique<TextReporter>();
    }
    if (Conformance::run(options.conformance, *reporter).failed > 0) {
        markFailure();
    }
}

} // namespace

void addCheckCommand(CLI::App& app) {
    auto options = std::make_shared<CheckOptions>();
    Conformance::Options& conformance = options->conformance;
    CLI::App* command = app.add_subcommand(
        "check",
        "Run a plug-in through the camera contract: one line per check (PASS, FAIL, SKIP) and a "
        "summary; exit code 1 when a check fails. The plug-in's log lines appear under the check "
        "they came in when it failed (under every check with -v; none with -q). The checks run "
        "in a process of their own, so a plug-in that crashes or hangs fails the check it was in "
        "and the run goes on in a fresh process; with --in-process they run in the tool's "
        "process, where a crash ends the tool without a summary");
    command->add_option("PLUGIN", conformance.plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", conformance.cameras,
                        "Cameras to check (default: every camera the plug-in lists)");
    command->add_flag("--json", options->json, "Print one JSON document instead of lines");
    addNumberOption(*command, "-n,--images", conformance.images, Number::GrabCount,
                    "Images to acquire and check per camera");
    addNumberOption(*command, "--cycles", conformance.cycles, Number::GrabCount,
                    "Create/connect/acquire/disconnect/destroy cycles of the resource check");
    addNumberOption(*command, "-t,--timeout", conformance.timeoutSeconds, Number::Seconds,
                    "Fail the check as hung when one plug-in call takes longer than this many "
                    "seconds (0: wait forever); with --in-process the run ends there");
    command->callback([options] { runCheck(*options); });
}

} // namespace Ostrel::Tool
