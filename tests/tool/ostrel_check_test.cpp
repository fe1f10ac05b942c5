// `ostrel check`, run as a program: the simulated camera passes every check; each fault of the
// nonconforming test plug-in fails exactly the check meant for it; cameras of the faulty test
// plug-in that throw fail the check of the operation that threw; a camera that crashes or hangs
// fails the check it was in and the run goes on with the next camera (in the tool's process, a
// hang ends the run with the rest reported as skipped); the plug-in's log lines come with failed
// checks only, unless -v; --list lists the checks in the order they run; bad command lines are
// usage errors. Results are read from --json with nlohmann-json.

#include "../support/ChildProcess.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// The resource check compares resident memory only without AddressSanitizer
// (conformance/src/checks/resources.cpp).
#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_TEST_RESIDENT_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_TEST_RESIDENT_MEMORY 0
#endif
#endif
#ifndef OSTREL_TEST_RESIDENT_MEMORY
#define OSTREL_TEST_RESIDENT_MEMORY 1
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using childprocess::Process;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using Checks = std::set<std::string>;

const std::vector<std::string> kPluginChecks = {"plugin.load", "plugin.name", "plugin.version",
                                                "plugin.camera-ids", "plugin.unknown-id"};
const std::vector<std::string> kCameraChecks = {"camera.create",
                                                "camera.status-offline",
                                                "camera.connect",
                                                "camera.status-online",
                                                "config.get",
                                                "config.records",
                                                "config.version",
                                                "config.answers",
                                                "config.unknown-refused",
                                                "config.read-only-refused",
                                                "config.out-of-range-refused",
                                                "config.read-back",
                                                "image.acquire",
                                                "image.parts",
                                                "image.sizes",
                                                "image.wire",
                                                "image.sequence",
                                                "threads.wrappers",
                                                "lifecycle.reconnect",
                                                "lifecycle.disconnect",
                                                "camera.destroy",
                                                "resources.leak"};

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

