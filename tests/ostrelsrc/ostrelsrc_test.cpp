// The GStreamer source element ostrelsrc: its buffers against the simulated camera grabbed
// directly (bytes, caps, frame numbers, metadata), its errors, the life of the images it wraps,
// the plug-in run in its own process (isolated=true), and the element as gst-launch-1.0 and
// gst-inspect-1.0 see it.

#include "../support/ChildProcess.h"
#include "../support/TestFolder.h"

#include <Ostrel/GStreamer/Formats.h>
#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginLoader.h>
#ifdef OSTREL_TEST_REPLAY_PLUGIN
#include <Ostrel/Recording/Recorder.h>
#endif
#include <Ostrel/SDK/Camera.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <png.h>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace SDK = Ostrel::SDK;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Small, fast frames: the camera paces itself to its frame rate.
const Settings kSmall{{"width", "64"}, {"height", "48"}, {"frame_rate", "1000"}};

/// GStreamer's environment, for this process and the programs it starts: this build's element,
/// a private registry, the SDK's own plug-in search path, and in an ASan build the ASan runtime
/// preloaded into the uninstrumented GStreamer programs (gst-launch-1.0, the plug-in scanner).
/// A sanitizer-built plug-in helper dies of the signal its plug-in raises, as in every build,
/// instead of reporting it and exiting with status 1.
void prepareEnvironment() {
    ::setenv("GST_PLUGIN_PATH", OSTREL_TEST_GST_PLUGIN_DIR, 1);
    ::setenv("GST_REGISTRY", OSTREL_TEST_GST_REGISTRY, 1);
    ::unsetenv("OSTREL_PLUGIN_PATH");
    const std::string signalsKill = "handle_segv=0:handle_abort=0:detect_leaks=0";
    ::setenv("UBSAN_OPTIONS", signalsKill.c_str(), 1);
    ::setenv("TSAN_OPTIONS", signalsKill.c_str(), 1);
    ::setenv("ASAN_OPTIONS", signalsKill.c_str(), 1);
    const std::string runtime = OSTREL_TEST_ASAN_RUNTIME;
    if (runtime == "unavailable") {
        ::setenv("GST_REGISTRY_FORK", "no", 1); // scan in this, instrumented, process
    } else if (!runtime.empty()) {
        // The C++ runtime too: ASan's interceptor of __cxa_throw needs the real one when it
        // starts, and gst-launch-1.0 would load it only with the element, too late.
        ::setenv("LD_PRELOAD", (runtime + " libstdc++.so.6").c_str(), 1);
        ::setenv("ASAN_OPTIONS", (signalsKill + ":verify_asan_link_order=0").c_str(), 1);
    }
}

std::string settingsText(const Settings& settings) {
    std::string text;
    for (const auto& [name, value] : settings) {
        text += (text.empty() ? "" : ",") + name + "=" + value;
    }
    return text;
}

void ignoreLog(SDK::PluginLogLevel, const std::string&, const std::string&, std::int32_t) {}

struct Frame {
    std::string pixelFormat;
    int width = 0;
    int height = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> bytes;
};

/// The first \p count frames of simcam's sim-0 with \p settings, part \p part, grabbed directly.
std::vector<Frame> directFrames(const Settings& settings, int count, int part = 0) {
    auto plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
    plugin->logger().registerCallback("gst-source-test", &ignoreLog);
    auto camera = plugin->createCamera("sim-0");
    camera->connect();
    for (const auto& status : camera->safeSetConfig(Ostrel::Host::settingsOf(settings))) {
        EXPECT_EQ(status.status(), SDK::CameraParameterStatus::Status::Ok) << status.value();
    }
    std::vector<Frame> frames;
    for (int index = 0; index < count; ++index) {
        const auto image = camera->safeAcquireImage();
        const std::uint8_t* bytes = image->buffer(part);
        frames.push_back({image->pixelFormat(part), image->width(part), image->height(part),
                          image->sequence(part),
                          std::vector<std::uint8_t>(bytes, bytes + image->bufferSize(part))});
    }
    camera->disconnect();
    return frames;
}

