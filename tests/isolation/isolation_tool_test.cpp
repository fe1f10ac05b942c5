// The ostrel tool runs each plug-in in its own helper process unless told --in-process: a
// plug-in that crashes or hangs ends the command with one error line and exit code 1, a library
// that crashes while loading is listed as broken beside the others, and no helper outlives the
// tool.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"
#include "IsolationSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using childprocess::Process;
using testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kTool = OSTREL_TEST_TOOL;

class IsolatedTool : public testing::Test {
protected:
    void SetUp() override {
        IsolationSupport::letSignalsKill();
        fs::create_directories(m_folder / "plugins");
        // A copy of its own, so that the helpers of this test are told apart from any other's.
        m_crasher = m_folder / "plugins" / fs::path(OSTREL_TEST_CRASHER_PLUGIN).filename();
        fs::copy_file(OSTREL_TEST_CRASHER_PLUGIN, m_crasher);
        fs::copy_file(OSTREL_TEST_LOAD_CRASH_PLUGIN,
                      m_folder / "plugins" / fs::path(OSTREL_TEST_LOAD_CRASH_PLUGIN).filename());
        ::setenv("OSTREL_PLUGIN_PATH", (m_folder / "plugins").c_str(), 1);
        ::unsetenv("OSTREL_LOG_LEVEL");
    }

    /// Runs the tool to its end (at most 30 s): its exit code, 128 + the signal when killed.
    int run(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{kTool};
        command.insert(command.end(), arguments.begin(), arguments.end());
        m_process = std::make_unique<Process>(command, m_folder, "tool");
        return m_process->wait(30s).value_or(-1);
    }

    /// The processes whose command line names this test's crasher (its helpers).
    std::vector<pid_t> helpers() const {
        std::vector<pid_t> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string line = childprocess::readFile(entry.path() / "cmdline");
            if (line.find(m_crasher.string()) != std::string::npos) {
                found.push_back(std::stoi(name));
            }
        }
        return found;
    }

    /// Whether every helper of this test has ended within \p limit.
    bool helpersGone(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!helpers().empty()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    int errorLines() const {
        const std::string err = m_process->err();
        int count = 0;
        for (std::size_t at = err.find("ostrel: error: "); at != std::string::npos;
             at = err.find("ostrel: error: ", at + 1)) {
            count += (at == 0 || err[at - 1] == '\n') ? 1 : 0;
        }
        return count;
    }

    testsupport::TestFolder m_scratch{"ostrel-isolated-tool"}; // goes after what ran in it
    const fs::path m_folder = m_scratch.path();
    fs::path m_crasher;
    std::unique_ptr<Process> m_process;
};

struct FaultCase {
    const char* name;
    std::vector<std::string>
        arguments;     // "CRASHER" stands for the crasher's file, "OUT" for a folder
    const char* error; // what the one error line says
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.name;
}

class IsolatedToolFault : public IsolatedTool, public testing::WithParamInterface<FaultCase> {};

TEST_P(IsolatedToolFault, EndsWithOneErrorLineAndLeavesNoHelper) {
    const FaultCase& c = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "CRASHER" ? m_crasher.string()
                            : argument == "OUT"   ? (m_folder / "out").string()
                                                  : argument);
    }
    EXPECT_EQ(run(arguments), 1) << m_process->err();
    EXPECT_THAT(m_process->err(), HasSubstr(c.error));
    EXPECT_EQ(errorLines(), 1) << m_process->err();
    EXPECT_TRUE(helpersGone(5s));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsolatedToolFault,
    testing::Values(
        FaultCase{"GrabSegfault",
                  {"grab", "CRASHER", "segv@acquire", "-o", "OUT"},
                  "plug-in 'crasher' stopped during acquireImage: killed by SIGSEGV; its last log "
                  "lines: WARNING: [crasher] segv@acquire: segv in acquire"},
        FaultCase{"InfoAbort",
                  {"info", "CRASHER", "abort@getconfig"},
                  "plug-in 'crasher' stopped during getConfig: killed by SIGABRT"},
        FaultCase{"SetExit",
                  {"set", "CRASHER", "exit@setconfig", "x=1"},
                  "plug-in 'crasher' stopped during setConfig: exited with status 3"},
        FaultCase{"StreamConnectSegfault",
                  {"stream", "CRASHER", "segv@connect", "-e", "tcp://127.0.0.1:0", "-n", "1"},
                  "plug-in 'crasher' stopped during connect: killed by SIGSEGV"},
        // The tool's own watchdog ends the command; the helper, stuck in the plug-in, ends
        // once it sees the tool gone.
        FaultCase{"GrabHang",
                  {"grab", "CRASHER", "hang@acquire", "-o", "OUT", "--timeout", "1"},
                  "camera hang@acquire did not deliver an image within 1 s (--timeout)"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(IsolatedTool, PluginsListsALibraryThatCrashesWhileLoadingAsBrokenBesideTheOthers) {
    EXPECT_EQ(run({"plugins"}), 1) << m_process->err();
    const std::string out = m_process->out();
    EXPECT_THAT(out, testing::ContainsRegex("\ntest-load-crash +- +broken: plug-in '[^\n]*' "
                                            "stopped during load: killed by SIGSEGV"));
    EXPECT_THAT(out, testing::ContainsRegex("\ncrasher +0\\.1 +ok, big, meta"));
    EXPECT_THAT(out, HasSubstr("sim-0, sim-1")); // the build's own plug-ins still follow
    EXPECT_EQ(errorLines(), 1) << m_process->err();

    EXPECT_EQ(run({"plugins", "--json"}), 1);
    EXPECT_THAT(m_process->out(), HasSubstr("\"broken\":\"plug-in '"));
    EXPECT_THAT(m_process->out(), HasSubstr("\"name\":\"crasher\""));
    EXPECT_TRUE(helpersGone(5s));
}

TEST_F(IsolatedTool, PluginLogLinesReachStandardErrorWithTheirSource) {
    EXPECT_EQ(run({"-v", "grab", m_crasher.string(), "meta", "-o", (m_folder / "out").string()}), 0)
        << m_process->err();
    EXPECT_THAT(m_process->err(), testing::ContainsRegex("INFO .*crash_plugin\\.cpp:[0-9]+\\)"));
}

TEST_F(IsolatedTool, InProcessLoadsThePluginIntoTheToolItself) {
    // The opt-out: the plug-in's crash is the tool's.
    EXPECT_EQ(run({"--in-process", "grab", m_crasher.string(), "segv@acquire", "-o",
                   (m_folder / "out").string()}),
              128 + SIGSEGV);
    EXPECT_TRUE(helpers().empty());
}

} // namespace
