// The gst camera plug-in through the ostrel tool of this build: grab from the test pattern,
// stream a described pipeline into `ostrel receive`, and the one error line of each failure.

#include "../../support/ChildProcess.h"
#include "../../support/TestFolder.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childprocess::numberAfter;
using childprocess::Process;
using childprocess::readFile;
using testing::HasSubstr;

class GstCamToolTest : public testing::Test {
protected:
    /// Runs the tool to its end; its plug-ins are this build's (no OSTREL_PLUGIN_PATH).
    Process run(std::vector<std::string> arguments, const std::string& name) {
        arguments.insert(arguments.begin(), {"/usr/bin/env", "-u", "OSTREL_PLUGIN_PATH", "-u",
                                             "OSTREL_LOG_LEVEL", OSTREL_TEST_TOOL});
        return Process(arguments, m_folder, name);
    }

    testsupport::TestFolder m_scratch{"ostrel-gstcam-test"}; // goes after what ran in it
    const fs::path m_folder = m_scratch.path();
};

/// The lines of \p text.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(GstCamToolTest, GrabsTheTestPatternAtTheSizeAsked) {
    const fs::path out = m_folder / "out";
    Process grab = run({"grab", "gst", "test", "-n", "3", "-s", "width=320", "-s", "height=240",
                        "-s", "pixel_format=Mono8", "-o", out.string(), "--json"},
                       "grab");
    ASSERT_EQ(grab.wait(30s), 0) << grab.err();
    EXPECT_EQ(nlohmann::json::parse(grab.out()).at("images"), 3);
    for (const char* frame : {"000001", "000002", "000003"}) {
        const fs::path metadata = out / ("test-" + std::string(frame) + ".json");
        ASSERT_TRUE(fs::exists(out / ("test-" + std::string(frame) + "-0-video.png")));
        const auto detail = nlohmann::json::parse(readFile(metadata)).at("detail").at(0);
        EXPECT_EQ(detail.at("width"), 320);
        EXPECT_EQ(detail.at("height"), 240);
        EXPECT_EQ(detail.at("format"), "Mono8");
        const auto part = nlohmann::json::parse(detail.at("metadata").get<std::string>());
        EXPECT_EQ(part.at("copied"), false);
        EXPECT_THAT(part.at("caps").get<std::string>(), HasSubstr("format=(string)GRAY8"));
    }
}

// A grab that reaches the end of the stream before its count keeps the images it wrote and ends
// with its usual summary, saying where it ended; falling short of the count is its one error.
TEST_F(GstCamToolTest, GrabPastTheEndPrintsItsSummary) {
    const fs::path out = m_folder / "out";
    Process grab = run({"grab", "gst", "pipeline", "-n", "5", "-o", out.string(), "-s",
                        "pipeline=videotestsrc num-buffers=2", "-s", "width=16", "-s", "height=16"},
                       "grab");
    ASSERT_EQ(grab.wait(30s), 1) << grab.err();
    EXPECT_THAT(grab.out(), testing::ContainsRegex("pipeline-000002.json\nostrel grab: 2 images, "
                                                   "4 files .*; ended at the end of the stream\n"));
    EXPECT_THAT(grab.err(), HasSubstr("end of stream: the source has no more images (after 2 of "
                                      "5 images)"));
    EXPECT_THAT(grab.out(), testing::Not(HasSubstr("interrupted")));
}

