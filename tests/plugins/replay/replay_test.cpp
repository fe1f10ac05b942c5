// The replay plug-in, loaded from its file the way a host loads it, playing recordings that the
// recording library made of simcam's images and of hand-built ones: every frame comes back with
// its bytes, formats and metadata text as recorded. With the tool and the Python package:
// `ostrel check`, `ostrel grab` and ostrel.load("replay") on a recording.

#include "../../support/ChildProcess.h"
#include "../../support/TestFolder.h"

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/PluginKit/EndOfStream.h>
#include <Ostrel/Recording/Layout.h>
#include <Ostrel/Recording/Recorder.h>
#include <Ostrel/SDK/Camera.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace SDK = Ostrel::SDK;
namespace Recording = Ostrel::Recording;
using testing::HasSubstr;

void ignoreLog(SDK::PluginLogLevel, const std::string&, const std::string&, std::int32_t) {}

/// What a test compares of an image: everything a host reads of it.
struct Seen {
    std::string metadata; ///< the JSON text as the SDK renders it
    std::string customFields;
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::string> formats, ids, timestamps, ptpTimestamps, ptpStatuses, details,
        cameraIds;
    std::vector<std::int32_t> widths, heights;
    std::vector<std::uint32_t> sequences;
};

Seen seen(SDK::Image& image) {
    Seen s;
    s.metadata = image.zmqPayload()->metadataJson;
    s.customFields = image.customFields();
    for (std::int32_t part = 0; part < image.count(); ++part) {
        const std::uint8_t* data = image.buffer(part);
        s.bytes.emplace_back(data, data + image.bufferSize(part));
        s.formats.push_back(image.pixelFormat(part));
        s.ids.push_back(image.id(part));
        s.timestamps.push_back(image.timestamp(part));
        s.ptpTimestamps.push_back(image.ptpTimestamp(part));
        s.ptpStatuses.push_back(image.ptpStatus(part));
        s.details.push_back(image.imageDetailMetadata(part));
        s.cameraIds.push_back(image.cameraUniqueId(part));
        s.widths.push_back(image.width(part));
        s.heights.push_back(image.height(part));
        s.sequences.push_back(image.sequence(part));
    }
    return s;
}

void expectSame(const Seen& replayed, const Seen& recorded, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(replayed.metadata, recorded.metadata);
    EXPECT_EQ(replayed.customFields, recorded.customFields);
    EXPECT_EQ(replayed.bytes, recorded.bytes);
    EXPECT_EQ(replayed.formats, recorded.formats);
    EXPECT_EQ(replayed.ids, recorded.ids);
    EXPECT_EQ(replayed.timestamps, recorded.timestamps);
    EXPECT_EQ(replayed.ptpTimestamps, recorded.ptpTimestamps);
    EXPECT_EQ(replayed.ptpStatuses, recorded.ptpStatuses);
    EXPECT_EQ(replayed.details, recorded.details);
    EXPECT_EQ(replayed.cameraIds, recorded.cameraIds);
    EXPECT_EQ(replayed.widths, recorded.widths);
    EXPECT_EQ(replayed.heights, recorded.heights);
    EXPECT_EQ(replayed.sequences, recorded.sequences);
}

std::vector<SDK::CameraParameterStatus>
set(SDK::Camera& camera, const std::vector<std::pair<std::string, std::string>>& settings) {
    return camera.safeSetConfig(Ostrel::Host::settingsOf(settings));
}

void expectAccepted(SDK::Camera& camera,
                    const std::vector<std::pair<std::string, std::string>>& settings) {
    for (const SDK::CameraParameterStatus& status : set(camera, settings)) {
        EXPECT_EQ(status.status(), SDK::CameraParameterStatus::Status::Ok) << status.value();
    }
}

std::string valueOf(SDK::Camera& camera, const std::string& name) {
    for (const SDK::CameraParameter& parameter : camera.safeGetConfig()) {
        if (parameter.name() == name) {
            return parameter.value();
        }
    }
    return "(none)";
}

