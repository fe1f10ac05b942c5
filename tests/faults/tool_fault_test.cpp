// Faults around the ostrel tool, each in real processes:
//   - plug-in operations that throw, from every command that calls them: one clear error line,
//     the right exit code, nothing written;
//   - a plug-in whose acquireImage hangs: grab and stream give up after --timeout;
//   - a receiver killed mid-stream: the sender goes on (a new receiver gets images) and ends on
//     its duration; a sender killed mid-stream: the receiver reports what it got and ends on its
//     duration, or fails clearly when it was waiting for more;
//   - an output folder that cannot be written, or a disk that fills up, during grab and
//     receive --save: a clear error and no file under a final name (and no temporary left).
// Streams run on loopback TCP with ports the sender picks; every process is bounded in time.

#include "../support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef OSTREL_TEST_TOOL
#error "OSTREL_TEST_TOOL must name the ostrel executable"
#endif

namespace {

using namespace childprocess;

const std::string kTool = OSTREL_TEST_TOOL;
const std::string kSimcam = OSTREL_TEST_SIMCAM_FILE;
const std::string kFaulty = OSTREL_TEST_FAULTY_PLUGIN;

// Settings that make simcam's images small and fast.
const std::vector<std::string> kSmallFast = {"-s",        "width=64", "-s",
                                             "height=48", "-s",       "frame_rate=100"};

std::uint64_t numberAfter(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        ADD_FAILURE() << "no '" << pattern << "' in: " << text;
        return 0;
    }
    return std::stoull(match[1]);
}

std::vector<std::string> concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class ToolFaults : public testing::Test {
protected:
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            c = c == '/' ? '-' : c;
        }
        m_folder = fs::temp_directory_path() /
                   ("ostrel-fault-test-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(m_folder);
        fs::create_directories(m_folder / "logs");
        m_output = m_folder / "out";
        fs::create_directories(m_output);
        // Traversable by an unprivileged child; only the output folder's mode is varied.
        fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        fs::permissions(m_folder / "logs", fs::perms::all);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(m_output, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_folder, ignored);
    }

    std::unique_ptr<Process> run(const std::vector<std::string>& arguments, const std::string& name,
                                 const Limits& limits = {}) {
        return std::make_unique<Process>(concat({kTool}, arguments), m_folder / "logs", name,
                                         limits);
    }

    /// Starts `ostrel stream` of simcam on a free loopback port; returns the endpoint.
    std::string startStream(const std::vector<std::string>& extra) {
        m_stream =
            run(concat(concat({"stream", kSimcam, "sim-0", "--endpoint", "tcp://127.0.0.1:*"},
                              kSmallFast),
                       extra),
                "stream");
        return m_stream->awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 10s);
    }

    /// Everything in the output folder (final names and temporaries alike).
    std::vector<std::string> outputFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_output)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    fs::path m_folder;
    fs::path m_output;
    std::unique_ptr<Process> m_stream;
};

// -------------------------------------------------------------------------------------------------
// Plug-in operations that throw

struct CommandFault {
    const char* name;
    std::vector<std::string> arguments; // after "ostrel"; "OUT" stands for the output folder
    int exitCode;
    const char* error; // what the one "ostrel: error:" line says (a regular expression)
    std::size_t files; // files the command leaves in the output folder
};

std::ostream& operator<<(std::ostream& out, const CommandFault& c) {
    return out << c.name;
}

class PluginFaults : public ToolFaults, public testing::WithParamInterface<CommandFault> {};

