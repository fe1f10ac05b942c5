// Faults around the ostrel tool, each in real processes:
//   - plug-in operations that throw, from every command that calls them: one clear error line,
//     the right exit code, nothing written; a camera that answers fewer statuses than settings;
//   - plug-in texts with terminal control bytes: printed escaped by every command;
//   - a plug-in whose acquireImage hangs: grab and stream give up after --timeout;
//   - a receiver killed mid-stream: the sender goes on (a new receiver gets images) and ends on
//     its duration; a sender killed mid-stream: the receiver reports what it got and ends on its
//     duration, or fails clearly when it was waiting for more;
//   - an output folder that cannot be written, or a disk that fills up, during grab and
//     receive --save: a clear error and no file under a final name (and no temporary left);
//     links planted under temporary names: never written through;
//   - Ctrl-C and SIGTERM: the first stops cleanly (grab with its summary and no temporary file),
//     a second ends the process at once, even while a plug-in hangs.
// Streams run on loopback TCP with ports the sender picks; every process is bounded in time.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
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
const std::string kPeer = OSTREL_TEST_PEER_PLUGIN;

// Settings that make simcam's images small and fast.
const std::vector<std::string> kSmallFast = {"-s",        "width=64", "-s",
                                             "height=48", "-s",       "frame_rate=100"};

