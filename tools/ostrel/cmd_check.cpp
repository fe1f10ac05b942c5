// ostrel check PLUGIN [CAMERA...] [--json]: run a plug-in through the camera contract and print
// one line per check (PASS, FAIL with the reason, SKIP with why), under it the plug-in's log
// lines that came while a failed check ran, and a summary; exit code 1 when a check failed.
// ostrel check --list [--json]: the checks, what each passes and what it protects against. The
// checks themselves are the conformance library's (conformance/).

#include "Commands.h"
#include "Common.h"
#include "HelpSections.h"
#include "Options.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Conformance/Conformance.h>
#include <algorithm>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace Ostrel::Tool {

namespace {

struct CheckOptions {
    Conformance::Options conformance;
    bool json = false;
    bool list = false;
};

/// "plugin.load                  the loader accepts the file: ..." per check, the descriptions
/// aligned as the results' reasons are; with \p json one JSON list of {"check", "area",
/// "passes", "protects"}.
void printCheckList(bool json) {
    const std::vector<Conformance::CheckInfo> checks = Conformance::checkList();
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Conformance::CheckInfo& check : checks) {
            list.push_back({{"check", check.name},
                            {"area", check.area},
                            {"passes", check.passes},
                            {"protects", check.protects}});
        }
        std::cout << list.dump() << std::endl;
        return;
    }
    std::size_t width = 0;
    for (const Conformance::CheckInfo& check : checks) {
        width = std::max(width, check.name.size());
    }
    for (const Conformance::CheckInfo& check : checks) {
        std::cout << check.name << std::string(width - check.name.size() + 2, ' ') << check.passes
                  << '\n';
    }
    std::cout.flush();
}

void runCheck(CheckOptions options) {
    if (options.list) {
        if (!options.conformance.plugin.empty()) {
            throw UsageError("--list takes no PLUGIN or CAMERA");
        }
        printCheckList(options.json);
        return;
    }
    Conformance::Options& conformance = options.conformance;
    conformance.inProcess = inProcess();
    conformance.logPassing = logThreshold() == LogThreshold::Info;
    // The tool's own loading (its search path, a "did you mean" for a name it does not know) and
    // its log lines (its threshold, -v and -q).
    conformance.load = &loadPluginInProcess;
    conformance.logLine = &pluginLogLine;
    std::unique_ptr<Conformance::Reporter> reporter;
    if (options.json) {
        reporter = std::make_unique<Conformance::JsonReporter>(std::cout);
    } else {
        reporter = std::make_unique<Conformance::TextReporter>(std::cout);
    }
    if (Conformance::run(conformance, *reporter).failed > 0) {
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
    CLI::Option* plugin =
        command->add_option("PLUGIN", conformance.plugin, "Plug-in name or file")->required();
    command->add_option("CAMERA", conformance.cameras,
                        "Cameras to check (default: every camera the plug-in lists)");
    // The flag's callback runs before the requirements are checked, so PLUGIN stays required,
    // with CLI11's own message, unless --list is given.
    command->add_flag_callback(
        "--list",
        [options, plugin] {
            options->list = true;
            plugin->required(false);
        },
        "Print the checks instead of running them: each check's name and when it passes "
        "(with --json: a JSON list of {\"check\", \"area\", \"passes\", \"protects\"}); "
        "takes no PLUGIN");
    command->add_flag("--json", options->json, "Print one JSON document instead of lines");
    addNumberOption(*command, "-n,--images", conformance.images, Number::GrabCount,
                    "Images to acquire and check per camera");
    addNumberOption(*command, "--cycles", conformance.cycles, Number::GrabCount,
                    "Create/connect/acquire/disconnect/destroy cycles of the resource check");
    addNumberOption(*command, "-t,--timeout", conformance.timeoutSeconds, Number::Seconds,
                    "Fail the check as hung when one plug-in call takes longer than this many "
                    "seconds (0: wait forever); with --in-process the run ends there");
    setHelpSections(
        *command, {{{0, "Every check passed or was skipped (or --list printed the checks)."},
                    {1, "A check failed (its line says why), or the plug-in could not be loaded."}},
                   Reads::Plugins,
                   {{"List the checks and when each passes:", {"ostrel check --list"}},
                    {"Check the simulated camera's plug-in on its camera sim-0:",
                     {"ostrel check simcam sim-0"}}}});
    command->callback([options] { runCheck(*options); });
}

} // namespace Ostrel::Tool
