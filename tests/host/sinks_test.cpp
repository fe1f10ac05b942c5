// The image sinks of the host and transport libraries: FileSink writes what writeImage writes,
// names the images by their camera and frame and counts what it wrote; SenderSink answers for
// each of the sender's results and tells the images still queued at its finish.

#include "../support/TestFolder.h"
#include "FakeCamera.h"
#include "FolderFiles.h"

#include <Ostrel/Host/FileSink.h>
#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>
#include <Ostrel/Transport/SenderSink.h>
#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace host_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace Transport = Ostrel::Transport;
using testing::HasSubstr;
using testsupport::bytesOf;
using testsupport::namesIn;

// Characters that are not file-name safe become '_' ("cam/0 left" gives "cam_0_left"), and the
// frame is padded to six digits but not cut when it is longer. The last case is 2^32: a frame
// number narrowed to 32 bits on the way would come out as 000000.
TEST(ImageFileNames, AreTheSafeCameraIdAndTheFrameOfSixDigitsOrMore) {
    const struct {
        const char* camera;
        std::uint64_t frame;
        const char* base;
    } cases[] = {{"sim-0", 42, "sim-0-000042"},
                 {"cam/0 left", 0, "cam_0_left-000000"},
                 {"sim-0", 1234567, "sim-0-1234567"},
                 {"sim-0", 0x1'0000'0000, "sim-0-4294967296"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Host::imageFileBaseOf(c.camera, c.frame), c.base) << c.camera << " " << c.frame;
    }
}

// Two folders keep the writers apart, since both produce the same file names for the same image.
TEST(FileSink, WritesWhatWriteImageWrites) {
    const testsupport::TestFolder folder("ostrel-host-sink");
    const fs::path bySink = folder.path() / "sink";
    const fs::path byWriter = folder.path() / "writer";
    Host::prepareFolder(bySink);
    Host::prepareFolder(byWriter);
    const std::string camera = "cam/0 left"; // not file-name safe as it is

    // One image for both: its metadata carries the time it was made.
    std::unique_ptr<SDK::Image> image = smallImage(42, camera);
    // This has to come before consume(), which is handed the image by std::move. The suffix is
    // spelled out by hand, so the sink's own numbering is checked against a literal.
    const std::vector<fs::path> written =
        Host::writeImage(*image, byWriter, Host::fileBaseOf(camera) + "-000042");
    Host::FileSink sink(bySink, camera);
    EXPECT_TRUE(sink.consume(std::move(image)).taken);

    // An assertion that ends the test, because the loop indexes both lists by the size of one of
    // them.
    ASSERT_EQ(sink.lastFiles().size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(sink.lastFiles()[i].filename(), written[i].filename());
        EXPECT_EQ(bytesOf(sink.lastFiles()[i]), bytesOf(written[i])) << written[i];
    }
    // Comparing the listings also catches a file that the sink left in the folder without naming
    // it in lastFiles().
    EXPECT_EQ(namesIn(bySink), namesIn(byWriter));
    EXPECT_EQ(sink.lastFiles().back().filename(), "cam_0_left-000042.json");
    EXPECT_EQ(sink.folder(), bySink);
}

TEST(FileSink, CountsWhatItWrote) {
    const testsupport::TestFolder folder("ostrel-host-sink");
    Host::FileSink sink(folder.path(), "fake-0");
    EXPECT_TRUE(sink.lastFiles().empty());
    std::uint64_t bytes = 0;
    for (std::uint32_t frame = 1; frame <= 3; ++frame) {
        sink.consume(smallImage(frame));
        // lastFiles() covers the latest image alone, so the sizes are added up after each
        // consume(); reading it once after the loop would miss the first two frames.
        for (const fs::path& file : sink.lastFiles()) {
            bytes += fs::file_size(file);
        }
    }
    EXPECT_EQ(sink.totals().images, 3u);
    EXPECT_EQ(sink.totals().files, 6u) << "a PNG and a JSON file per image";
    EXPECT_EQ(sink.totals().bytes, bytes);
    // The files could be measured right after each consume(), so nothing is left waiting at the
    // finish.
    EXPECT_EQ(sink.finish(std::chrono::steady_clock::now()), 0u);
}

