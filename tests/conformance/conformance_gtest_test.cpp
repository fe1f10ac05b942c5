// The GoogleTest entry point of the conformance checks (Ostrel/Conformance/GTest.h), through test
// programs that use it as a plug-in author does, each run as a child with a JSON report: one test
// per check, in the checks' order and named after them; the simulated camera passes them all; a
// camera of the nonconforming test plug-in fails exactly the plug-in's own faults and its own
// check, with the reason (and the plug-in's log lines) in the failure, and the checks that build
// on a failed one are skipped with the reason.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"

#include <Ostrel/Conformance/GTest.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using Names = std::set<std::string>;

/// What a test program printed, its JSON report and how it ended.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    json report;
};

ProgramRun runProgram(const std::string& program) {
    const testsupport::TestFolder folder("ostrel-conformance-gtest");
    const std::filesystem::path report = folder.path() / "report.json";
    ProgramRun run;
    childprocess::Process process({program, "--gtest_output=json:" + report.string()},
                                  folder.path(), "the test program");
    run.exitCode = process.wait(300s).value_or(-1);
    run.out = process.out();
    std::ifstream in(report);
    run.report = json::parse(in, nullptr, false);
    return run;
}

/// Each program once, for every case that reads it.
const ProgramRun& runOf(const std::string& program) {
    static std::map<std::string, ProgramRun> s_runs;
    auto found = s_runs.find(program);
    if (found == s_runs.end()) {
        found = s_runs.emplace(program, runProgram(program)).first;
    }
    return found->second;
}

/// The tests of one suite in the report, in their order.
std::vector<json> testsOf(const json& report, const std::string& suite) {
    if (report.is_object()) {
        for (const json& entry : report.at("testsuites")) {
            if (entry.at("name") == suite) {
                return entry.at("testsuite").get<std::vector<json>>();
            }
        }
    }
    return {};
}

/// The check names of \p checks as the tests are named.
Names testNames(const Names& checks) {
    Names names;
    for (const std::string& check : checks) {
        names.insert(Ostrel::Conformance::GTestDetail::testName(check));
    }
    return names;
}

/// The plug-in's own faults of the nonconforming test plug-in, which every suite of it fails.
const Names kPluginFaults = {"plugin.name", "plugin.version", "plugin.camera-ids",
                             "plugin.unknown-id"};

Names with(Names names, const Names& more) {
    names.insert(more.begin(), more.end());
    return names;
}

struct SuiteCase {
    const char* suite;
    std::string program;
    int exitCode;
    Names failing;          // checks whose tests fail
    Names skipped;          // checks whose tests are skipped
    std::string printedHas; // in what the program printed: a failure or skip message
};

const std::vector<SuiteCase> kSuiteCases = {
    {"SimcamConformance",
     OSTREL_TEST_SIMCAM_PROGRAM,
     0,
     {},
     {},
     "[  PASSED  ] " + std::to_string(Ostrel::Conformance::checkList().size()) + " tests."},
    {"EmptyVersion",
     OSTREL_TEST_NONCONFORMING_PROGRAM,
     1,
     with(kPluginFaults, {"config.version"}),
     {},
     "config.version failed: empty-version: the camera's version is '': set it with "
     "Camera::setVersion"},
    // Its camera warns 25 times for the unknown name: the failure carries the last 20 lines.
    {"AcceptsUnknown",
     OSTREL_TEST_NONCONFORMING_PROGRAM,
     1,
     with(kPluginFaults, {"config.unknown-refused"}),
     {},
     "\n      log: (5 earlier log lines left out)\n      log: WARNING [nonconforming] "},
    {"NullImage",
     OSTREL_TEST_NONCONFORMING_PROGRAM,
     1,
     with(kPluginFaults, {"image.acquire"}),
     {"image.parts", "image.sizes", "image.wire", "image.sequence", "threads.wrappers",
      "lifecycle.reconnect", "resources.leak"},
     "image.parts skipped:\nnull-image: needs image.acquire, which failed"},
};

class ConformanceGTest : public testing::TestWithParam<SuiteCase> {};

TEST_P(ConformanceGTest, RegistersOneTestPerCheckInTheirOrder) {
    const SuiteCase& suite = GetParam();
    std::vector<std::string> expected;
    for (const Ostrel::Conformance::CheckInfo& check : Ostrel::Conformance::checkList()) {
        expected.push_back(Ostrel::Conformance::GTestDetail::testName(check.name));
    }
    std::vector<std::string> registered;
    for (const json& test : testsOf(runOf(suite.program).report, suite.suite)) {
        registered.push_back(test.at("name"));
    }
    EXPECT_EQ(registered, expected) << runOf(suite.program).out;
}

TEST_P(ConformanceGTest, FailsAndSkipsTheTestsOfTheChecksThatFailedAndWereSkipped) {
    const SuiteCase& suite = GetParam();
    const ProgramRun& run = runOf(suite.program);
    EXPECT_EQ(run.exitCode, suite.exitCode) << run.out;
    Names failing;
    Names skipped;
    for (const json& test : testsOf(run.report, suite.suite)) {
        if (test.contains("failures")) {
            failing.insert(test.at("name").get<std::string>());
        }
        if (test.at("result") == "SKIPPED") {
            skipped.insert(test.at("name").get<std::string>());
        }
    }
    EXPECT_EQ(failing, testNames(suite.failing)) << run.out;
    EXPECT_EQ(skipped, testNames(suite.skipped)) << run.out;
    EXPECT_THAT(run.out, HasSubstr(suite.printedHas));
}

INSTANTIATE_TEST_SUITE_P(Ostrel, ConformanceGTest, testing::ValuesIn(kSuiteCases),
                         [](const testing::TestParamInfo<SuiteCase>& info) {
                             return std::string(info.param.suite);
                         });

} // namespace