TEST_P(PluginFaults, OneClearLineAndTheRightExitCode) {
    const CommandFault& c = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "OUT"      ? m_output.string()
                            : argument == "FAULTY" ? kFaulty
                                                   : argument);
    }
    const auto tool = run(arguments, "tool");
    EXPECT_EQ(tool->wait(20s), c.exitCode) << tool->err();

    const std::string errors = tool->err();
    const std::regex errorLine("ostrel: error: [^\n]*\n");
    const auto lines = std::distance(std::sregex_iterator(errors.begin(), errors.end(), errorLine),
                                     std::sregex_iterator());
    EXPECT_EQ(lines, 1) << errors;
    EXPECT_TRUE(std::regex_search(errors, std::regex(std::string("ostrel: error: ") + c.error)))
        << errors;
    EXPECT_EQ(outputFiles().size(), c.files) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PluginFaults,
    testing::Values(
        CommandFault{"InfoGetConfig",
                     {"info", "FAULTY", "throw-getconfig"},
                     1,
                     "throw-getconfig: getConfig failed \\(simulated\\)\n",
                     0},
        CommandFault{"InfoGetStatus",
                     {"info", "FAULTY", "throw-status"},
                     1,
                     "throw-status: getStatus failed \\(simulated\\)\n",
                     0},
        CommandFault{"SetSetConfig",
                     {"set", "FAULTY", "throw-setconfig", "gain=2"},
                     1,
                     "throw-setconfig: setConfig failed \\(simulated\\)\n",
                     0},
        CommandFault{"GrabConnect",
                     {"grab", "FAULTY", "throw-connect", "-o", "OUT"},
                     1,
                     "throw-connect: connectCamera failed \\(simulated\\)\n",
                     0},
        CommandFault{"GrabAcquire",
                     {"grab", "FAULTY", "throw-acquire", "-n", "3", "-o", "OUT"},
                     1,
                     "throw-acquire: acquireImage failed \\(simulated\\)\n",
                     0},
        CommandFault{"GrabAcquireNonStandard",
                     {"grab", "FAULTY", "throw-int-acquire", "-o", "OUT"},
                     1,
                     "unknown failure",
                     0},
        // The images were taken: the failed disconnect is reported, the grab counts.
        CommandFault{"GrabDisconnect",
                     {"grab", "FAULTY", "throw-disconnect", "-n", "2", "-o", "OUT"},
                     0,
                     "disconnecting failed: throw-disconnect: disconnectCamera failed",
                     4},
        CommandFault{"StreamConnect",
                     {"stream", "FAULTY", "throw-connect", "--endpoint", "tcp://127.0.0.1:*"},
                     1,
                     "throw-connect: connectCamera failed \\(simulated\\)\n",
                     0},
        CommandFault{"StreamAcquire",
                     {"stream", "FAULTY", "throw-acquire", "--endpoint", "tcp://127.0.0.1:*"},
                     1,
                     "throw-acquire: acquireImage failed \\(simulated\\)\n",
                     0}),
    [](const testing::TestParamInfo<CommandFault>& info) { return std::string(info.param.name); });

// The plug-in itself stays usable: its cameras are listed and a working one grabs, whatever the
// others do.
TEST_F(ToolFaults, AFaultyCameraDoesNotSpoilThePlugin) {
    const auto info = run({"info", kFaulty}, "info");
    EXPECT_EQ(info->wait(20s), 0) << info->err();
    EXPECT_NE(info->out().find("throw-acquire"), std::string::npos) << info->out();
    const auto grab = run({"grab", kFaulty, "ok", "-n", "2", "-o", m_output.string()}, "grab");
    EXPECT_EQ(grab->wait(20s), 0) << grab->err();
    EXPECT_EQ(outputFiles().size(), 4u);
}

// -------------------------------------------------------------------------------------------------
// A plug-in that hangs

struct Hang {
    const char* name;
    std::vector<std::string> arguments;
    const char* limit; // as the message shows it
    std::size_t files; // written before the hang
};

std::ostream& operator<<(std::ostream& out, const Hang& c) {
    return out << c.name;
}

class HangingPlugin : public ToolFaults, public testing::WithParamInterface<Hang> {};