TEST_F(GstCamToolTest, StreamsADescribedPipelineIntoAReceiver) {
    Process stream =
        run({"stream", "gst", "pipeline", "--endpoint", "tcp://127.0.0.1:*", "-n", "20", "-s",
             "pipeline=videotestsrc num-buffers=20 ! videoflip method=horizontal-flip", "-s",
             "width=160", "-s", "height=120", "-s", "pixel_format=Mono16",
             // Room for every frame while the stream waits for its receiver.
             "-s", "queue_length=32"},
            "stream");
    const std::string endpoint =
        stream.awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 20s);
    ASSERT_FALSE(endpoint.empty()) << stream.err();
    Process receive =
        run({"receive", "--endpoint", endpoint, "-n", "20", "-t", "20", "--strict"}, "receive");
    EXPECT_EQ(receive.wait(30s), 0) << receive.err();
    EXPECT_EQ(stream.wait(30s), 0) << stream.err();
    EXPECT_EQ(numberAfter(receive.out(), "([0-9]+) images"), 20u);
    EXPECT_EQ(numberAfter(receive.out(), "gaps ([0-9]+)"), 0u);
    EXPECT_EQ(numberAfter(stream.out(), "sent ([0-9]+) images"), 20u);
}

// The conformance check of the SDK's contract: configuration records and refusals, images and
// their wire form, threads, reconnecting, and no descriptor or memory kept after 20 cycles of
// create, connect, acquire, disconnect and destroy (a pipeline left alive holds both).
TEST_F(GstCamToolTest, PassesTheConformanceCheck) {
    Process check = run({"check", "gst", "test", "pipeline"}, "check");
    ASSERT_EQ(check.wait(50s), 0) << check.out() << check.err();
    EXPECT_THAT(check.out(), HasSubstr("0 failed"));
}

struct ErrorCase {
    const char* label;
    std::vector<std::string> arguments; // after "grab gst" or "stream gst"; "@OUT" is a folder
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) {
    return out << c.label;
}

class GstCamToolErrorTest : public GstCamToolTest, public testing::WithParamInterface<ErrorCase> {};

// Each failure ends the tool with exit code 1 and one error line naming the cause; nothing else on
// standard error but the tool's own status lines (no GStreamer warnings, no plug-in log).
TEST_P(GstCamToolErrorTest, FailsWithOneClearLine) {
    const ErrorCase& c = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
        arguments.push_back(argument == "@OUT" ? (m_folder / "out").string() : argument);
    }
    Process tool = run(arguments, "tool");
    ASSERT_EQ(tool.wait(30s), 1) << tool.err();
    std::vector<std::string> errors;
    for (const std::string& line : linesOf(tool.err())) {
        if (line.rfind("ostrel: error: ", 0) == 0) {
            errors.push_back(line);
        } else {
            EXPECT_THAT(line, testing::StartsWith("ostrel stream: ")) << "an unexpected line";
        }
    }
    ASSERT_EQ(errors.size(), 1u) << tool.err();
    EXPECT_THAT(errors[0], HasSubstr(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, GstCamToolErrorTest,
    testing::Values(
        ErrorCase{"PipelineDoesNotParse",
                  {"grab", "gst", "pipeline", "-o", "@OUT", "-s",
                   "pipeline=videotestsrc ! nosuchelement"},
                  "refused pipeline: 'pipeline' does not parse: no element \"nosuchelement\""},
        ErrorCase{"GrabPastTheEnd",
                  {"grab", "gst", "pipeline", "-n", "5", "-o", "@OUT", "-s",
                   "pipeline=videotestsrc num-buffers=2", "-s", "width=16", "-s", "height=16"},
                  "end of stream: the source has no more images"},
        ErrorCase{"StreamPastTheEnd",
                  {"stream", "gst", "pipeline", "--endpoint", "tcp://127.0.0.1:*", "--pub", "-s",
                   "pipeline=videotestsrc num-buffers=2", "-s", "width=16", "-s", "height=16"},
                  "end of stream"},
        ErrorCase{"RefusedFormat",
                  {"grab", "gst", "test", "-o", "@OUT", "-s", "pixel_format=Mono12"},
                  "refused pixel_format: 'Mono12' is not a value of 'pixel_format'"},
        ErrorCase{"UnknownCamera",
                  {"grab", "gst", "/dev/no-such-video", "-o", "@OUT"},
                  "has no camera '/dev/no-such-video'"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.label; });

} // namespace