/// The pixel formats simcam's sim-0 offers.
std::vector<std::string> simcamFormats() {
    auto plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
    for (const auto& parameter : plugin->createCamera("sim-0")->safeGetConfig()) {
        if (parameter.name() == "pixel_format") {
            return parameter.symbolics();
        }
    }
    ADD_FAILURE() << "simcam has no pixel_format parameter";
    return {};
}

struct Error {
    GQuark domain;
    int code;
    std::string message;
};

/// A pipeline "ostrelsrc ... ! appsink name=sink", stopped and freed when destroyed.
class Pipeline {
public:
    explicit Pipeline(const std::string& description) {
        GError* error = nullptr;
        m_pipeline = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            ADD_FAILURE() << description << ": " << error->message;
            g_error_free(error);
        }
        m_sink = m_pipeline ? gst_bin_get_by_name(GST_BIN(m_pipeline), "sink") : nullptr;
    }
    ~Pipeline() {
        if (m_pipeline != nullptr) {
            gst_element_set_state(m_pipeline, GST_STATE_NULL);
            gst_object_unref(m_sink);
            gst_object_unref(m_pipeline);
        }
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    static std::string source(const std::string& camera, const Settings& settings, int buffers,
                              int part = 0, const std::string& plugin = "simcam",
                              bool isolated = false) {
        return "ostrelsrc plugin=" + plugin + " camera=" + camera +
               " part=" + std::to_string(part) + " num-buffers=" + std::to_string(buffers) +
               " settings=\"" + settingsText(settings) + "\"" + (isolated ? " isolated=true" : "");
    }

    void play() { gst_element_set_state(m_pipeline, GST_STATE_PLAYING); }
    /// The appsink.
    GstElement* sink() const { return m_sink; }
    /// Down to READY: the source stops (and lets go of its camera), the bus keeps its messages.
    void stop() { gst_element_set_state(m_pipeline, GST_STATE_READY); }

    /// The next sample (the caller unrefs it), or null at the end of the stream or on an error.
    GstSample* pull() {
        return gst_app_sink_try_pull_sample(GST_APP_SINK(m_sink), 10 * GST_SECOND);
    }

    /// The first error (or, with GST_MESSAGE_WARNING, warning) the pipeline posted, waiting up
    /// to \p wait for it.
    std::optional<Error> error(GstMessageType type = GST_MESSAGE_ERROR,
                               GstClockTime wait = 10 * GST_SECOND) {
        GstBus* bus = gst_element_get_bus(m_pipeline);
        GstMessage* message = gst_bus_timed_pop_filtered(bus, wait, type);
        gst_object_unref(bus);
        if (message == nullptr) {
            return std::nullopt;
        }
        GError* error = nullptr;
        if (type == GST_MESSAGE_WARNING) {
            gst_message_parse_warning(message, &error, nullptr);
        } else {
            gst_message_parse_error(message, &error, nullptr);
        }
        Error result{error->domain, error->code, error->message};
        g_error_free(error);
        gst_message_unref(message);
        return result;
    }

private:
    GstElement* m_pipeline = nullptr;
    GstElement* m_sink = nullptr;
};

const std::string kAppSink = " ! appsink name=sink sync=false max-buffers=1";

/// The bytes of a sample's buffer.
std::vector<std::uint8_t> bytesOf(GstSample* sample) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return bytes;
}

const std::uint8_t* addressOf(GstSample* sample) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    const std::uint8_t* address = map.data;
    gst_buffer_unmap(buffer, &map);
    return address;
}

/// The metadata JSON of a buffer's OstrelImageMeta, the way an application reads it.
std::string metadataOf(GstBuffer* buffer) {
    GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, "OstrelImageMeta");
    if (meta == nullptr) {
        return {};
    }
    const gchar* json = gst_structure_get_string(gst_custom_meta_get_structure(meta), "json");
    return json != nullptr ? json : "";
}

class GstSourceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        prepareEnvironment();
        gst_init(nullptr, nullptr);
    }

    /// Checks one sample against the frame grabbed directly.
    static void expectFrame(GstSample* sample, const Frame& frame, int part) {
        ASSERT_NE(sample, nullptr) << "no sample for frame " << frame.sequence;
        const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        const auto form = Ostrel::GStreamer::gstFormatOf(frame.pixelFormat);
        ASSERT_TRUE(form);
        EXPECT_EQ(gst_structure_get_name(caps), form->mediaType);
        EXPECT_EQ(gst_structure_get_string(caps, "format"), form->format);
        int width = 0;
        int height = 0;
        EXPECT_TRUE(gst_structure_get_int(caps, "width", &width));
        EXPECT_TRUE(gst_structure_get_int(caps, "height", &height));
        EXPECT_EQ(width, frame.width);
        EXPECT_EQ(height, frame.height);

        GstBuffer* buffer = gst_sample_get_buffer(sample);
        EXPECT_TRUE(bytesOf(sample) == frame.bytes)
            << frame.pixelFormat << " frame " << frame.sequence << " differs";
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), frame.sequence);
        EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer));
        // The bytes are the camera's, wrapped: GStreamer may not write to them.
        EXPECT_TRUE(GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(buffer, 0)));

        const auto metadata = nlohmann::json::parse(metadataOf(buffer), nullptr, false);
        ASSERT_FALSE(metadata.is_discarded()) << "no metadata JSON on the buffer";
        EXPECT_EQ(metadata["detail"][part]["seq"], frame.sequence);
        EXPECT_EQ(metadata["detail"][part]["format"], frame.pixelFormat);
    }
};

/// The line of /proc/self/maps whose range holds \p address, or "".
std::string mappingOf(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> begin >> dash >> end;
        if (at >= begin && at < end) {
            return line;
        }
    }
    return "";
}

// --- Buffers equal the camera's frames ----------------------------------------------------------

TEST_F(GstSourceTest, EachPixelFormatWithACapsFormGivesTheCamerasBytes) {
    for (const std::string& format : simcamFormats()) {
        if (!Ostrel::GStreamer::gstFormatOf(format)) {
            continue;
        }
        SCOPED_TRACE(format);
        Settings settings = kSmall;
        settings.emplace_back("pixel_format", format);
        const std::vector<Frame> frames = directFrames(settings, 3);
        Pipeline pipeline(Pipeline::source("sim-0", settings, 3) + kAppSink);
        pipeline.play();
        GstClockTime previous = 0;
        for (const Frame& frame : frames) {
            GstSample* sample = pipeline.pull();
            expectFrame(sample, frame, 0);
            if (sample != nullptr) {
                const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
                EXPECT_GE(pts, previous) << "time stamps go back";
                previous = pts;
                gst_sample_unref(sample);
            }
        }
        EXPECT_EQ(pipeline.pull(), nullptr) << "more buffers than num-buffers";
    }
}

#ifdef OSTREL_TEST_REPLAY_PLUGIN
/// Records \p count frames of simcam's sim-0 with \p settings into \p file and returns part 0
/// of each, as recorded.
std::vector<Frame> recordFrames(const fs::path& file, const Settings& settings, int count) {
    auto plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_SIMCAM_FILE);
    plugin->logger().registerCallback("gst-source-test", &ignoreLog);
    auto camera = plugin->createCamera("sim-0");
    camera->connect();
    camera->safeSetConfig(Ostrel::Host::settingsOf(settings));
    Ostrel::Recording::Recorder recorder(file, {}, {});
    std::vector<Frame> frames;
    for (int index = 0; index < count; ++index) {
        std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
        const std::uint8_t* bytes = image->buffer(0);
        frames.push_back({image->pixelFormat(0), image->width(0), image->height(0),
                          image->sequence(0),
                          std::vector<std::uint8_t>(bytes, bytes + image->bufferSize(0))});
        EXPECT_TRUE(recorder.push(Ostrel::Recording::frameOf(std::move(image), plugin)));
    }
    EXPECT_EQ(recorder.finish().written, static_cast<std::uint64_t>(count));
    camera->disconnect();
    return frames;
}