// The hang lasts 60 s; the tool must give up after its --timeout, long before that.
TEST_P(HangingPlugin, ToolGivesUpAfterItsTimeout) {
    const Hang& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin() + 1, kFaulty);
    if (arguments[0] == "grab") {
        arguments.insert(arguments.end(), {"-o", m_output.string()});
    }
    const auto start = Clock::now();
    const auto tool = run(arguments, "tool");
    EXPECT_EQ(tool->wait(20s), 1) << tool->err();
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 15s);
    EXPECT_TRUE(std::regex_search(
        tool->err(), std::regex(std::string("ostrel: error: camera hang-[a-z]+ did not deliver an "
                                            "image within ") +
                                c.limit + " s \\(--timeout\\); giving up\n")))
        << tool->err();
    EXPECT_EQ(outputFiles().size(), c.files);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HangingPlugin,
    testing::Values(
        Hang{"GrabFirstImage", {"grab", "hang-acquire", "--timeout", "1"}, "1", 0},
        Hang{"GrabSecondImage", {"grab", "hang-second", "-n", "3", "--timeout", "1.5"}, "1.5", 2},
        Hang{"StreamSecondImage",
             {"stream", "hang-second", "--endpoint", "tcp://127.0.0.1:*", "--drop", "--timeout",
              "0.5"},
             "0.5",
             0}),
    [](const testing::TestParamInfo<Hang>& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------------------------------------
// Peers killed mid-stream

class KilledReceiver : public ToolFaults, public testing::WithParamInterface<bool> {};

// The receiver dies without a word (SIGKILL). The sender, blocking or dropping, keeps
// acquiring: a receiver that connects afterwards gets images, and the sender ends on its
// duration with its summary.
TEST_P(KilledReceiver, SenderGoesOnAndEndsOnItsDuration) {
    const bool drop = GetParam();
    std::vector<std::string> extra{"--duration", "4", "--hwm", "2", "--linger", "200"};
    if (drop) {
        extra.emplace_back("--drop");
    }
    const auto start = Clock::now();
    const std::string endpoint = startStream(extra);
    ASSERT_FALSE(endpoint.empty());

    const auto first = run({"receive", "--endpoint", endpoint}, "first");
    std::this_thread::sleep_for(800ms);
    first->kill(SIGKILL);
    EXPECT_EQ(first->wait(5s), 128 + SIGKILL);

    const auto second = run({"receive", "--endpoint", endpoint, "--duration", "1.5"}, "second");
    EXPECT_EQ(second->wait(15s), 0) << second->err();
    EXPECT_GT(numberAfter(second->out(), "ostrel receive: ([0-9]+) images"), 0u) << second->out();

    EXPECT_EQ(m_stream->wait(15s), 0) << m_stream->err();
    EXPECT_LT(Clock::now() - start, 10s);
    const std::string summary = m_stream->out();
    EXPECT_GT(numberAfter(summary, "sent ([0-9]+) images"), 0u) << summary;
    if (!drop) {
        EXPECT_EQ(numberAfter(summary, "dropped ([0-9]+)"), 0u) << summary;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledReceiver, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Dropping" : "Blocking");
                         });

struct SenderKill {
    const char* name;
    std::vector<std::string> receiveOptions;
    int exitCode;
    const char* error; // the error line, or "" for none
};

std::ostream& operator<<(std::ostream& out, const SenderKill& c) {
    return out << c.name;
}

class KilledSender : public ToolFaults, public testing::WithParamInterface<SenderKill> {};

// The sender dies mid-stream (SIGKILL), so no message arrives half: the receiver reports the
// images it got, without gaps or bad messages, and ends on its duration; waiting for a count
// that can no longer come, it gives up after --timeout with a clear line.
TEST_P(KilledSender, ReceiverReportsWhatItGotAndEnds) {
    const SenderKill& c = GetParam();
    const std::string endpoint = startStream({});
    ASSERT_FALSE(endpoint.empty());
    const auto start = Clock::now();
    const auto receive =
        run(concat({"receive", "--endpoint", endpoint}, c.receiveOptions), "receive");
    std::this_thread::sleep_for(1s);
    m_stream->kill(SIGKILL);
    EXPECT_EQ(m_stream->wait(5s), 128 + SIGKILL);

    EXPECT_EQ(receive->wait(15s), c.exitCode) << receive->err();
    EXPECT_LT(Clock::now() - start, 10s);
    const std::string summary = receive->out();
    EXPECT_GT(numberAfter(summary, "ostrel receive: ([0-9]+) images"), 0u) << summary;
    EXPECT_EQ(numberAfter(summary, "gaps ([0-9]+)"), 0u) << summary;
    EXPECT_EQ(numberAfter(summary, "bad messages ([0-9]+)"), 0u) << summary;
    if (*c.error != '\0') {
        EXPECT_TRUE(std::regex_search(receive->err(), std::regex(c.error))) << receive->err();
    } else {
        EXPECT_EQ(receive->err().find("ostrel: error:"), std::string::npos) << receive->err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KilledSender,
    testing::Values(SenderKill{"EndsOnItsDuration", {"--duration", "3"}, 0, ""},
                    SenderKill{"GivesUpWaitingForTheCount",
                               {"-n", "100000", "--timeout", "1"},
                               1,
                               "ostrel: error: received [0-9]+ of 100000 images: nothing arrived "
                               "for 1\\.0 s\n"}),
    [](const testing::TestParamInfo<SenderKill>& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------------------------------------
// Output that cannot be written

struct OutputFault {
    const char* name;
    bool receive;  // receive --save (otherwise grab)
    bool diskFull; // a file size limit (otherwise a folder the tool may not write)
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const OutputFault& c) {
    return out << c.name;
}

class UnwritableOutput : public ToolFaults, public testing::WithParamInterface<OutputFault> {};

// Noise does not compress, so each 320x240 Mono16 part makes a PNG of about 150 kB: more than
// the 64 kB a "full disk" allows.
const std::vector<std::string> kBigParts = {
    "-s", "width=320",          "-s", "height=240", "-s", "pixel_format=Mono16",
    "-s", "test_pattern=Noise", "-s", "parts=2"};

// Whether \p user may run the tool and read the plug-in (a build folder inside a private home
// folder is out of its reach).
bool canRunTheTool(uid_t user) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = ::setgid(user) == 0 && ::setuid(user) == 0 &&
                        ::access(kTool.c_str(), X_OK) == 0 && ::access(kSimcam.c_str(), R_OK) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST_P(UnwritableOutput, ClearErrorAndNoFileUnderAFinalName) {
    const OutputFault& c = GetParam();
    Limits limits;
    if (c.diskFull) {
        limits.fileSize = 64 * 1024;
    } else if (::geteuid() == 0) {
        if (!canRunTheTool(kNobody)) {
            GTEST_SKIP() << "running as root, and the unprivileged user cannot reach " << kTool;
        }
        limits.user = kNobody; // root writes anywhere: take its rights away
    } else {
        fs::permissions(m_output, fs::perms::owner_read | fs::perms::owner_exec);
    }

    std::unique_ptr<Process> tool;
    if (c.receive) {
        const std::string endpoint = startStream(kBigParts);
        ASSERT_FALSE(endpoint.empty());
        tool = run({"receive", "--endpoint", endpoint, "-n", "3", "--timeout", "5", "--save",
                    m_output.string()},
                   "tool", limits);
    } else {
        tool =
            run(concat({"grab", kSimcam, "sim-0", "-n", "3", "-o", m_output.string()}, kBigParts),
                "tool", limits);
    }
    EXPECT_EQ(tool->wait(20s), 1) << tool->err();
    const std::string errors = tool->err();
    EXPECT_TRUE(std::regex_search(errors, std::regex(std::string("ostrel: error: [^\n]*") +
                                                     m_output.string() + "[^\n]*" + c.reason)))
        << errors;
    EXPECT_TRUE(outputFiles().empty()) << "left behind: " << outputFiles().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableOutput,
    testing::Values(OutputFault{"GrabFolderNotWritable", false, false, "[Pp]ermission denied"},
                    OutputFault{"GrabDiskFull", false, true, "[Ff]ile too large"},
                    OutputFault{"ReceiveFolderNotWritable", true, false, "[Pp]ermission denied"},
                    OutputFault{"ReceiveDiskFull", true, true, "[Ff]ile too large"}),
    [](const testing::TestParamInfo<OutputFault>& info) { return std::string(info.param.name); });

} // namespace
