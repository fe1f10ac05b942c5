#ifndef OSTREL_TESTS_OSTRELSRC_SUPPORT_H
#define OSTREL_TESTS_OSTRELSRC_SUPPORT_H

// What the tests of ostrelsrc share: GStreamer's environment, a pipeline ending in an appsink,
// simcam's frames grabbed directly, the bytes, address and metadata of a buffer, and the check of
// one buffer against a frame.

#include <Ostrel/GStreamer/Formats.h>
#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginLoader.h>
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
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ostrelsrc_test {

namespace fs = std::filesystem;
namespace SDK = Ostrel::SDK;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Small, fast frames: the camera paces itself to its frame rate.
inline const Settings kSmall{{"width", "64"}, {"height", "48"}, {"frame_rate", "1000"}};

/// GStreamer's environment, for this process and the programs it starts: this build's element,
/// a private registry, the SDK's own plug-in search path, and in an ASan build the ASan runtime
/// preloaded into the uninstrumented GStreamer programs (gst-launch-1.0, the plug-in scanner).
/// A sanitizer-built plug-in helper dies of the signal its plug-in raises, as in every build,
/// instead of reporting it and exiting with status 1.
inline void prepareEnvironment() {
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

inline std::string settingsText(const Settings& settings) {
    std::string text;
    for (const auto& [name, value] : settings) {
        text += (text.empty() ? "" : ",") + name + "=" + value;
    }
    return text;
}

inline void ignoreLog(SDK::PluginLogLevel, const std::string&, const std::string&, std::int32_t) {}

struct Frame {
    std::string pixelFormat;
    int width = 0;
    int height = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> bytes;
};

/// The first \p count frames of simcam's sim-0 with \p settings, part \p part, grabbed directly.
inline std::vector<Frame> directFrames(const Settings& settings, int count, int part = 0) {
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
inline std::vector<std::string> simcamFormats() {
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

inline const std::string kAppSink = " ! appsink name=sink sync=false max-buffers=1";

/// The bytes of a sample's buffer.
inline std::vector<std::uint8_t> bytesOf(GstSample* sample) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return bytes;
}

inline const std::uint8_t* addressOf(GstSample* sample) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    const std::uint8_t* address = map.data;
    gst_buffer_unmap(buffer, &map);
    return address;
}

/// The metadata JSON of a buffer's OstrelImageMeta, the way an application reads it.
inline std::string metadataOf(GstBuffer* buffer) {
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
inline std::string mappingOf(const void* address) {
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
} // namespace ostrelsrc_test

#endif // OSTREL_TESTS_OSTRELSRC_SUPPORT_H
