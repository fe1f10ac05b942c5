// A received message written as files (Transport::writeMessage, what `ostrel receive --save`
// writes): the same files as Host::writeImage writes for the image that was sent, the names a
// message's camera and labels give them, all of a message's files or none, and the camera id
// the parts' sources share.

#include "../host/FolderFiles.h"
#include "../support/TestFolder.h"
#include "TestImages.h"

#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/Transport/MessageFiles.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace transport_test;
namespace fs = std::filesystem;
namespace Host = Ostrel::Host;
namespace Transport = Ostrel::Transport;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::bytesOf;
using testsupport::namesIn;

/// \p frames received as they are, and checked.
Transport::ReceivedMessage received(const std::vector<std::string>& frames) {
    auto kept = std::make_shared<const std::vector<std::string>>(frames);
    Transport::ReceivedMessage message;
    for (const std::string& frame : *kept) {
        message.frames.emplace_back(frame);
    }
    message.keeper = std::move(kept);
    message.check = Transport::checkMessage(message.views());
    return message;
}

/// A valid message of frame \p sequence with one 2 x 2 Mono8 part per source
/// ("<camera id>_<label>").
Transport::ReceivedMessage messageOf(const std::vector<std::string>& sources,
                                     std::uint32_t sequence) {
    const std::string timestamp = "2024-01-01T00:00:00.000Z";
    std::string details;
    for (const std::string& source : sources) {
        details += std::string(details.empty() ? "" : ",") + R"({"id":")" + source + "_" +
                   timestamp + R"(","timestamp":")" + timestamp + R"(","seq":)" +
                   std::to_string(sequence) + R"(,"width":2,"height":2,"format":"Mono8"})";
    }
    std::vector<std::string> frames{R"({"version":"1","count":)" + std::to_string(sources.size()) +
                                    R"(,"detail":[)" + details + "]}"};
    frames.resize(sources.size() + 1, std::string(4, '\x07'));
    Transport::ReceivedMessage message = received(frames);
    EXPECT_TRUE(message.check.ok()) << message.check.error;
    return message;
}

std::vector<std::string> filenamesOf(const std::vector<fs::path>& files) {
    std::vector<std::string> names;
    for (const fs::path& file : files) {
        names.push_back(file.filename().string());
    }
    return names;
}

// The sender's image and the message it became give the same files, byte for byte: PNG for
// formats with a PNG form, raw bytes for a format the SDK does not know, the metadata text.
TEST(MessageFiles, AreTheFilesWriteImageWritesForTheImageSent) {
    const testsupport::TestFolder folder("ostrel-transport-files");
    const fs::path fromImage = folder.path() / "image";
    const fs::path fromMessage = folder.path() / "message";
    Host::prepareFolder(fromImage);
    Host::prepareFolder(fromMessage);
    const std::string camera = "cam/0"; // not file-name safe as it is
    std::vector<PartLayout> layouts = threeParts();
    layouts.push_back({3, 2, "Vendor16", 2}); // no PNG form: its bytes exactly
    const auto image = makeImage(42, layouts, camera);
    const Transport::ReceivedMessage message = received(framesOf(*image));
    ASSERT_TRUE(message.check.ok()) << message.check.error;

    const std::string base = Transport::messageFileBase(message, 1);
    EXPECT_EQ(base, Host::imageFileBaseOf(camera, 42));
    const std::vector<fs::path> written = Transport::writeMessage(message, fromMessage, base);
    const std::vector<fs::path> expected = Host::writeImage(*image, fromImage, base);

    EXPECT_THAT(filenamesOf(written), ElementsAreArray(filenamesOf(expected)));
    EXPECT_EQ(written.back().filename(), "cam_0-000042.json");
    EXPECT_EQ(written[3].filename(), "cam_0-000042-3-part3.raw");
    for (std::size_t i = 0; i < expected.size() && i < written.size(); ++i) {
        EXPECT_EQ(bytesOf(written[i]), bytesOf(expected[i])) << expected[i];
    }
    EXPECT_EQ(namesIn(fromMessage), namesIn(fromImage)) << "nothing else written";
}