TEST(FileSink, KeepsOrReplacesTheFilesOfAFrameWrittenBefore) {
    const testsupport::TestFolder folder("ostrel-host-sink");
    Host::FileSink keeping(folder.path(), "fake-0");
    keeping.consume(smallImage(1));
    const std::vector<std::string> before = namesIn(folder.path());
    // Caught by hand instead of with EXPECT_THROW, so that the message can be checked as well.
    try {
        keeping.consume(smallImage(1));
        FAIL() << "wrote over an earlier image";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("the file exists already"));
    }
    EXPECT_EQ(namesIn(folder.path()), before) << "nothing added, nothing left half-written";
    // The refused image does not count: the total stays at the one image written first.
    EXPECT_EQ(keeping.totals().images, 1u);

    // A second sink on the same folder and camera id, so frame 1 maps to the names that are
    // already there.
    Host::FileSink replacing(folder.path(), "fake-0", Host::Existing::Replace);
    EXPECT_TRUE(replacing.consume(smallImage(1)).taken);
    EXPECT_EQ(namesIn(folder.path()), before);
}

TEST(FileSink, InARunWritesEveryImageTaken) {
    const testsupport::TestFolder folder("ostrel-host-sink");
    const auto calls = std::make_shared<Calls>();
    const auto session = fakeSession(calls, {});
    Host::FileSink sink(folder.path(), session->cameraId());
    Host::RunLimits limits;
    limits.count = 2;
    const Host::ImageAccount account = session->run(sink, limits);
    EXPECT_EQ(account.taken, 2u);
    // ElementsAre also checks the order: '-' sorts before '.', which puts each image's PNG ahead
    // of its JSON file.
    EXPECT_THAT(namesIn(folder.path()),
                testing::ElementsAre("fake-0-000001-0-main.png", "fake-0-000001.json",
                                     "fake-0-000002-0-main.png", "fake-0-000002.json"));
}

// --- SenderSink ---------------------------------------------------------------------------------

struct SenderCase {
    // Ends the endpoint name and names the test case, so it must be unique and hold only
    // characters GoogleTest accepts in a test name.
    const char* label;
    Transport::QueueFullPolicy whenFull;
    bool receiver; // a receiver is connected
    bool taken;    // what consume() answers
    // Compared only when the image was not taken; in the Sent case it has no effect.
    Host::DropReason reason;
    bool more;
};

class SenderSinkTest : public testing::TestWithParam<SenderCase> {};

TEST_P(SenderSinkTest, AnswersForWhatTheSenderDid) {
    const SenderCase& c = GetParam();
    // Sender and receiver share this context because inproc endpoints connect only within one. It
    // is declared first so that it is destroyed last, after the sockets that use it.
    zmq::context_t context(1);
    const std::string endpoint = std::string("inproc://sender-sink-") + c.label;
    Transport::SenderOptions options;
    options.endpoint = endpoint;
    options.whenFull = c.whenFull;
    // Without lingering, an image still unsent when the socket closes cannot hold up the end of
    // the test.
    options.linger = 0ms;
    Transport::ImageSender sender(context, options);
    std::optional<Transport::ImageReceiver> receiver;
    if (c.receiver) {
        Transport::ReceiverOptions receiving;
        receiving.endpoint = endpoint;
        receiver.emplace(context, receiving);
        std::this_thread::sleep_for(50ms); // the connection is made on ZeroMQ's thread
    }
    // The deadline has passed: a sender with no room gives up at once.
    Transport::SenderSink sink(sender, std::chrono::steady_clock::now());
    const Host::SinkResult result = sink.consume(smallImage(1));
    EXPECT_EQ(result.taken, c.taken);
    EXPECT_EQ(result.more, c.more);
    if (!c.taken) {
        EXPECT_EQ(result.reason, c.reason);
    }
    // Must run before receive() below: the Sent image has not been read yet, so one is reported,
    // while the other two cases queued nothing and report 0.
    EXPECT_EQ(sink.finish(std::chrono::steady_clock::now() + 20ms), c.taken ? 1u : 0u)
        << "a sent image that nobody received is still queued";
    if (receiver) {
        // The image counted as queued still arrives, so finish() reports it without discarding it.
        EXPECT_TRUE(receiver->receive(1000ms).has_value());
    }
}

// Dropped and Abandoned both run without a receiver and differ only in policy: Drop loses the
// image but lets more follow, while Block runs into the passed deadline and ends with more set to
// false.
INSTANTIATE_TEST_SUITE_P(
    Sinks, SenderSinkTest,
    testing::Values(SenderCase{"Sent", Transport::QueueFullPolicy::Block, true, true,
                               Host::DropReason::Full, true},
                    SenderCase{"Dropped", Transport::QueueFullPolicy::Drop, false, false,
                               Host::DropReason::Full, true},
                    SenderCase{"Abandoned", Transport::QueueFullPolicy::Block, false, false,
                               Host::DropReason::Abandoned, false}),
    [](const testing::TestParamInfo<SenderCase>& info) { return info.param.label; });

} // namespace