TEST_F(GstSourceTest, AFiniteCameraEndsTheStreamWithEosNotAnError) {
    // The replay camera plays a recording of three frames, then says that its stream ended.
    const testsupport::TestFolder folder("ostrel-gst-replay");
    const fs::path file = folder.path() / "three.h5";
    const std::vector<Frame> frames = recordFrames(file, kSmall, 3);
    ::setenv("OSTREL_REPLAY_FILES", file.c_str(), 1);
    Pipeline pipeline(
        Pipeline::source(file.string(), {{"pace", "fastest"}}, -1, 0, OSTREL_TEST_REPLAY_PLUGIN) +
        kAppSink);
    pipeline.play();
    for (const Frame& frame : frames) {
        GstSample* sample = pipeline.pull();
        expectFrame(sample, frame, 0);
        if (sample != nullptr) {
            gst_sample_unref(sample);
        }
    }
    EXPECT_EQ(pipeline.pull(), nullptr) << "more buffers than the recording holds";
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(pipeline.sink())));
    const std::optional<Error> error = pipeline.error(GST_MESSAGE_ERROR, 0);
    EXPECT_FALSE(error) << error->message;
    ::unsetenv("OSTREL_REPLAY_FILES");
}
#endif

TEST_F(GstSourceTest, PartPropertyChoosesTheImagePart) {
    const Settings settings{
        {"width", "64"}, {"height", "48"}, {"frame_rate", "1000"}, {"parts", "4"}};
    for (const int part : {1, 3}) { // depth (Mono16), normals (RGB8)
        SCOPED_TRACE(part);
        const std::vector<Frame> frames = directFrames(settings, 2, part);
        Pipeline pipeline(Pipeline::source("sim-0", settings, 2, part) + kAppSink);
        pipeline.play();
        for (const Frame& frame : frames) {
            GstSample* sample = pipeline.pull();
            expectFrame(sample, frame, part);
            if (sample != nullptr) {
                gst_sample_unref(sample);
            }
        }
    }
}

TEST_F(GstSourceTest, MetadataSurvivesAConverter) {
    Pipeline pipeline(Pipeline::source("sim-0", kSmall, 1) + " ! videoconvert" + kAppSink);
    pipeline.play();
    GstSample* sample = pipeline.pull();
    ASSERT_NE(sample, nullptr);
    EXPECT_THAT(metadataOf(gst_sample_get_buffer(sample)), HasSubstr("\"seq\""));
    gst_sample_unref(sample);
}

// --- Errors -------------------------------------------------------------------------------------

struct ErrorCase {
    const char* label;
    std::string source;
    GQuark domain;
    int code;
    std::vector<std::string> fragments; // each in the error message
};

TEST_F(GstSourceTest, ErrorsNameWhatWasWrong) {
    const Settings mono12{{"width", "64"}, {"height", "48"}, {"pixel_format", "Mono12"}};
    const std::vector<ErrorCase> cases{
        {"unknown camera",
         Pipeline::source("sim-9", kSmall, 1),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"sim-9", "sim-0"}},
        {"unknown plug-in",
         Pipeline::source("sim-0", kSmall, 1, 0, "nosuchcam"),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"nosuchcam"}},
        {"no camera given",
         "ostrelsrc plugin=simcam",
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"camera"}},
        {"refused setting",
         Pipeline::source("sim-0", {{"width", "5"}}, 1),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"sim-0", "width", "must be between"}},
        {"second setting refused",
         Pipeline::source("sim-0", {{"height", "48"}, {"widht", "64"}}, 1),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"widht", "unknown parameter"}},
        {"setting without =",
         "ostrelsrc plugin=simcam camera=sim-0 settings=width",
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         {"'width'", "name=value"}},
        {"no such part",
         Pipeline::source("sim-0", kSmall, 1, 2),
         GST_RESOURCE_ERROR,
         GST_RESOURCE_ERROR_READ,
         {"sim-0", "no image part 2", "1 part"}},
        {"format without caps form",
         Pipeline::source("sim-0", mono12, 1),
         GST_CORE_ERROR,
         GST_CORE_ERROR_NEGOTIATION,
         {"Mono12", "no GStreamer caps"}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        Pipeline pipeline(c.source + kAppSink);
        pipeline.play();
        const std::optional<Error> error = pipeline.error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, c.domain) << error->message;
        EXPECT_EQ(error->code, c.code) << error->message;
        for (const std::string& fragment : c.fragments) {
            EXPECT_THAT(error->message, HasSubstr(fragment));
        }
    }
}