/// Runs `ostrel ARGUMENTS...` with its output in a fresh folder; a run longer than \p limit is
/// killed and fails the test.
ToolRun runTool(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = 300s) {
    static int s_runs = 0;
    const fs::path folder =
        fs::temp_directory_path() /
        ("ostrel-check-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_runs));
    fs::create_directories(folder);
    std::vector<std::string> command{OSTREL_TEST_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ToolRun run;
    {
        Process process(command, folder, "ostrel");
        run.exitCode = process.wait(limit).value_or(-1);
        run.out = process.out();
        run.err = process.err();
    }
    fs::remove_all(folder);
    return run;
}

/// The --json document of a run that ended with \p exitCode.
json checkJson(const std::vector<std::string>& arguments, int exitCode,
               std::chrono::milliseconds limit = 300s) {
    std::vector<std::string> withJson{"check"};
    withJson.insert(withJson.end(), arguments.begin(), arguments.end());
    withJson.push_back("--json");
    const ToolRun run = runTool(withJson, limit);
    EXPECT_EQ(run.exitCode, exitCode) << run.err;
    return json::parse(run.out);
}

/// Check name -> "PASS", "FAIL" or "SKIP", for one camera ("" for the plug-in's own checks).
std::map<std::string, std::string> resultsOf(const json& document, const std::string& camera) {
    std::map<std::string, std::string> results;
    for (const json& check : document.at("checks")) {
        if (check.at("camera") == camera) {
            results[check.at("check")] = check.at("result");
        }
    }
    return results;
}

Checks withResult(const json& document, const std::string& camera, const std::string& result) {
    Checks checks;
    for (const auto& [check, verdict] : resultsOf(document, camera)) {
        if (verdict == result) {
            checks.insert(check);
        }
    }
    return checks;
}

std::string reasonOf(const json& document, const std::string& camera, const std::string& name) {
    for (const json& check : document.at("checks")) {
        if (check.at("camera") == camera && check.at("check") == name) {
            return check.at("reason");
        }
    }
    return "(no such result)";
}

/// The log lines of one result, one per line.
std::string logOf(const json& document, const std::string& camera, const std::string& name) {
    std::string lines;
    for (const json& check : document.at("checks")) {
        if (check.at("camera") == camera && check.at("check") == name) {
            for (const json& line : check.at("log")) {
                lines += line.get<std::string>() + "\n";
            }
        }
    }
    return lines;
}

std::set<std::string> camerasOf(const json& document) {
    std::set<std::string> cameras;
    for (const json& check : document.at("checks")) {
        cameras.insert(check.at("camera").get<std::string>());
    }
    return cameras;
}

// ---------------------------------------------------------------------------------------------

TEST(OstrelCheckSimcam, PassesEveryCheckOnEveryCamera) {
    const json document = checkJson({OSTREL_TEST_SIMCAM_FILE}, 0);
    EXPECT_EQ(document.at("failed"), 0);
    EXPECT_EQ(document.at("skipped"), 0);
    const auto names = [](const std::map<std::string, std::string>& results) {
        std::vector<std::string> checks;
        for (const auto& [check, verdict] : results) {
            EXPECT_EQ(verdict, "PASS") << check;
            checks.push_back(check);
        }
        return Checks(checks.begin(), checks.end());
    };
    EXPECT_EQ(names(resultsOf(document, "")), Checks(kPluginChecks.begin(), kPluginChecks.end()));
    for (const std::string camera : {"sim-0", "sim-1"}) {
        EXPECT_EQ(names(resultsOf(document, camera)),
                  Checks(kCameraChecks.begin(), kCameraChecks.end()))
            << camera;
    }
    EXPECT_EQ(camerasOf(document), (std::set<std::string>{"", "sim-0", "sim-1"}));
}

// A camera that shows and takes its configuration only while connected, as real devices do,
// keeps the contract: the check configures cameras once connected.
TEST(OstrelCheckDevice, AConfigurationOnlyWhileConnectedConforms) {
    const json document = checkJson({OSTREL_TEST_DEVICE_FILE}, 0);
    EXPECT_EQ(document.at("failed"), 0) << document.dump(1);
    EXPECT_EQ(document.at("skipped"), 0) << document.dump(1);
}

TEST(OstrelCheckSimcam, PrintsOneLinePerCheckInLifecycleOrderAndASummary) {
    const ToolRun run = runTool({"check", OSTREL_TEST_SIMCAM_FILE, "sim-1", "-n", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), kPluginChecks.size() + kCameraChecks.size() + 1) << run.out;
    std::vector<std::string> order = kPluginChecks;
    order.insert(order.end(), kCameraChecks.begin(), kCameraChecks.end());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_THAT(lines[i], testing::StartsWith("PASS  " + order[i] + " ")) << i;
    }
    EXPECT_THAT(lines[kPluginChecks.size()], HasSubstr(" sim-1: "));
    EXPECT_EQ(lines.back(), "summary: 27 passed, 0 failed, 0 skipped");
}

// ---------------------------------------------------------------------------------------------

struct FaultCase {
    const char* label;
    std::string camera;         // "" for the plug-in's own checks
    Checks failing;             // exactly these fail; every other result passes or is skipped
    const char* reasonHas = ""; // in the reason of each failing check
};

/// Every camera of the nonconforming plug-in, and what must fail for it.
const std::vector<FaultCase> kNonconformingCases = {
    {"Plugin", "", {"plugin.name", "plugin.version", "plugin.camera-ids", "plugin.unknown-id"}},
    {"Good", "good", {}},
    {"ControlBytesInId", "esc\\x1B[2J", {}}, // as printed: the id's ESC byte escaped
    {"Renamed", "renamed", {"camera.create"}, "renamed-renamed"},
    {"AlwaysOnline", "always-online", {"camera.status-offline"}, "ONLINE"},
    {"AlwaysOffline", "always-offline", {"camera.status-online"}, "OFFLINE"},
    {"BadType", "bad-type", {"config.records"}, "integer"},
    {"BadValue", "bad-value", {"config.records"}, "8px"},
    {"BadLimits", "bad-limits", {"config.records"}, "min 64"},
    {"BadEnumValue", "bad-enum-value", {"config.records"}, "medium"},
    {"EmptyVersion", "empty-version", {"config.version"}, "setVersion"},
    {"DoubleVersion", "double-version", {"config.version"}, "2 times"},
    {"ShortAnswer", "short-answer", {"config.answers"}, "7 statuses for 8 settings"},
    {"ReorderedAnswer", "reordered-answer", {"config.answers"}, "status 1 is for"},
    {"AcceptsUnknown", "accepts-unknown", {"config.unknown-refused"}, "unknown"},
    {"ReadOnlyAccepted", "read-only-accepted", {"config.read-only-refused"}, "temperature"},
    {"RangeAccepted", "range-accepted", {"config.out-of-range-refused"}, "width=72"},
    {"NoReadBack", "no-read-back", {"config.read-back"}, "getConfig reads"},
    {"NullImage", "null-image", {"image.acquire"}, "no image"},
    {"NoParts", "no-parts", {"image.parts"}, "no part"},
    {"WrongSize", "wrong-size", {"image.sizes"}, "takes 64"},
    {"BadCrc", "bad-crc", {"image.wire"}, "CRC-32"},
    {"StuckSequence", "stuck-sequence", {"image.sequence"}, "frame number 1 after 1"},
    {"UnsafeStatus", "unsafe-status", {"threads.wrappers"}, "getStatus"},
    {"ConnectOnce", "connect-once", {"lifecycle.reconnect"}, "opens once only"},
    {"LeakDescriptor", "leak-descriptor", {"resources.leak"}, "20 more open file descriptors"},
    {"LeakMemory", "leak-memory", OSTREL_TEST_RESIDENT_MEMORY ? Checks{"resources.leak"} : Checks{},
     OSTREL_TEST_RESIDENT_MEMORY ? "resident memory grew" : ""},
};

/// Cameras of the faulty plug-in that throw from one operation each (the hanging ones have
/// their own test).
const std::vector<FaultCase> kFaultyCases = {
    {"Plugin", "", {"plugin.name", "plugin.unknown-id"}},
    {"Ok", "ok", {}},
    {"ThrowConnect", "throw-connect", {"camera.connect"}, "connectCamera failed (simulated)"},
    {"ThrowDisconnect",
     "throw-disconnect",
     {"lifecycle.reconnect", "lifecycle.disconnect"},
     "disconnectCamera failed (simulated)"},
    {"ThrowAcquire", "throw-acquire", {"image.acquire"}, "acquireImage failed (simulated)"},
    {"ThrowIntAcquire", "throw-int-acquire", {"image.acquire"}, "not derived from std::exception"},
    {"ThrowGetConfig", "throw-getconfig", {"config.get"}, "getConfig failed (simulated)"},
    {"ThrowSetConfig", "throw-setconfig", {"config.answers"}, "setConfig failed (simulated)"},
    {"ThrowStatus",
     "throw-status",
     {"camera.status-offline", "camera.status-online"},
     "getStatus failed (simulated)"},
};

void expectFaultCase(const json& document, const FaultCase& fault) {
    EXPECT_EQ(withResult(document, fault.camera, "FAIL"), fault.failing);
    EXPECT_FALSE(resultsOf(document, fault.camera).empty()) << "no results for " << fault.camera;
    for (const std::string& check : fault.failing) {
        EXPECT_THAT(reasonOf(document, fault.camera, check), HasSubstr(fault.reasonHas)) << check;
    }
}

class OstrelCheckNonconforming : public testing::TestWithParam<FaultCase> {
protected:
    /// One run for every case: the plug-in's whole list of cameras.
    static const json& document() {
        static const json s_document = checkJson({OSTREL_TEST_NONCONFORMING_FILE}, 1);
        return s_document;
    }
};

TEST_P(OstrelCheckNonconforming, FailsExactlyTheCheckMeantForTheFault) {
    expectFaultCase(document(), GetParam());
}

TEST_F(OstrelCheckNonconforming, ChecksEveryListedCameraOnceAndCountsTheFailures) {
    std::set<std::string> expected;
    std::size_t failing = 0;
    for (const FaultCase& fault : kNonconformingCases) {
        expected.insert(fault.camera);
        failing += fault.failing.size();
    }
    EXPECT_EQ(camerasOf(document()), expected); // "good" is listed twice, checked once
    EXPECT_EQ(resultsOf(document(), "good").size(), kCameraChecks.size());
    EXPECT_EQ(document().at("failed"), failing);
}

// accepts-unknown logs 25 warnings for the unknown name: its failed check keeps the last 20.
TEST_F(OstrelCheckNonconforming, AFailedCheckKeepsItsLastLogLinesAndCountsTheRest) {
    std::vector<std::string> lines;
    for (const json& check : document().at("checks")) {
        if (check.at("camera") == "accepts-unknown" &&
            check.at("check") == "config.unknown-refused") {
            lines = check.at("log").get<std::vector<std::string>>();
        }
    }
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines.front(), "(5 earlier log lines left out)");
    EXPECT_THAT(lines[1], HasSubstr(": 6 of 25 ("));
    EXPECT_THAT(lines.back(), HasSubstr(": 25 of 25 ("));
}

