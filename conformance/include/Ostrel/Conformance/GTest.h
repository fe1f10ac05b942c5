#ifndef OSTREL_CONFORMANCE_GTEST_H
#define OSTREL_CONFORMANCE_GTEST_H

/// \file
/// The conformance checks as GoogleTest tests, for a plug-in's own test program: one test per
/// check, failing with the check's reason and the plug-in's log lines. Header-only on top of
/// Ostrel::Conformance; the program links GoogleTest itself (GTest::gtest_main, say).
///
/// \code
/// #include <Ostrel/Conformance/GTest.h>
///
/// OSTREL_CONFORMANCE_TESTS(MyCam, MYCAM_PLUGIN_FILE);            // every camera mycam lists
/// OSTREL_CONFORMANCE_TESTS(MyCamZero, "mycam", "mycam-0");       // by name, one camera
/// \endcode
///
/// The tests are named after the checks, with "_" for "." and "-" (MyCam.config_read_back).

#include <Ostrel/Conformance/Conformance.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Ostrel::Conformance {

namespace GTestDetail {

/// The results of one run of the checks, made when the first of its tests asks for them and
/// kept for the others (a check builds on the ones before it, so they run together).
class SharedRun final : public Reporter {
public:
    explicit SharedRun(Options options) : m_options(std::move(options)) {}

    const std::vector<Result>& results() {
        if (!m_done) {
            m_done = true;
            run(m_options, *this);
        }
        return m_results;
    }
    void result(const Result& result) override { m_results.push_back(result); }
    void finish(const Summary&) override {}

private:
    Options m_options;
    bool m_done = false;
    std::vector<Result> m_results;
};

/// The test of one check: a failure for each camera (or the plug-in) that failed it, with its
/// reason and log lines; skipped when the check passed nowhere and was skipped at least once
/// (or had no result: no camera was checked).
class CheckTest final : public testing::Test {
public:
    CheckTest(std::shared_ptr<SharedRun> run, std::string check, const char* file, int line)
        : m_run(std::move(run)), m_check(std::move(check)), m_file(file), m_line(line) {}

    void TestBody() override {
        bool passed = false;
        std::string skipped;
        for (const Result& result : m_run->results()) {
            if (result.check != m_check) {
                continue;
            }
            if (result.verdict == Verdict::Fail) {
                ADD_FAILURE_AT(m_file, m_line) << m_check << " failed: " << resultText(result);
            }
            passed = passed || result.verdict == Verdict::Pass;
            if (result.verdict == Verdict::Skip) {
                skipped += "\n" + resultText(result);
            }
        }
        if (!passed && !HasFailure()) {
            GTEST_SKIP() << m_check
                         << " skipped:" << (skipped.empty() ? "\nno camera was checked" : skipped);
        }
    }

private:
    std::shared_ptr<SharedRun> m_run;
    std::string m_check;
    const char* m_file;
    int m_line;
};

/// "config_read_back" for "config.read-back".
inline std::string testName(std::string check) {
    for (char& c : check) {
        c = c == '.' || c == '-' ? '_' : c;
    }
    return check;
}

} // namespace GTestDetail

/// Registers in the GoogleTest suite \p suite one test per check of checkList(), in their order,
/// named after the check with "_" for "." and "-". The first of them to run runs every check with
/// \p options (run()); the others take their results from that run. A test fails with the reason
/// and log lines of each camera (or the plug-in) that failed its check, is skipped with the reasons
/// when the check was skipped and passed nowhere, and passes otherwise. \p file and \p line are
/// where failures are reported. Call before RUN_ALL_TESTS; OSTREL_CONFORMANCE_TESTS calls it while
/// the program starts.
///
/// Unless Options::inProcess, the checks fork: run the tests with no other thread in the process
/// (GoogleTest starts none).
inline void registerTests(const std::string& suite, const Options& options,
                          const char* file = __FILE__, int line = __LINE__) {
    auto shared = std::make_shared<GTestDetail::SharedRun>(options);
    for (const CheckInfo& check : checkList()) {
        const std::string name = check.name;
        testing::RegisterTest(suite.c_str(), GTestDetail::testName(name).c_str(), nullptr, nullptr,
                              file, line, [shared, name, file, line]() -> testing::Test* {
                                  return new GTestDetail::CheckTest(shared, name, file, line);
                              });
    }
}

/// Options for \p plugin (a name or a file) and the given cameras (none: every camera listed),
/// the rest as Options has them.
template <typename... Cameras> Options testOptions(std::string plugin, Cameras... cameras) {
    Options options;
    options.plugin = std::move(plugin);
    options.cameras = {std::string(cameras)...};
    return options;
}

} // namespace Ostrel::Conformance

/// Registers the conformance tests of a plug-in in the suite \p Suite (an identifier) while the
/// program starts: OSTREL_CONFORMANCE_TESTS(Suite, plugin, cameras...), the plug-in a name or a
/// file, no camera for every camera it lists. See Ostrel::Conformance::registerTests.
#define OSTREL_CONFORMANCE_TESTS(Suite, ...)                                                       \
    [[maybe_unused]] static const bool ostrel_conformance_tests_##Suite =                          \
        (::Ostrel::Conformance::registerTests(                                                     \
             #Suite, ::Ostrel::Conformance::testOptions(__VA_ARGS__), __FILE__, __LINE__),         \
         true)

#endif // OSTREL_CONFORMANCE_GTEST_H