class replay_plugin : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_simcam = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
        s_simcam->logger().registerCallback("replay-test", &ignoreLog);
        s_replay = Ostrel::Host::Plugin::open(OSTREL_TEST_REPLAY_FILE);
        s_replay->logger().registerCallback("replay-test", &ignoreLog);
    }
    static void TearDownTestSuite() {
        s_replay.reset();
        s_simcam.reset();
    }

    /// A file in the test's folder.
    std::string file(const std::string& name) const { return (m_folder.path() / name).string(); }

    /// Records \p images into \p path and returns what each looked like.
    static std::vector<Seen> record(const std::string& path,
                                    std::vector<std::unique_ptr<SDK::Image>> images) {
        Recording::RecordingInfo info;
        info.plugin = "simcam";
        info.camera = "sim-0";
        Recording::Recorder recorder(path, info, {});
        std::vector<Seen> recorded;
        for (auto& image : images) {
            recorded.push_back(seen(*image));
            EXPECT_TRUE(recorder.push(Recording::frameOf(std::move(image), s_simcam)));
        }
        const Recording::RecordAccount account = recorder.finish();
        EXPECT_EQ(account.written, recorded.size()) << account.error;
        return recorded;
    }

    /// \p count images of simcam's sim-0 under \p settings.
    static std::vector<std::unique_ptr<SDK::Image>>
    simcamImages(const std::vector<std::pair<std::string, std::string>>& settings, int count) {
        const std::shared_ptr<SDK::Camera> camera = s_simcam->createCamera("sim-0");
        camera->connect();
        expectAccepted(*camera, settings);
        expectAccepted(*camera, {{"frame_rate", "1000"}});
        std::vector<std::unique_ptr<SDK::Image>> images;
        for (int i = 0; i < count; ++i) {
            images.push_back(camera->safeAcquireImage());
        }
        camera->disconnect();
        return images;
    }

    /// The replay camera of \p path, listed through OSTREL_REPLAY_FILES as a host needs.
    static std::shared_ptr<SDK::Camera> replay(const std::string& path) {
        ::setenv("OSTREL_REPLAY_FILES", path.c_str(), 1);
        return s_replay->createCamera(path);
    }

    /// The sequences of part 0 of \p count images of \p camera.
    static std::vector<std::uint32_t> sequences(SDK::Camera& camera, int count) {
        std::vector<std::uint32_t> numbers;
        for (int i = 0; i < count; ++i) {
            numbers.push_back(camera.safeAcquireImage()->sequence(0));
        }
        return numbers;
    }

    /// A recording of \p count simcam frames of one part (frame numbers 1..count).
    std::string simpleRecording(int count) const {
        const std::string path = file("simple.h5");
        record(path, simcamImages({{"width", "32"}, {"height", "16"}}, count));
        return path;
    }

    static std::shared_ptr<Ostrel::Host::Plugin> s_simcam;
    static std::shared_ptr<Ostrel::Host::Plugin> s_replay;
    testsupport::TestFolder m_folder{"ostrel-replay-test"};
};

std::shared_ptr<Ostrel::Host::Plugin> replay_plugin::s_simcam;
std::shared_ptr<Ostrel::Host::Plugin> replay_plugin::s_replay;

/// Expects the next acquisition of \p camera to end the stream.
void expectEndOfStream(SDK::Camera& camera) {
    try {
        camera.safeAcquireImage();
        ADD_FAILURE() << "an image past the end";
    } catch (const SDK::CameraException& end) {
        EXPECT_TRUE(Ostrel::PluginKit::isEndOfStream(end.what())) << end.what();
    }
}

// Every simcam pixel format, with one to four parts: each frame replays as it was grabbed.
TEST_F(replay_plugin, ReplaysSimcamFramesAsGrabbed) {
    const std::vector<std::string> formats{"Mono8",   "Mono16",   "RGB8",      "BGR8",
                                           "RGBa8",   "BGRa8",    "Mono10",    "Mono12",
                                           "Mono12p", "BayerRG8", "BayerRG12", "YUV422_8"};
    for (std::size_t index = 0; index < formats.size(); ++index) {
        const std::string parts = std::to_string(index % 4 + 1);
        const std::string where = formats[index] + " with " + parts + " parts";
        const std::string path = file("case-" + std::to_string(index) + ".h5");
        const std::vector<Seen> recorded =
            record(path, simcamImages({{"width", "48"},
                                       {"height", "16"},
                                       {"pixel_format", formats[index]},
                                       {"parts", parts}},
                                      3));
        const std::shared_ptr<SDK::Camera> camera = replay(path);
        camera->connect();
        expectAccepted(*camera, {{"pace", "fastest"}});
        EXPECT_EQ(valueOf(*camera, "frames"), "3") << where;
        for (std::size_t frame = 0; frame < recorded.size(); ++frame) {
            expectSame(seen(*camera->safeAcquireImage()), recorded[frame],
                       where + ", frame " + std::to_string(frame));
        }
        expectEndOfStream(*camera);
    }
}

