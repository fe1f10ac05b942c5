// The gst camera plug-in, loaded from its real file the way a host loads it: the images of
// GStreamer sources with their bytes, sizes, formats and metadata, the bounded queue, the end of
// a stream, time-outs and each refusal.

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <algorithm>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace SDK = Ostrel::SDK;
using testing::HasSubstr;
using Status = SDK::CameraParameterStatus::Status;

// Matches the logger's callback signature and drops every message, so what the plug-in logs
// through it does not reach the test output by this route.
void ignoreLog(SDK::PluginLogLevel, const std::string&, const std::string&, std::int32_t) {}

// Holds one open plug-in for a whole test suite, while each test creates its own cameras from it.
// The format and failure fixtures below inherit the static set-up and tear-down, so GoogleTest
// opens and releases the plug-in once for each of these suites.
class GstCamTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_GST_FILE);
        s_plugin->logger().registerCallback("quiet", &ignoreLog);
    }
    // Gives up the fixture's reference after the suite's last test. Cameras and images are locals
    // of the tests, so they are gone by then.
    static void TearDownTestSuite() { s_plugin.reset(); }

    /// A connected camera with \p settings applied, each of which must be taken.
    static std::shared_ptr<SDK::Camera>
    connected(const std::string& id,
              const std::vector<std::pair<std::string, std::string>>& settings) {
        // The camera is connected before any setting is sent, so every test that uses this helper
        // exercises settings on a connected camera.
        std::shared_ptr<SDK::Camera> camera = s_plugin->createCamera(id);
        camera->connect();
        std::vector<SDK::CameraParameter> parameters;
        for (const auto& [name, value] : settings) {
            // Every value is sent as a string, numbers included, which leaves the parsing to the
            // plug-in.
            parameters.push_back(SDK::CameraParameter::CreateParameter(SDK::ParameterType::String,
                                                                       name, value, "", false));
        }
        // A refused setting is reported with its name and reason but does not stop the helper,
        // since a fatal assertion cannot be used in a function that returns a value.
        for (const SDK::CameraParameterStatus& status : camera->safeSetConfig(parameters)) {
            EXPECT_EQ(status.status(), Status::Ok) << status.name() << ": " << status.value();
        }
        return camera;
    }

    // Parses the JSON text that comes with part 0 of the image. Malformed text throws here, and so
    // does a missing key at the callers' at(), which fails the test in both cases.
    static nlohmann::json partMetadata(SDK::Image& image) {
        return nlohmann::json::parse(image.imageDetailMetadata(0));
    }

    static std::shared_ptr<Ostrel::Host::Plugin> s_plugin;
};

// The static member needs this one definition outside the class. It stays null until
// SetUpTestSuite fills it.
std::shared_ptr<Ostrel::Host::Plugin> GstCamTest::s_plugin;

TEST_F(GstCamTest, ListsTheTestPatternAndThePipelineFirst) {
    const std::vector<std::string> ids = s_plugin->cameraIds();
    // Fatal, because the next lines index the first two entries. More ids may follow them, so only
    // the minimum count and the first two places are fixed.
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], "test");
    EXPECT_EQ(ids[1], "pipeline");
    EXPECT_THROW(s_plugin->createCamera("/dev/no-such-video"), std::exception);
}

// --- Pixel formats: sizes and bytes of a white pattern, handed over or copied once

struct FormatCase {
    const char* pixelFormat;
    int width;
    int bytesPerPixel;
    bool copied;        // rows padded to 4 bytes in the buffer: copied without the padding
    std::uint8_t white; // every byte of the white pattern (grey white is video range, 235)
};

std::ostream& operator<<(std::ostream& out, const FormatCase& c) {
    return out << c.pixelFormat << " " << c.width;
}