TEST_F(GstSourceTest, CameraFaultsAreErrorsNamingTheStepThatFailed) {
    // The faulty test plug-in's cameras each fail in the step their id names.
    const struct {
        const char* camera;
        Settings settings;
        GstMessageType type;
        int code;
        const char* message;
    } cases[] = {
        {"throw-connect",
         {},
         GST_MESSAGE_ERROR,
         GST_RESOURCE_ERROR_OPEN_READ,
         "camera throw-connect cannot connect: throw-connect: connectCamera failed (simulated)"},
        {"throw-setconfig",
         {{"gain", "1"}},
         GST_MESSAGE_ERROR,
         GST_RESOURCE_ERROR_SETTINGS,
         "camera throw-setconfig cannot be configured: throw-setconfig: setConfig failed "
         "(simulated)"},
        {"throw-acquire",
         {},
         GST_MESSAGE_ERROR,
         GST_RESOURCE_ERROR_READ,
         "camera throw-acquire: throw-acquire: acquireImage failed (simulated)"},
        // Stopping tears the camera down; a disconnect that fails is a warning.
        {"throw-disconnect",
         {},
         GST_MESSAGE_WARNING,
         GST_RESOURCE_ERROR_CLOSE,
         "camera throw-disconnect did not disconnect cleanly: throw-disconnect: disconnectCamera "
         "failed (simulated)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        Pipeline pipeline(Pipeline::source(c.camera, c.settings, 1, 0, OSTREL_TEST_FAULTY_PLUGIN) +
                          kAppSink);
        pipeline.play();
        if (c.type == GST_MESSAGE_WARNING) {
            GstSample* sample = pipeline.pull();
            ASSERT_NE(sample, nullptr);
            gst_sample_unref(sample);
            pipeline.stop();
        }
        const std::optional<Error> error = pipeline.error(c.type);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR) << error->message;
        EXPECT_EQ(error->code, c.code) << error->message;
        EXPECT_EQ(error->message, c.message);
    }
}

// --- The plug-in in its own process -------------------------------------------------------------

TEST_F(GstSourceTest, IsolatedPluginGivesTheCamerasBytesFromSharedMemory) {
    const Settings settings{
        {"width", "64"}, {"height", "48"}, {"frame_rate", "1000"}, {"parts", "2"}};
    const std::vector<Frame> frames = directFrames(settings, 3, 1);
    Pipeline pipeline(Pipeline::source("sim-0", settings, 3, 1, "simcam", true) + kAppSink);
    pipeline.play();
    for (const Frame& frame : frames) {
        GstSample* sample = pipeline.pull();
        ASSERT_NE(sample, nullptr) << "no buffer for frame " << frame.sequence;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        EXPECT_TRUE(bytesOf(sample) == frame.bytes) << "frame " << frame.sequence << " differs";
        EXPECT_EQ(GST_BUFFER_OFFSET(buffer), frame.sequence);
        const auto metadata = nlohmann::json::parse(metadataOf(buffer), nullptr, false);
        ASSERT_FALSE(metadata.is_discarded()) << "no metadata JSON on the buffer";
        EXPECT_EQ(metadata["detail"][1]["seq"], frame.sequence);
        // Not copied: the buffer wraps the helper's shared memory, mapped into this process.
        EXPECT_THAT(mappingOf(addressOf(sample)), HasSubstr("memfd:"));
        gst_sample_unref(sample);
    }
}