/// A hand-built image of one part with the values whose text is hardest to reproduce.
std::unique_ptr<SDK::Image> handBuilt(std::uint32_t frame, const std::string& timestamp,
                                      bool withFields) {
    SDK::ImageDetail detail(SDK::CameraInformation("hand_cam", "the part"),
                            SDK::ImageInformation(frame, 4, 2, "Mono8"),
                            SDK::PTPInformation("Master", "1700000000123456789"));
    (*detail.object())["timestamp"] = timestamp;
    (*detail.object())["id"] = "hand_cam_the part_" + timestamp;
    auto nested = std::make_shared<SDK::Object>();
    (*nested)["list"] = std::vector<std::string>{"a", "b\"c", "d\\e\n\x01"};
    (*nested)["empty"] = std::vector<std::string>{};
    (*nested)["objects"] =
        std::vector<std::shared_ptr<SDK::Object>>{std::make_shared<SDK::Object>(), nullptr};
    const std::map<std::string, SDK::ObjectValue> values{
        {"negative_zero", -0.0},
        {"tiny", 1e-9},
        {"huge", 1e300},
        {"long", 123456789.123456789},
        {"third", 1.0 / 3.0},
        {"nan", std::nan("")},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"int_min", std::numeric_limits<std::int32_t>::min()},
        {"uint_max", std::numeric_limits<std::uint32_t>::max()},
        {"small_uint", std::uint32_t{5}},
        {"flag", false},
        {"text", std::string("caf\xc3\xa9 \t tab")},
        {"nested", nested},
        {"null", std::shared_ptr<SDK::Object>()},
    };
    for (const auto& [key, value] : values) {
        detail.addMetadata(key, value);
    }
    auto image = std::make_unique<SDK::Image>();
    const std::vector<std::uint8_t> bytes(8, static_cast<std::uint8_t>(frame));
    image->addImagePart(bytes.data(), bytes.size(), detail);
    if (withFields) {
        image->addCustomField("rate", 2.5);
        image->addCustomField("names", std::vector<std::string>{"x"});
    }
    return image;
}

// Doubles, integers of both kinds, nulls, nested objects and escaped texts render as recorded;
// an image without custom fields stays without them.
TEST_F(replay_plugin, ReplaysHandBuiltValuesByteForByte) {
    const std::string path = file("hand.h5");
    std::vector<std::unique_ptr<SDK::Image>> images;
    images.push_back(handBuilt(1, "2024-05-01T10:00:00.000Z", true));
    images.push_back(handBuilt(2, "2024-05-01T10:10:00.000Z", false));
    const std::vector<Seen> recorded = record(path, std::move(images));
    const std::shared_ptr<SDK::Camera> camera = replay(path);
    camera->connect();
    expectAccepted(*camera, {{"pace", "fastest"}});
    for (std::size_t frame = 0; frame < recorded.size(); ++frame) {
        expectSame(seen(*camera->safeAcquireImage()), recorded[frame],
                   "frame " + std::to_string(frame));
    }
}

// A shape change starts a second segment; the replay plays across it.
TEST_F(replay_plugin, ReplaysAcrossASegmentChange) {
    const std::string path = file("two-segments.h5");
    std::vector<std::unique_ptr<SDK::Image>> images =
        simcamImages({{"width", "32"}, {"height", "16"}}, 2);
    for (auto& image : simcamImages({{"width", "64"}, {"height", "24"}, {"parts", "2"}}, 2)) {
        images.push_back(std::move(image));
    }
    const std::vector<Seen> recorded = record(path, std::move(images));
    const std::shared_ptr<SDK::Camera> camera = replay(path);
    camera->connect();
    expectAccepted(*camera, {{"pace", "fastest"}});
    EXPECT_EQ(valueOf(*camera, "frames"), "4");
    for (std::size_t frame = 0; frame < recorded.size(); ++frame) {
        expectSame(seen(*camera->safeAcquireImage()), recorded[frame],
                   "frame " + std::to_string(frame));
    }
    expectEndOfStream(*camera);
}