// The parameter interface is mixed in separately because testing::TestWithParam would bring in
// testing::Test a second time beside GstCamTest.
class GstCamFormatTest : public GstCamTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(GstCamFormatTest, DeliversEveryByteOfTheWhitePattern) {
    const FormatCase& c = GetParam();
    const int height = 6;
    // The pipeline text names only the source; size and pixel format come from the other settings,
    // so the plug-in has to bring the source's output to them.
    auto camera = connected("pipeline", {{"pipeline", "videotestsrc pattern=white"},
                                         {"pixel_format", c.pixelFormat},
                                         {"width", std::to_string(c.width)},
                                         {"height", std::to_string(height)}});
    // Two images are read to show that the sequence number starts at 1 and rises by one.
    for (int frame = 1; frame <= 2; ++frame) {
        const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
        ASSERT_EQ(image->count(), 1);
        EXPECT_EQ(image->pixelFormat(0), c.pixelFormat);
        EXPECT_EQ(image->width(0), c.width);
        EXPECT_EQ(image->height(0), height);
        EXPECT_EQ(image->sequence(0), static_cast<std::uint32_t>(frame));
        const std::uint64_t size = image->bufferSize(0);
        // The size must be that of tightly packed rows: 62 x 6 Mono8 gives 372 bytes, where rows
        // still padded to 64 bytes would give 384. It is fatal so that the bytes are not scanned
        // with a wrong length.
        ASSERT_EQ(size, static_cast<std::uint64_t>(c.width * height * c.bytesPerPixel));
        const std::uint8_t* bytes = image->buffer(0);
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [&](std::uint8_t b) { return b == c.white; }));
        const nlohmann::json metadata = partMetadata(*image);
        EXPECT_EQ(metadata.at("copied"), c.copied);
        EXPECT_THAT(metadata.at("caps").get<std::string>(), HasSubstr("video/x-raw"));
        EXPECT_EQ(metadata.at("drops"), 0);
    }
    camera->disconnect();
}

// The copied flag follows from the row length. Mono8 at 62 has 62-byte rows padded to 64, Mono16
// at 63 has 126 padded to 128 and RGB8 at 62 has 186 padded to 188, so these are copied. Rows of
// 64, 128, 192 and 248 bytes are already multiples of 4 and are handed over as they are.
INSTANTIATE_TEST_SUITE_P(Formats, GstCamFormatTest,
                         testing::Values(FormatCase{"Mono8", 64, 1, false, 0xEB},
                                         FormatCase{"Mono8", 62, 1, true, 0xEB},
                                         FormatCase{"Mono16", 63, 2, true, 0xEB},
                                         FormatCase{"Mono16", 64, 2, false, 0xEB},
                                         FormatCase{"RGB8", 64, 3, false, 0xFF},
                                         FormatCase{"RGB8", 62, 3, true, 0xFF},
                                         FormatCase{"BGRa8", 62, 4, false, 0xFF}));

// --- Metadata, settings changed while connected, images that outlive their camera

TEST_F(GstCamTest, TimestampsEachImageWithItsCapsAndBytes) {
    auto camera = connected("test", {{"width", "32"}, {"height", "16"}, {"pixel_format", "Mono8"}});
    const auto first = camera->safeAcquireImage();
    const auto second = camera->safeAcquireImage();
    const nlohmann::json a = partMetadata(*first);
    const nlohmann::json b = partMetadata(*second);
    // The duration is a string of whole nanoseconds: 1000000000 / 30 is 33333333.3, cut to
    // 33333333.
    EXPECT_EQ(a.at("duration"), "33333333"); // 30 frames per second by default
    // The time stamps are strings too and are turned into numbers first, since compared as text
    // "100" would sort before "33".
    EXPECT_LT(std::stoull(a.at("pts").get<std::string>()),
              std::stoull(b.at("pts").get<std::string>()));
    EXPECT_THAT(a.at("caps").get<std::string>(),
                HasSubstr("width=(int)32, height=(int)16, framerate=(fraction)30/1"));
    EXPECT_EQ(first->bufferSize(0), 32u * 16u);
}

TEST_F(GstCamTest, NewSettingsTakeEffectWithTheNextImage) {
    auto camera = connected("test", {{"width", "32"}, {"height", "16"}});
    EXPECT_EQ(camera->safeAcquireImage()->width(0), 32);
    // Sent as an Int parameter here, while the helper sends strings; the plug-in takes both for
    // the width.
    const auto statuses = camera->safeSetConfig(
        {SDK::CameraParameter::CreateParameter(SDK::ParameterType::Int, "width", "48", "", false)});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status(), Status::Ok);
    const auto image = camera->safeAcquireImage();
    // The very next image must have the new width, so one still queued at the old width of 32
    // would fail the test.
    EXPECT_EQ(image->width(0), 48);
    // The height of 16 set earlier still holds, and the factor 3 shows that the default pixel
    // format has three bytes per pixel.
    EXPECT_EQ(image->bufferSize(0), 48u * 16u * 3u);
}