TEST_F(GstSourceTest, IsolatedPluginCrashIsAnElementError) {
    const struct {
        const char* camera;
        int code;
        std::vector<std::string> fragments;
    } cases[] = {
        {"segv@acquire",
         GST_RESOURCE_ERROR_READ,
         {"segv@acquire", "stopped during acquireImage: killed by SIGSEGV",
          "segv@acquire: segv in acquire"}},
        {"abort@connect",
         GST_RESOURCE_ERROR_OPEN_READ,
         {"cannot connect", "stopped during connect: killed by SIGABRT"}},
        {"exit@create",
         GST_RESOURCE_ERROR_NOT_FOUND,
         {"stopped during createCamera: exited with status 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.camera);
        Pipeline pipeline(Pipeline::source(c.camera, {}, 1, 0, OSTREL_TEST_CRASHER_PLUGIN, true) +
                          kAppSink);
        pipeline.play();
        const std::optional<Error> error = pipeline.error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR) << error->message;
        EXPECT_EQ(error->code, c.code) << error->message;
        for (const std::string& fragment : c.fragments) {
            EXPECT_THAT(error->message, HasSubstr(fragment));
        }
    }
}

// --- The images live exactly as long as their buffers -------------------------------------------

TEST_F(GstSourceTest, HeldBufferKeepsItsImageAndFreedOnesGoBackToTheCamera) {
    const std::vector<Frame> frames = directFrames(kSmall, 1);
    auto pipeline = std::make_unique<Pipeline>(Pipeline::source("sim-0", kSmall, 40) + kAppSink);
    pipeline->play();
    GstSample* first = pipeline->pull();
    ASSERT_NE(first, nullptr);
    // simcam lends its parts from a pool: a part whose image lives on is never lent again, and
    // one whose image is gone is. So while the first buffer is held its bytes stay frame 1, and
    // the buffers let go of come back round: a few addresses serve the whole stream.
    std::set<const std::uint8_t*> addresses;
    for (int index = 0; index < 30; ++index) {
        GstSample* sample = pipeline->pull();
        ASSERT_NE(sample, nullptr);
        EXPECT_NE(addressOf(sample), addressOf(first));
        addresses.insert(addressOf(sample));
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(bytesOf(first) == frames[0].bytes) << "the held buffer's bytes changed";
    EXPECT_LE(addresses.size(), 4u) << "images are not given back when their buffers are freed";
    // A buffer may outlive its pipeline (and the camera): the plug-in stays loaded for it.
    pipeline.reset();
    EXPECT_TRUE(bytesOf(first) == frames[0].bytes);
    gst_sample_unref(first);
}

// --- gst-launch-1.0 and gst-inspect-1.0 ---------------------------------------------------------

class GstToolTest : public GstSourceTest {
protected:
    void SetUp() override {
        if (std::string(OSTREL_TEST_ASAN_RUNTIME) == "unavailable") {
            GTEST_SKIP() << "no ASan runtime to preload into the GStreamer programs";
        }
    }

    /// Runs a GStreamer program with \p arguments; its exit code, standard output and error.
    struct Run {
        int exitCode;
        std::string out;
        std::string err;
    };
    Run run(const std::vector<std::string>& arguments) {
        childprocess::Process process(arguments, m_folder, "gst");
        const auto exitCode = process.wait(30s);
        return {exitCode.value_or(-1), process.out(), process.err()};
    }

    testsupport::TestFolder m_scratch{"ostrel-gst-test"}; // goes after what ran in it
    const fs::path m_folder = m_scratch.path();
};

/// The pixels of a PNG file as \p format (PNG_FORMAT_GRAY or PNG_FORMAT_RGB).
std::vector<std::uint8_t> pngPixels(const fs::path& file, png_uint_32 format) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        ADD_FAILURE() << file << ": " << image.message;
        return {};
    }
    image.format = format;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << file << ": " << image.message;
    }
    return pixels;
}