// first_frame and last_frame bound what plays; loop starts again at first_frame; position
// follows; changing the range starts from first_frame again.
TEST_F(replay_plugin, PlaysTheRangeOnceOrInALoop) {
    const std::shared_ptr<SDK::Camera> camera = replay(simpleRecording(5));
    camera->connect();
    expectAccepted(*camera, {{"pace", "fastest"}, {"first_frame", "1"}, {"last_frame", "3"}});
    EXPECT_THAT(sequences(*camera, 3), testing::ElementsAre(2u, 3u, 4u));
    EXPECT_EQ(valueOf(*camera, "position"), "4");
    expectEndOfStream(*camera);

    expectAccepted(*camera, {{"loop", "true"}, {"first_frame", "2"}});
    EXPECT_THAT(sequences(*camera, 5), testing::ElementsAre(3u, 4u, 3u, 4u, 3u));

    expectAccepted(*camera, {{"last_frame", "-1"}});
    EXPECT_THAT(sequences(*camera, 4), testing::ElementsAre(3u, 4u, 5u, 3u));
}

// Each pace plays every frame; "fastest" and "rate" do not follow the recorded intervals (ten
// minutes here), and "recorded" keeps a recording made at 1000 frames per second quick.
TEST_F(replay_plugin, EveryPacePlaysEveryFrame) {
    const std::string slow = file("ten-minutes.h5");
    std::vector<std::unique_ptr<SDK::Image>> images;
    images.push_back(handBuilt(1, "2024-05-01T10:00:00.000Z", true));
    images.push_back(handBuilt(2, "2024-05-01T10:10:00.000Z", true));
    images.push_back(handBuilt(3, "2024-05-01T10:20:00.000Z", true));
    record(slow, std::move(images));
    const std::string quick = simpleRecording(3);
    struct Case {
        std::string pace;
        std::string path;
        std::vector<std::uint32_t> frames;
    };
    const std::vector<Case> cases{
        {"fastest", slow, {1, 2, 3}}, {"rate", slow, {1, 2, 3}}, {"recorded", quick, {1, 2, 3}}};
    for (const Case& c : cases) {
        const std::shared_ptr<SDK::Camera> camera = replay(c.path);
        camera->connect();
        expectAccepted(*camera, {{"pace", c.pace}, {"frame_rate", "1000"}});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sequences(*camera, 3), c.frames) << c.pace;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.pace;
    }
}

// Values outside what the parameters take are refused, each saying why, and change nothing.
TEST_F(replay_plugin, RefusesBadValues) {
    const std::shared_ptr<SDK::Camera> camera = replay(simpleRecording(5));
    camera->connect();
    expectAccepted(*camera, {{"last_frame", "3"}});
    struct Case {
        std::string name, value, message;
    };
    const std::vector<Case> cases{
        {"pace", "slow", "'slow' is not a value of 'pace'"},
        {"frame_rate", "0", "'frame_rate' must be above 0, got 0"},
        {"frame_rate", "-1", "'frame_rate' must be above 0"},
        {"first_frame", "-1", "'first_frame' must be at least 0"},
        {"first_frame", "5", "'first_frame' must be below the recording's 5 frames, got 5"},
        {"first_frame", "4", "'first_frame' must not be after 'last_frame' (3), got 4"},
        {"last_frame", "-2", "'last_frame' must be at least -1"},
        {"last_frame", "5", "'last_frame' must be below the recording's 5 frames or -1, got 5"},
        {"loop", "maybe", "'maybe' is not true, false, 1 or 0"},
        {"frames", "1", "'frames' is read-only"},
        {"position", "1", "'position' is read-only"},
    };
    for (const Case& c : cases) {
        const std::string before = valueOf(*camera, c.name);
        const auto statuses = set(*camera, {{c.name, c.value}});
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].status(), SDK::CameraParameterStatus::Status::Error) << c.name;
        EXPECT_THAT(statuses[0].value(), HasSubstr(c.message)) << c.name;
        EXPECT_EQ(valueOf(*camera, c.name), before) << c.name;
    }
}

/// Sets the root attribute "ostrel_recording" of \p path to \p version.
void setVersion(const std::string& path, std::int64_t version) {
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    const hid_t attribute = H5Aopen(file, Recording::Layout::s_versionAttribute, H5P_DEFAULT);
    EXPECT_GE(H5Awrite(attribute, H5T_NATIVE_INT64, &version), 0);
    H5Aclose(attribute);
    H5Fclose(file);
}