TEST_F(GstCamTest, AnImageOutlivesItsCameraAndPipeline) {
    std::unique_ptr<SDK::Image> image;
    {
        // The camera lives only in this inner block. Its last reference here goes at the closing
        // brace, before the image's bytes are read, while s_plugin keeps the plug-in itself
        // loaded.
        auto camera = connected("pipeline", {{"pipeline", "videotestsrc pattern=white"},
                                             {"pixel_format", "Mono8"},
                                             {"width", "64"},
                                             {"height", "8"}});
        image = camera->safeAcquireImage();
        camera->disconnect();
    }
    // The width of 64 needs no row padding, which is what makes the image uncopied. With a copied
    // image the test would say nothing about the lifetime of the pipeline's buffer.
    ASSERT_EQ(partMetadata(*image).at("copied"), false); // the buffer itself, held by the image
    const std::uint8_t* bytes = image->buffer(0);
    EXPECT_TRUE(
        std::all_of(bytes, bytes + image->bufferSize(0), [](std::uint8_t b) { return b == 0xEB; }));
}

// --- The bounded queue drops the oldest images and counts them

TEST_F(GstCamTest, ASlowReaderGetsTheNewestImagesAndTheDropCount) {
    // At 200 frames per second one frame lasts 5 ms, and the queue keeps two of them.
    auto camera = connected(
        "test", {{"width", "16"}, {"height", "16"}, {"frame_rate", "200"}, {"queue_length", "2"}});
    const auto first = camera->safeAcquireImage();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // about 60 frames
    const auto late = camera->safeAcquireImage();
    const auto next = camera->safeAcquireImage();
    const auto drops = partMetadata(*late).at("drops").get<std::uint32_t>();
    // Of the roughly 60 frames made during the pause all but about two are dropped; the bound of
    // 20 leaves room for a slow machine.
    EXPECT_GT(drops, 20u);
    // The count runs on from image to image and does not start again once it has been reported.
    EXPECT_GE(partMetadata(*next).at("drops").get<std::uint32_t>(), drops);
    // The late image is one of the newest: far more than the queue's two frames after the first.
    const auto ptsOf = [&](SDK::Image& image) {
        return std::stoull(partMetadata(image).at("pts").get<std::string>());
    };
    // 5000000 ns is one frame at 200 per second, so the gap must exceed 20 frames or 100 ms. A
    // queue that kept the oldest images would return one only about 5 ms after the first.
    EXPECT_GT(ptsOf(*late) - ptsOf(*first), 20u * 5000000u);
}

// --- Failures while acquiring: each a CameraException with its reason

struct AcquireFailure {
    // Used as the test's name suffix, so it must be unique and free of spaces and punctuation.
    const char* label;
    const char* pipeline; // "" leaves it unset
    int images;           // delivered before the failure
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const AcquireFailure& c) {
    return out << c.label;
}

class GstCamFailureTest : public GstCamTest, public testing::WithParamInterface<AcquireFailure> {};