TEST_F(GstToolTest, LaunchWritesTenPngsEqualToTheCamerasFrames) {
    const struct {
        const char* format;
        png_uint_32 pngFormat;
    } cases[] = {{"Mono8", PNG_FORMAT_GRAY}, {"RGB8", PNG_FORMAT_RGB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Settings settings = kSmall;
        settings.emplace_back("pixel_format", c.format);
        const std::vector<Frame> frames = directFrames(settings, 10);
        const fs::path pattern = m_folder / (std::string(c.format) + "-%02d.png");
        const Run launch =
            run({OSTREL_TEST_GST_LAUNCH, "-e", "ostrelsrc", "plugin=simcam", "camera=sim-0",
                 "num-buffers=10", "settings=" + settingsText(settings), "!", "videoconvert", "!",
                 "pngenc", "!", "multifilesink", "location=" + pattern.string()});
        ASSERT_EQ(launch.exitCode, 0) << launch.out << launch.err;
        for (int index = 0; index < 10; ++index) {
            char name[64];
            std::snprintf(name, sizeof name, "%s-%02d.png", c.format, index);
            EXPECT_TRUE(pngPixels(m_folder / name, c.pngFormat) == frames[index].bytes)
                << name << " differs from frame " << frames[index].sequence;
        }
        EXPECT_FALSE(fs::exists(m_folder / (std::string(c.format) + "-10.png")));
    }
}

TEST_F(GstToolTest, LaunchReportsAnUnknownCamera) {
    const Run launch = run(
        {OSTREL_TEST_GST_LAUNCH, "ostrelsrc", "plugin=simcam", "camera=sim-9", "!", "fakesink"});
    EXPECT_NE(launch.exitCode, 0);
    EXPECT_THAT(launch.out + launch.err, HasSubstr("sim-9"));
}

TEST_F(GstToolTest, LaunchRunsAnIsolatedPluginAndSurvivesItsCrash) {
    const struct {
        const char* label;
        std::string plugin;
        std::string camera;
        Settings settings;
        int exitCode;
        const char* output; // in standard output or error
    } cases[] = {
        {"simcam", "simcam", "sim-0", kSmall, 0, ""},
        {"crash",
         OSTREL_TEST_CRASHER_PLUGIN,
         "segv@acquire",
         {},
         1,
         "stopped during acquireImage: killed by SIGSEGV"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments{OSTREL_TEST_GST_LAUNCH, "ostrelsrc",
                                           "plugin=" + c.plugin,   "camera=" + c.camera,
                                           "isolated=true",        "num-buffers=5"};
        if (!c.settings.empty()) {
            arguments.push_back("settings=" + settingsText(c.settings));
        }
        arguments.insert(arguments.end(), {"!", "fakesink"});
        const Run launch = run(arguments);
        // An error ends gst-launch-1.0 with status 1; a crash of its own would be 128 + signal.
        EXPECT_EQ(launch.exitCode, c.exitCode) << launch.out << launch.err;
        EXPECT_THAT(launch.out + launch.err, HasSubstr(c.output));
    }
}

TEST_F(GstToolTest, InspectDocumentsEveryProperty) {
    const Run inspect = run({OSTREL_TEST_GST_INSPECT, "ostrelsrc"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    GstElementFactory* factory = gst_element_factory_find("ostrelsrc");
    ASSERT_NE(factory, nullptr);
    GstElement* element = gst_element_factory_create(factory, nullptr);
    guint count = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
    std::set<std::string> names;
    for (guint index = 0; index < count; ++index) {
        names.insert(g_param_spec_get_name(specs[index]));
        EXPECT_THAT(inspect.out, HasSubstr(g_param_spec_get_name(specs[index])));
        EXPECT_THAT(inspect.out, HasSubstr(g_param_spec_get_blurb(specs[index])));
    }
    g_free(specs);
    gst_object_unref(element);
    gst_object_unref(factory);
    for (const char* name : {"plugin", "camera", "part", "settings", "isolated", "num-buffers"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
}

} // namespace