std::vector<std::string> concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class ToolFaults : public testing::Test {
protected:
    void SetUp() override {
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

    testsupport::TestFolder m_scratch{"ostrel-fault-test"}; // goes after what ran in it
    const fs::path m_folder = m_scratch.path();
    fs::path m_output;
    std::unique_ptr<Process> m_stream;
};

// -------------------------------------------------------------------------------------------------
// Plug-in operations that throw

struct CommandFault {
    const char* name;
    std::vector<std::string> arguments; // after "ostrel"; "OUT" stands for the output folder,
                                        // "FAULTY" and "PEER" for the test plug-ins' files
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
                            : argument == "PEER"   ? kPeer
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
        // An acquisition error names the camera, whatever the plug-in's message says.
        CommandFault{"GrabAcquire",
                     {"grab", "FAULTY", "throw-acquire", "-n", "3", "-o", "OUT"},
                     1,
                     "camera throw-acquire: acquiring an image failed: throw-acquire: "
                     "acquireImage failed \\(simulated\\)\n",
                     0},
        CommandFault{"GrabAcquireNonStandard",
                     {"grab", "FAULTY", "throw-int-acquire", "-o", "OUT"},
                     1,
                     "camera throw-int-acquire: acquiring an image failed: unknown failure",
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
                     "camera throw-acquire: acquiring an image failed: throw-acquire: "
                     "acquireImage failed \\(simulated\\)\n",
                     0},
        // A status the camera left out says nothing about its setting: every command that
        // applies settings refuses the answer.
        CommandFault{"SetShortAnswer",
                     {"set", "PEER", "short-answer", "gain=2", "gamma=1"},
                     1,
                     "camera short-answer answered 1 statuses for 2 settings\n",
                     0},
        CommandFault{"GrabShortAnswer",
                     {"grab", "PEER", "short-answer", "-o", "OUT", "-s", "gain=2", "-s", "gamma=1"},
                     1,
                     "camera short-answer answered 1 statuses for 2 settings\n",
                     0},
        CommandFault{"StreamShortAnswer",
                     {"stream", "PEER", "short-answer", "--endpoint", "tcp://127.0.0.1:*", "-n",
                      "1", "--drop", "-s", "gain=2", "-s", "gamma=1"},
                     1,
                     "camera short-answer answered 1 statuses for 2 settings\n",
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
// Plug-in texts with terminal control bytes

// The peer plug-in's odd text (see peer_plugin.cpp) and how the tool prints it.
const std::string kOddCamera = "cam\x1B]0;owned\x07";
const std::string kOddTextEscaped = "\\x1B]0;owned\\x07|\\x1B[2J|\\r|\\xC2\\x9B31m|\\xFF";

/// Bytes a terminal acts on: C0 controls but the line feed, DEL, the C1 controls as UTF-8, and a
/// byte that is not UTF-8 (here only 0xFF occurs).
bool hasControlBytes(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F || byte == 0xFF || c1) {
            return true;
        }
    }
    return false;
}

struct PeerTextCase {
    const char* name;
    std::vector<std::string> arguments; // after "ostrel"; "PEER": the plug-in, "CAM": kOddCamera,
                                        // "OUT": the output folder
    int exitCode;
    std::string shown; // what the output must hold, escaped
};

std::ostream& operator<<(std::ostream& out, const PeerTextCase& c) {
    return out << c.name;
}

class PeerText : public ToolFaults, public testing::WithParamInterface<PeerTextCase> {};

// Every command prints the plug-in's texts escaped, tables, error and log lines alike.
TEST_P(PeerText, IsPrintedEscaped) {
    const PeerTextCase& c = GetParam();
    // Only the peer plug-in's folder (and the build's own plug-ins) for `ostrel plugins`.
    std::vector<std::string> arguments{
        "/usr/bin/env", "OSTREL_PLUGIN_PATH=" + fs::path(kPeer).parent_path().string(), kTool};
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "PEER"  ? kPeer
                            : argument == "CAM" ? kOddCamera
                            : argument == "OUT" ? m_output.string()
                                                : argument);
    }
    Process tool(arguments, m_folder / "logs", "tool");
    EXPECT_EQ(tool.wait(20s), c.exitCode) << tool.err();
    const std::string printed = tool.out() + tool.err();
    EXPECT_FALSE(hasControlBytes(printed)) << printed;
    EXPECT_NE(printed.find(c.shown), std::string::npos) << "no " << c.shown << " in:\n" << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerText,
    testing::Values(
        PeerTextCase{"Plugins", {"plugins"}, 0, "peer\\x1B[31m-red  1.0\\x07\\r"},
        PeerTextCase{"PluginsCameraIds", {"plugins"}, 0, "cam\\x1B]0;owned\\x07, short-answer"},
        PeerTextCase{"InfoPlugin", {"info", "PEER"}, 0, "version  1.0\\x07\\r"},
        PeerTextCase{"InfoCamera", {"info", "PEER", "CAM"}, 0, "gain" + kOddTextEscaped},
        PeerTextCase{"InfoCameraVersion", {"info", "PEER", "CAM"}, 0, "v" + kOddTextEscaped},
        PeerTextCase{
            "SetStatuses", {"set", "PEER", "CAM", "gain=2"}, 1, "refused" + kOddTextEscaped},
        // The plug-in logs at info level, which the tool prints with -v only.
        PeerTextCase{
            "SetLogLine", {"set", "PEER", "CAM", "gain=2", "-v"}, 1, "setting" + kOddTextEscaped},
        PeerTextCase{"GrabRefusal",
                     {"grab", "PEER", "CAM", "-o", "OUT", "-s", "gain=2"},
                     1,
                     "ostrel: error: camera cam\\x1B]0;owned\\x07 refused gain" + kOddTextEscaped},
        PeerTextCase{"UnknownCameraError",
                     {"info", "PEER", "nosuch"},
                     1,
                     "(its cameras: cam\\x1B]0;owned\\x07, short-answer)"}),
    [](const testing::TestParamInfo<PeerTextCase>& info) { return std::string(info.param.name); });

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
        // In process: a file size limit also bounds the shared memory (memfd) that an isolated
        // plug-in's parts live in, and the failure here is meant to be the tool's writing.
        tool = run(
            concat({"grab", "--in-process", kSimcam, "sim-0", "-n", "3", "-o", m_output.string()},
                   kBigParts),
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

// -------------------------------------------------------------------------------------------------
// Links planted where the tool writes

class PlantedLinks : public ToolFaults, public testing::WithParamInterface<bool> {};

// Someone who can write to the output folder plants links under the names the tool's temporary
// files used to have (".<file>.tmp-<pid>"), pointing at a file of the user's. The tool writes its
// images without writing through a link, and its files are files of their own.
TEST_P(PlantedLinks, AreNeverWrittenThrough) {
    const bool receive = GetParam();
    const fs::path victim = m_folder / "victim.txt";
    std::ofstream(victim) << "precious\n";
    const auto plant = [&](pid_t pid) {
        for (const char* frame : {"000001", "000002"}) {
            const std::string base = std::string("sim-0-") + frame;
            for (const std::string& name : {base + "-0-intensity.png", base + ".json"}) {
                std::error_code ignored; // the tool may have been quicker
                fs::create_symlink(victim, m_output / ("." + name + ".tmp-" + std::to_string(pid)),
                                   ignored);
            }
        }
    };
    std::unique_ptr<Process> tool;
    if (receive) {
        tool = run({"receive", "--bind", "--endpoint", "tcp://127.0.0.1:*", "-n", "2", "--timeout",
                    "10", "--save", m_output.string()},
                   "tool");
        plant(tool->pid());
        const std::string endpoint =
            tool->awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 10s);
        ASSERT_FALSE(endpoint.empty());
        m_stream =
            run(concat({"stream", kSimcam, "sim-0", "--connect", "--endpoint", endpoint, "-n", "2"},
                       kSmallFast),
                "stream");
        EXPECT_EQ(m_stream->wait(20s), 0) << m_stream->err();
    } else {
        // Two frames per second: the second image comes half a second after the first.
        tool = run(
            {"grab", kSimcam, "sim-0", "-n", "2", "-o", m_output.string(), "-s", "frame_rate=2"},
            "tool");
        plant(tool->pid());
    }
    EXPECT_EQ(tool->wait(20s), 0) << tool->err();
    EXPECT_EQ(readFile(victim), "precious\n");
    for (const char* name : {"sim-0-000001-0-intensity.png", "sim-0-000001.json",
                             "sim-0-000002-0-intensity.png", "sim-0-000002.json"}) {
        EXPECT_EQ(fs::symlink_status(m_output / name).type(), fs::file_type::regular) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, PlantedLinks, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ReceiveSave" : "Grab");
                         });