struct NamingCase {
    const char* label;
    std::vector<std::string> sources;
    const char* camera; // Transport::cameraOf
    std::vector<std::string> files;
};

class MessageFileNames : public testing::TestWithParam<NamingCase> {};

TEST_P(MessageFileNames, ComeFromTheCameraAndLabelsOfTheParts) {
    const NamingCase& c = GetParam();
    const testsupport::TestFolder folder("ostrel-transport-files");
    const Transport::ReceivedMessage message = messageOf(c.sources, 7);
    EXPECT_EQ(Transport::cameraOf(message.check.parts), c.camera);
    const std::vector<fs::path> written =
        Transport::writeMessage(message, folder.path(), Transport::messageFileBase(message, 3));
    EXPECT_THAT(filenamesOf(written), ElementsAreArray(c.files));
    EXPECT_EQ(bytesOf(written.back()), std::string(message.frames.front()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessageFileNames,
    testing::Values(
        NamingCase{
            "OnePart", {"cam-0_main"}, "cam-0", {"cam-0-000007-0-main.png", "cam-0-000007.json"}},
        // The shared "cam-0_depth" ends inside a label: the camera ends at its "_".
        NamingCase{"LabelsSharingAPrefix",
                   {"cam-0_depth", "cam-0_depth2"},
                   "cam-0",
                   {"cam-0-000007-0-depth.png", "cam-0-000007-1-depth2.png", "cam-0-000007.json"}},
        NamingCase{"LabelWithAnUnderscore",
                   {"cam_0_left", "cam_0_right"},
                   "cam_0",
                   {"cam_0-000007-0-left.png", "cam_0-000007-1-right.png", "cam_0-000007.json"}},
        NamingCase{"NoLabel", {"cam0"}, "cam0", {"cam0-000007-0.png", "cam0-000007.json"}},
        // Parts of no common camera: the first part's source names the files, without labels.
        NamingCase{"NoCommonCamera",
                   {"a_x", "b_y"},
                   "",
                   {"a_x-000007-0.png", "a_x-000007-1.png", "a_x-000007.json"}},
        // Nothing names a camera or a frame: the message's index does.
        NamingCase{"NoParts", {}, "", {"image-000003.json"}}),
    [](const testing::TestParamInfo<NamingCase>& info) { return info.param.label; });

TEST(MessageFiles, KeepAnExistingFileAndLeaveNoneOfTheMessagesOrReplaceIt) {
    const testsupport::TestFolder folder("ostrel-transport-files");
    const Transport::ReceivedMessage message = messageOf({"cam-0_left", "cam-0_right"}, 1);
    const std::string base = Transport::messageFileBase(message, 1);
    std::ofstream(folder.path() / "cam-0-000001-1-right.png") << "kept";
    try {
        Transport::writeMessage(message, folder.path(), base, Host::Existing::Keep);
        FAIL() << "wrote over an existing file";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("cam-0-000001-1-right.png"));
        EXPECT_THAT(error.what(), HasSubstr("the file exists already"));
    }
    EXPECT_THAT(namesIn(folder.path()), ElementsAreArray({"cam-0-000001-1-right.png"}))
        << "the part written before the failure is removed again";
    EXPECT_EQ(bytesOf(folder.path() / "cam-0-000001-1-right.png"), "kept");

    const std::vector<fs::path> written =
        Transport::writeMessage(message, folder.path(), base, Host::Existing::Replace);
    EXPECT_EQ(written.size(), 3u);
    EXPECT_NE(bytesOf(folder.path() / "cam-0-000001-1-right.png"), "kept");
}

TEST(MessageFiles, RefuseAMessageThatFailedItsCheck) {
    const testsupport::TestFolder folder("ostrel-transport-files");
    const Transport::ReceivedMessage message = received({"not json", "bytes"});
    ASSERT_FALSE(message.check.ok());
    EXPECT_THROW(Transport::writeMessage(message, folder.path(), "bad"), std::invalid_argument);
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

} // namespace