TEST_P(GstCamFailureTest, RaisesACameraExceptionWithTheReason) {
    const AcquireFailure& c = GetParam();
    // The short time-out keeps the case where nothing arrives quick. Its value appears in that
    // case's expected message, "no image within 0.5 s", so the two must change together.
    std::vector<std::pair<std::string, std::string>> settings{
        {"timeout", "0.5"}, {"width", "16"}, {"height", "16"}};
    if (*c.pipeline != '\0') {
        settings.emplace_back("pipeline", c.pipeline);
    }
    auto camera = connected("pipeline", settings);
    // Images made before the failure must still be delivered: with num-buffers=3 the end of the
    // stream may show only at the fourth call, even if it has already been reached.
    for (int image = 0; image < c.images; ++image) {
        EXPECT_NO_THROW(camera->safeAcquireImage()) << "image " << image;
    }
    try {
        // Only a CameraException is caught, so any other type leaves the test body and fails the
        // test.
        camera->safeAcquireImage();
        FAIL() << "no exception";
    } catch (const SDK::CameraException& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    // The failure stays: the camera does not start over by itself.
    EXPECT_THROW(camera->safeAcquireImage(), SDK::CameraException);
}

// All three pipelines are accepted as settings, since connected() expects Ok for each, and fail
// only when an image is asked for. The valve discards every buffer, so that pipeline runs without
// an error and only the time-out ends the wait.
INSTANTIATE_TEST_SUITE_P(
    Failures, GstCamFailureTest,
    testing::Values(AcquireFailure{"EndOfStream", "videotestsrc num-buffers=3", 3, "end of stream"},
                    AcquireFailure{"NothingArrives", "videotestsrc ! valve drop=true", 0,
                                   "no image within 0.5 s"},
                    AcquireFailure{"MissingFile",
                                   "filesrc location=/nonexistent/clip.mp4 ! decodebin", 0,
                                   "No such file"}),
    [](const testing::TestParamInfo<AcquireFailure>& info) { return info.param.label; });

// --- Refusals: one status per parameter, each with its reason

struct Refusal {
    const char* camera;
    const char* name;
    const char* value;
    const char* message;
};

// A pipeline text is tried out when it is set: unknown elements, unknown properties and a source
// that cannot be linked to video, such as audiotestsrc, are refused at once rather than at the
// first image.
TEST_F(GstCamTest, RefusesEachBadSettingAloneWithItsReason) {
    const std::vector<Refusal> refusals{
        {"pipeline", "pipeline", "nosuchelement ! videoconvert", "does not parse: no element"},
        {"pipeline", "pipeline", "videotestsrc nosuchproperty=1", "does not parse"},
        {"pipeline", "pipeline", " ", "'pipeline' is empty"},
        {"pipeline", "pipeline", "audiotestsrc", "does not parse: could not link audiotestsrc"},
        {"test", "pipeline", "videotestsrc", "read-only on this camera"},
        {"test", "width", "-1", "between 0 and 16384"},
        {"test", "height", "1.5", "not an integer"},
        {"test", "frame_rate", "nan", "not a finite number"},
        {"test", "frame_rate", "1001", "between 0 and 1000"},
        {"test", "pixel_format", "Mono12", "choose from Mono8, Mono16, RGB8"},
        {"test", "queue_length", "0", "between 1 and 64"},
        {"test", "timeout", "0", "between 0.1 and 3600"},
        {"test", "caps", "any", "unknown parameter 'caps'"},
        {"test", "Version", "2", "read-only"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.camera) + " " + r.name + "=" + r.value);
        // Each row gets a new camera, so no setting carries over from the row before.
        std::shared_ptr<SDK::Camera> camera = s_plugin->createCamera(r.camera);
        camera->connect();
        // A good width goes first and the bad setting second, in one call. The statuses come back
        // in the same order, one for each entry, even in the row that sets the width twice, to 40
        // and then to -1.
        const auto statuses =
            camera->safeSetConfig({SDK::CameraParameter::CreateParameter(SDK::ParameterType::String,
                                                                         "width", "40", "", false),
                                   SDK::CameraParameter::CreateParameter(
                                       SDK::ParameterType::String, r.name, r.value, "", false)});
        // Fatal, because both statuses are indexed below.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0].status(), Status::Ok); // the good setting is taken all the same
        EXPECT_EQ(statuses[1].status(), Status::Error);
        EXPECT_THAT(statuses[1].value(), HasSubstr(r.message));
        camera->disconnect();
    }
}

TEST_F(GstCamTest, DescribesEveryParameterWithItsLimits) {
    std::shared_ptr<SDK::Camera> camera = s_plugin->createCamera("pipeline");
    std::vector<std::string> names;
    // The configuration is read without connecting first, so the description must not depend on a
    // running pipeline.
    for (const SDK::CameraParameter& parameter : camera->safeGetConfig()) {
        names.push_back(parameter.name());
        if (parameter.name() == "pixel_format") {
            // Further formats may be offered, such as BGRa8, which the format test uses; a Bayer
            // format must not be.
            EXPECT_THAT(parameter.symbolics(), testing::IsSupersetOf({"Mono8", "Mono16", "RGB8"}));
            EXPECT_THAT(parameter.symbolics(), testing::Not(testing::Contains("BayerRG8")));
        }
        // The same parameter is read-only on the "test" camera, as the refusals above show, so the
        // flag depends on the camera.
        if (parameter.name() == "pipeline") {
            EXPECT_FALSE(parameter.readOnly());
        }
    }
    // Names and order must match exactly, so a parameter added to the plug-in has to be added here
    // in its place.
    EXPECT_THAT(names, testing::ElementsAre("pipeline", "width", "height", "pixel_format",
                                            "frame_rate", "queue_length", "timeout", "Version"));
}

} // namespace