// -------------------------------------------------------------------------------------------------
// Ctrl-C and SIGTERM

// Ctrl-C while grab writes big images: it finishes the image at hand, removes nothing it wrote,
// leaves no temporary file, and says how far it got (exit code 130).
TEST_F(ToolFaults, CtrlCDuringGrabLeavesWholeImagesAndASummary) {
    const auto grab =
        run(concat({"grab", kSimcam, "sim-0", "-n", "1000", "-o", m_output.string()}, kBigParts),
            "grab");
    ASSERT_FALSE(grab->awaitOutput(std::regex("\\.json\n"), 20s).empty());
    grab->kill(SIGINT);
    EXPECT_EQ(grab->wait(20s), 130) << grab->err();
    const std::uint64_t written =
        numberAfter(grab->out(), "ostrel grab: interrupted: wrote ([0-9]+) of 1000 images");
    std::uint64_t json = 0;
    std::uint64_t png = 0;
    for (const std::string& name : outputFiles()) {
        EXPECT_NE(name.front(), '.') << "temporary file left: " << name;
        json += fs::path(name).extension() == ".json" ? 1 : 0;
        png += fs::path(name).extension() == ".png" ? 1 : 0;
    }
    EXPECT_GT(written, 0u);
    EXPECT_EQ(json, written);
    EXPECT_EQ(png, 2 * written);
}

struct SignalPair {
    const char* name;
    std::vector<std::string> arguments; // after "ostrel"; "FAULTY", "OUT" as above
    int first;
    int second;
    int exitCode;
};

std::ostream& operator<<(std::ostream& out, const SignalPair& c) {
    return out << c.name;
}

class SecondSignal : public ToolFaults, public testing::WithParamInterface<SignalPair> {};

// The first signal asks for a clean stop, which waits for the hanging acquisition; the second ends
// the process at once with 128 + its number.
TEST_P(SecondSignal, EndsTheProcessAtOnceWhileAPluginHangs) {
    const SignalPair& c = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "OUT"      ? m_output.string()
                            : argument == "FAULTY" ? kFaulty
                                                   : argument);
    }
    const auto tool = run(arguments, "tool");
    ASSERT_FALSE(tool->awaitError(std::regex("acquireImage hangs"), 20s).empty());
    tool->kill(c.first);
    EXPECT_FALSE(
        tool->awaitError(std::regex("ostrel: stopping after the current step"), 5s).empty());
    const auto start = Clock::now();
    tool->kill(c.second);
    EXPECT_EQ(tool->wait(5s), c.exitCode) << tool->err();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(tool->err().find("ostrel: second stop signal"), std::string::npos) << tool->err();
    EXPECT_TRUE(outputFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecondSignal,
    testing::Values(
        SignalPair{
            "GrabCtrlCTwice", {"grab", "FAULTY", "hang-acquire", "-o", "OUT"}, SIGINT, SIGINT, 130},
        SignalPair{"StreamCtrlCTwice",
                   {"stream", "FAULTY", "hang-acquire", "--endpoint", "tcp://127.0.0.1:*"},
                   SIGINT,
                   SIGINT,
                   130},
        SignalPair{"StreamTerminatedTwice",
                   {"stream", "FAULTY", "hang-acquire", "--endpoint", "tcp://127.0.0.1:*"},
                   SIGTERM,
                   SIGTERM,
                   143},
        SignalPair{"StreamCtrlCThenTerminated",
                   {"stream", "FAULTY", "hang-acquire", "--endpoint", "tcp://127.0.0.1:*"},
                   SIGINT,
                   SIGTERM,
                   143}),
    [](const testing::TestParamInfo<SignalPair>& info) { return std::string(info.param.name); });

} // namespace