INSTANTIATE_TEST_SUITE_P(Ostrel, OstrelCheckNonconforming, testing::ValuesIn(kNonconformingCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.label);
                         });

class OstrelCheckFaulty : public testing::TestWithParam<FaultCase> {
protected:
    static const json& document() {
        static const json s_document = [] {
            std::vector<std::string> arguments{OSTREL_TEST_FAULTY_FILE};
            for (const FaultCase& fault : kFaultyCases) {
                if (!fault.camera.empty()) {
                    arguments.push_back(fault.camera);
                }
            }
            return checkJson(arguments, 1);
        }();
        return s_document;
    }
};

TEST_P(OstrelCheckFaulty, FailsTheCheckOfTheOperationThatThrew) {
    expectFaultCase(document(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ostrel, OstrelCheckFaulty, testing::ValuesIn(kFaultyCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------------------------

// In the tool's own process a hung call cannot be undone, so the run ends there.
TEST(OstrelCheckHang, FailsTheHungCheckAndEndsTheRunWithEveryResultReported) {
    // "ok" is checked in full first; "hang-acquire" hangs in its first acquisition.
    const json document = checkJson(
        {OSTREL_TEST_FAULTY_FILE, "ok", "hang-acquire", "--timeout", "1", "--in-process"}, 1, 30s);
    EXPECT_EQ(withResult(document, "ok", "FAIL"), Checks());
    EXPECT_EQ(withResult(document, "hang-acquire", "FAIL"), Checks{"image.acquire"});
    EXPECT_THAT(reasonOf(document, "hang-acquire", "image.acquire"), HasSubstr("1 s (--timeout)"));
    EXPECT_THAT(logOf(document, "hang-acquire", "image.acquire"),
                HasSubstr("hang-acquire: acquireImage hangs"));
    const auto results = resultsOf(document, "hang-acquire");
    EXPECT_EQ(results.size(), kCameraChecks.size());
    const auto hung = std::find(kCameraChecks.begin(), kCameraChecks.end(), "image.acquire");
    for (auto check = hung + 1; check != kCameraChecks.end(); ++check) {
        EXPECT_EQ(results.at(*check), "SKIP") << *check;
        EXPECT_THAT(reasonOf(document, "hang-acquire", *check), HasSubstr("not run")) << *check;
    }
    EXPECT_EQ(document.at("failed"), 3); // plugin.name, plugin.unknown-id, the hang

    const ToolRun text =
        runTool({"check", OSTREL_TEST_FAULTY_FILE, "hang-acquire", "-t", "1", "--in-process"}, 30s);
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_THAT(text.out, HasSubstr("FAIL  image.acquire "));
    EXPECT_THAT(text.out, HasSubstr("\nsummary: "));
}

// ---------------------------------------------------------------------------------------------
// Plug-ins that crash or hang, in the checks' own process (the default)

/// Lets a sanitizer-built tool die of the signal a plug-in raises instead of reporting it and
/// exiting with status 1, so that every build sees the same ending; the tool inherits the
/// environment.
void letSignalsKill() {
    static const bool s_done = [] {
        for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* current = std::getenv(variable);
            const std::string value = (current != nullptr ? std::string(current) + ":" : "") +
                                      "handle_segv=0:handle_abort=0:detect_leaks=0";
            ::setenv(variable, value.c_str(), 1);
        }
        return true;
    }();
    (void)s_done;
}

struct DeathCase {
    const char* label;
    std::string camera;    // of the crasher plug-in: "<fault>@<operation>"
    std::string check;     // the one check that fails
    const char* reasonHas; // the signal, the exit status or the time limit, and the call
};

const std::vector<DeathCase> kDeathCases = {
    {"SegvInGetConfig", "segv@getconfig", "config.get", "crashed: SIGSEGV during safeGetConfig"},
    {"SegvInCreate", "segv@create", "camera.create", "crashed: SIGSEGV during creating the camera"},
    {"AbortInAcquire", "abort@acquire", "image.acquire", "crashed: SIGABRT during image 1"},
    {"ExitInConnect", "exit@connect", "camera.connect", "exited with status 3 during connect"},
    {"HangInSetConfig", "hang@setconfig", "config.answers",
     "hung during safeSetConfig: no plug-in call returned within 1 s"},
};

class OstrelCheckDeath : public testing::TestWithParam<DeathCase> {
protected:
    /// One run: every case's camera, then one that works.
    static const json& document() {
        static const json s_document = [] {
            letSignalsKill();
            std::vector<std::string> arguments{OSTREL_TEST_CRASHER_FILE};
            for (const DeathCase& death : kDeathCases) {
                arguments.push_back(death.camera);
            }
            arguments.insert(arguments.end(), {"ok", "-t", "1", "-n", "2", "--cycles", "1"});
            return checkJson(arguments, 1, 60s);
        }();
        return s_document;
    }
};

TEST_P(OstrelCheckDeath, FailsTheCheckItDiedInWithThePluginsLogAndSkipsTheRestOfTheCamera) {
    const DeathCase& death = GetParam();
    EXPECT_EQ(withResult(document(), death.camera, "FAIL"), Checks{death.check});
    EXPECT_THAT(reasonOf(document(), death.camera, death.check), HasSubstr(death.reasonHas));
    // The crasher logs "<id>: <fault> in <operation>" just before it fails.
    EXPECT_THAT(logOf(document(), death.camera, death.check), HasSubstr(death.camera + ": "));
    const auto results = resultsOf(document(), death.camera);
    EXPECT_EQ(results.size(), kCameraChecks.size());
    const auto died = std::find(kCameraChecks.begin(), kCameraChecks.end(), death.check);
    for (auto check = died + 1; check != kCameraChecks.end(); ++check) {
        EXPECT_EQ(results.at(*check), "SKIP") << *check;
        EXPECT_THAT(reasonOf(document(), death.camera, *check),
                    HasSubstr("not run: the checking process ended in " + death.check))
            << *check;
    }
}

TEST_F(OstrelCheckDeath, GoesOnWithTheNextCameraAndCountsEachDeathOnce) {
    const auto ok = resultsOf(document(), "ok");
    EXPECT_EQ(ok.size(), kCameraChecks.size());
    EXPECT_EQ(withResult(document(), "ok", "FAIL"), Checks());
    EXPECT_EQ(ok.at("resources.leak"), "PASS");
    // plugin.name and plugin.unknown-id (the crasher's own faults), then one per death
    EXPECT_EQ(document().at("failed"), 2 + kDeathCases.size());
}

INSTANTIATE_TEST_SUITE_P(Ostrel, OstrelCheckDeath, testing::ValuesIn(kDeathCases),
                         [](const testing::TestParamInfo<DeathCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(OstrelCheckPluginDeath, GoesOnWithTheNextPluginCheckInAFreshProcess) {
    letSignalsKill();
    const json document = checkJson({OSTREL_TEST_LIST_CRASH_FILE}, 1);
    const auto results = resultsOf(document, "");
    EXPECT_EQ(results.at("plugin.camera-ids"), "FAIL");
    EXPECT_THAT(reasonOf(document, "", "plugin.camera-ids"),
                HasSubstr("crashed: SIGSEGV during listing the cameras"));
    EXPECT_THAT(logOf(document, "", "plugin.camera-ids"), HasSubstr("listing the cameras crashes"));
    // The fresh process loads the plug-in again, and its factory refuses the unknown id.
    EXPECT_EQ(results.at("plugin.unknown-id"), "PASS")
        << reasonOf(document, "", "plugin.unknown-id");
    EXPECT_EQ(document.at("file"), OSTREL_TEST_LIST_CRASH_FILE);
    EXPECT_EQ(camerasOf(document), std::set<std::string>{""});
}

TEST(OstrelCheckDeathText, PrintsTheFailureWithThePluginsLogLineAndTheSummary) {
    letSignalsKill();
    const ToolRun run = runTool(
        {"check", OSTREL_TEST_CRASHER_FILE, "segv@getconfig", "ok", "-n", "1", "--cycles", "1"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\nFAIL  config.get                   segv@getconfig: crashed: "
                                   "SIGSEGV during safeGetConfig\n      log: WARNING [crasher] "
                                   "segv@getconfig: segv in getconfig ("));
    EXPECT_THAT(run.out, HasSubstr("\nPASS  resources.leak               ok: "));
    EXPECT_THAT(run.out, HasSubstr("\nsummary: "));
    EXPECT_THAT(run.err, Not(HasSubstr("[crasher]")));
}

// ---------------------------------------------------------------------------------------------
// The plug-in's log lines

struct LogCase {
    const char* label;
    std::vector<std::string> options;
    bool logsPassing; // every check carries its log lines, not only failed ones
};

class OstrelCheckLog : public testing::TestWithParam<LogCase> {};

// simcam logs a line for each bad setting the checks send; a passing run shows none of them
// on standard error, and only -v puts them under their checks.
TEST_P(OstrelCheckLog, ShowsThePluginsLinesUnderTheirCheckOnlyWhenAsked) {
    std::vector<std::string> arguments{
        "check", OSTREL_TEST_SIMCAM_FILE, "sim-0", "-n", "1", "--cycles", "1", "--json"};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    const ToolRun run = runTool(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("[simcam]")));
    const json document = json::parse(run.out);
    const std::string logged = logOf(document, "sim-0", "config.unknown-refused");
    if (GetParam().logsPassing) {
        EXPECT_THAT(logged, HasSubstr("INFO [simcam] sim-0: unknown parameter"));
    } else {
        for (const std::string& check : kCameraChecks) {
            EXPECT_EQ(logOf(document, "sim-0", check), "") << check;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ostrel, OstrelCheckLog,
                         testing::Values(LogCase{"OwnProcess", {}, false},
                                         LogCase{"InProcess", {"--in-process"}, false},
                                         LogCase{"Verbose", {"-v"}, true},
                                         LogCase{"VerboseInProcess", {"-v", "--in-process"}, true}),
                         [](const testing::TestParamInfo<LogCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(OstrelCheckOutput, PrintsPeerTextEscaped) {
    const ToolRun run = runTool(
        {"check", OSTREL_TEST_NONCONFORMING_FILE, "esc\x1b[2J", "-n", "1", "--cycles", "1"});
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_THAT(run.out, HasSubstr("camera.create"));
    EXPECT_THAT(run.out, HasSubstr(" esc\\x1B[2J: created"));
}

// ---------------------------------------------------------------------------------------------
// ostrel check --list

/// Every check in the order they run, as the lines of a run of one camera show them.
std::vector<std::string> checksInOrder() {
    std::vector<std::string> order = kPluginChecks;
    order.insert(order.end(), kCameraChecks.begin(), kCameraChecks.end());
    return order;
}

TEST(OstrelCheckList, PrintsEveryCheckWithWhenItPassesInTheOrderTheyRun) {
    const ToolRun run = runTool({"check", "--list"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    const std::vector<std::string> order = checksInOrder();
    ASSERT_EQ(lines.size(), order.size()) << run.out;
    std::size_t column = 0; // of the descriptions: two blanks after the longest name
    for (const std::string& check : order) {
        column = std::max(column, check.size() + 2);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, column),
                  order[i] + std::string(column - order[i].size(), ' '));
        EXPECT_NE(lines[i].substr(column, 1), " ") << lines[i];
    }
    EXPECT_THAT(run.out,
                HasSubstr("\nconfig.unknown-refused       an unknown parameter is refused\n"));
}

TEST(OstrelCheckList, GivesEachChecksAreaAndTextsAsJson) {
    const ToolRun run = runTool({"check", "--list", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::ordered_json list = nlohmann::ordered_json::parse(run.out); // keys in order
    const std::set<std::string> areas = {"plugin",  "camera",    "configuration", "images",
                                         "threads", "lifecycle", "resources"};
    std::vector<std::string> names;
    for (const nlohmann::ordered_json& check : list) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : check.items()) {
            keys.push_back(key);
            EXPECT_FALSE(value.get<std::string>().empty()) << key << " of " << check.dump();
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"check", "area", "passes", "protects"}));
        EXPECT_EQ(areas.count(check.at("area")), 1u) << check.dump();
        names.push_back(check.at("check"));
    }
    EXPECT_EQ(names, checksInOrder());
    EXPECT_EQ(list.at(0).at("area"), "plugin");
    EXPECT_EQ(list.back().at("area"), "resources");
}

// ---------------------------------------------------------------------------------------------

struct CommandCase {
    const char* label;
    std::vector<std::string> arguments;
    int exitCode;
    std::string printed; // on standard output for exit code 1, on standard error for 2
};

class OstrelCheckCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(OstrelCheckCommand, EndsWithItsExitCode) {
    const CommandCase& command = GetParam();
    std::vector<std::string> arguments{"check"};
    arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
    const ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitCode, command.exitCode) << run.out << run.err;
    EXPECT_THAT(command.exitCode == 2 ? run.err : run.out, HasSubstr(command.printed));
}

INSTANTIATE_TEST_SUITE_P(
    Ostrel, OstrelCheckCommand,
    testing::Values(
        CommandCase{"NoPlugin", {}, 2, "PLUGIN is required"},
        CommandCase{
            "ListWithPlugin", {"--list", OSTREL_TEST_SIMCAM_FILE}, 2, "--list takes no PLUGIN"},
        CommandCase{"NoPluginWithJson", {"--json"}, 2, "PLUGIN is required"},
        CommandCase{"NoCycles", {OSTREL_TEST_SIMCAM_FILE, "--cycles", "0"}, 2, "--cycles"},
        CommandCase{"NoImages", {OSTREL_TEST_SIMCAM_FILE, "-n", "0"}, 2, "--images"},
        CommandCase{"NegativeTimeout", {OSTREL_TEST_SIMCAM_FILE, "-t", "-1"}, 2, "--timeout"},
        CommandCase{"UnknownOption", {OSTREL_TEST_SIMCAM_FILE, "--fast"}, 2, "--fast"},
        CommandCase{
            "PluginRefused", {OSTREL_TEST_WRONGABI_FILE}, 1, "FAIL  plugin.load                  "},
        CommandCase{"UnknownCamera",
                    {OSTREL_TEST_SIMCAM_FILE, "no-such-camera"},
                    1,
                    "FAIL  camera.create                no-such-camera: "}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.label); });

} // namespace