// A file that is no recording, a missing file and a newer layout are refused at connect, the
// message naming the file and what is wrong; a file neither listed nor existing is no camera.
TEST_F(replay_plugin, RefusesWhatItCannotPlay) {
    const std::string empty = file("empty.h5");
    H5Fclose(H5Fcreate(empty.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    const std::string text = file("text.h5");
    std::ofstream(text) << "not hdf5\n";
    const std::string newer = simpleRecording(1);
    setVersion(newer, 2);
    struct Case {
        std::string path, message;
    };
    const std::vector<Case> cases{
        {empty, "is not a recording: it has no root attribute 'ostrel_recording'"},
        {text, "is not a recording: it is not an HDF5 file"},
        {file("missing.h5"), "no such recording file"},
        {newer, "layout version 2, which this replay does not read (it reads version 1)"},
    };
    for (const Case& c : cases) {
        const std::shared_ptr<SDK::Camera> camera = replay(c.path);
        try {
            camera->connect();
            ADD_FAILURE() << c.path << " connected";
        } catch (const std::exception& refusal) {
            EXPECT_THAT(refusal.what(), HasSubstr(c.path));
            EXPECT_THAT(refusal.what(), HasSubstr(c.message));
        }
    }
    ::unsetenv("OSTREL_REPLAY_FILES");
    EXPECT_THROW(s_replay->createCamera(file("missing.h5")), std::exception);
}

// The cameras listed are the files of OSTREL_REPLAY_FILES, separated by commas or blanks.
TEST_F(replay_plugin, ListsTheFilesOfTheVariable) {
    ::setenv("OSTREL_REPLAY_FILES", "a.h5, b.h5\tdir/c.h5,,a.h5", 1);
    EXPECT_THAT(s_replay->cameraIds(), testing::ElementsAre("a.h5", "b.h5", "dir/c.h5"));
    ::unsetenv("OSTREL_REPLAY_FILES");
    EXPECT_THAT(s_replay->cameraIds(), testing::IsEmpty());
}

#ifdef OSTREL_TEST_TOOL
/// Runs \p arguments in \p folder with the recording at \p path listed; returns the exit code.
int run(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
        const std::string& path, const std::string& name, std::string* out = nullptr) {
    std::vector<std::string> command{"/usr/bin/env", "OSTREL_REPLAY_FILES=" + path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    childprocess::Process process(command, folder, name);
    const std::optional<int> code = process.wait(std::chrono::seconds(120));
    if (out != nullptr) {
        *out = process.out() + process.err();
    }
    return code.value_or(-1);
}

// `ostrel check` passes on a recording (the plug-in in its own process, as the tool loads it);
// `ostrel grab` writes the frames.
TEST_F(replay_plugin, TheToolChecksAndGrabs) {
    const std::string path = simpleRecording(20);
    std::string out;
    EXPECT_EQ(
        run({OSTREL_TEST_TOOL, "check", "replay", path}, m_folder.path(), path, "check", &out), 0)
        << out;
    EXPECT_THAT(out, HasSubstr("0 failed"));
    EXPECT_EQ(run({OSTREL_TEST_TOOL, "grab", "replay", path, "-n", "3", "-o",
                   (m_folder.path() / "out").string()},
                  m_folder.path(), path, "grab", &out),
              0)
        << out;
    int frames = 0; // the files are named after the camera id, the path
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.path() / "out")) {
        frames += entry.path().extension() == ".json" ? 1 : 0;
    }
    EXPECT_EQ(frames, 3) << out;
}
#endif

#ifdef OSTREL_TEST_PYTHONPATH
// The Python package loads the plug-in and grabs the recorded frames, metadata text as recorded.
TEST_F(replay_plugin, PythonGrabsTheRecordedFrames) {
    const std::string path = file("python.h5");
    const std::vector<Seen> recorded = record(path, simcamImages({{"parts", "2"}}, 2));
    const std::string want = file("want.json");
    std::ofstream(want) << recorded[1].metadata;
    const std::string script =
        "import ostrel, sys\n"
        "camera = ostrel.load('replay').camera(sys.argv[1])\n"
        "camera.connect()\n"
        "images = [camera.grab(), camera.grab()]\n"
        "assert images[1].json == open(sys.argv[2]).read(), images[1].json\n"
        "assert [p.label for p in images[0].parts] == ['intensity', 'depth']\n"
        "print('ok')\n";
    std::string out;
    EXPECT_EQ(
        run({"PYTHONPATH=" OSTREL_TEST_PYTHONPATH, "/usr/bin/python3", "-c", script, path, want},
            m_folder.path(), path, "python", &out),
        0)
        << out;
    EXPECT_THAT(out, HasSubstr("ok"));
}
#endif

} // namespace
