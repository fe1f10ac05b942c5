/*
 * Presents one GStreamer source as a camera: a test pattern, a pipeline the user describes, or a
 * video device. The parameters read and write one shared settings struct, and connecting or
 * acquiring turns that struct into a plan from which the running source is built. Changing a
 * setting does not touch the running source; it raises a flag, and the next acquired image
 * rebuilds the source first. A device camera looks its device up when it first connects and holds
 * that reference until it is destroyed, so a reconnect skips the search.
 */
#include "GstCamera.h"

#include "SampleImage.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/GStreamer/Formats.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <algorithm>
#include <string>
#include <vector>

namespace Ostrel::Gst {

namespace SDK = Ostrel::SDK;

namespace {

/// The source part of the test camera: a live pattern, paced by the clock like a camera.
constexpr const char* kTestSource = "videotestsrc is-live=true";
/// The pipeline camera's source until it is given one: the same pattern, so that it works (and
/// passes `ostrel check`) as it comes.
constexpr const char* kDefaultPipeline = "videotestsrc";

/// The pixel formats the conversion can deliver: the raw-video rows of the shared caps table.
const std::vector<std::string>& pixelFormats() {
    // Built on the first call and kept from then on, so the returned reference stays valid for
    // later callers.
    static const std::vector<std::string> s_formats = [] {
        std::vector<std::string> names;
        for (const GStreamer::GstFormat& row : GStreamer::gstFormats()) {
            if (row.mediaType == GStreamer::kGstRawVideo) {
                names.emplace_back(row.pixelFormat);
            }
        }
        return names;
    }();
    return s_formats;
}

/// Refuses a pipeline description that is blank or does not parse.
void checkPipeline(const std::string& text) {
    // Only spaces and tabs count as blank here; other text goes on to the parser, whose message is
    // passed on to the user.
    if (text.find_first_not_of(" \t") == std::string::npos) {
        PluginKit::refuse("'pipeline' is empty: give a gst-launch description of a source");
    }
    const std::string error = parseError(text);
    if (!error.empty()) {
        PluginKit::refuse("'pipeline' does not parse: " + error);
    }
}

/// The caps text after the source that asks for the settings.
std::string outputCaps(const Settings& settings) {
    // The row is used without a check, so the pixel format must be a name from the shared table;
    // the "pixel_format" parameter lists only such names.
    const auto format = GStreamer::gstFormatOf(settings.pixelFormat);
    std::string caps = std::string(format->mediaType) + ",format=" + std::string(format->format);
    // A zero leaves its field out, so the caps do not constrain it and the source's own value
    // passes. With 640, 480 and 30 the text ends in ",width=640,height=480,framerate=30/1"; with
    // all three at 0 it stops after the format.
    if (settings.width > 0) {
        caps += ",width=" + Text::decimal(settings.width);
    }
    if (settings.height > 0) {
        caps += ",height=" + Text::decimal(settings.height);
    }
    // Caps hold a frame rate as a fraction, not a decimal: 12.5 becomes 25/2.
    if (settings.frameRate > 0) {
        gint numerator = 0;
        gint denominator = 1;
        gst_util_double_to_fraction(settings.frameRate, &numerator, &denominator);
        caps += ",framerate=" + Text::decimal(numerator) + "/" + Text::decimal(denominator);
    }
    return caps;
}

const char* kindName(SourceKind kind) {
    return kind == SourceKind::Test       ? "the test pattern"
           : kind == SourceKind::Pipeline ? "a described pipeline"
                                          : "a device";
}

} // namespace

// Lists the video sources present now, each with a unique id that differs from the ids of the two
// built-in cameras. The caller owns one reference to each returned device and must unref it.
std::vector<std::pair<std::string, GstDevice*>> videoDevices() {
    ensureGstreamer();
    std::vector<std::pair<std::string, GstDevice*>> found;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* item = devices; item != nullptr; item = item->next) {
        auto* device = static_cast<GstDevice*>(item->data);
        // The device path is stable across runs; a device without one goes by its name.
        std::string id;
        if (GstStructure* properties = gst_device_get_properties(device)) {
            // The first key that has a value wins, since the second is taken only while the id is
            // still empty. The string belongs to the structure, so it is copied into the id before
            // the structure is freed.
            for (const char* key : {"device.path", "api.v4l2.path"}) {
                const gchar* path = gst_structure_get_string(properties, key);
                if (id.empty() && path != nullptr) {
                    id = path;
                }
            }
            gst_structure_free(properties);
        }
        if (id.empty()) {
            gchar* name = gst_device_get_display_name(device);
            id = name != nullptr ? name : "";
            g_free(name);
        }
        // Two devices without a path may share a display name; the first keeps the id and the
        // later one is left out, as an id must lead to one device.
        const bool known = std::any_of(found.begin(), found.end(),
                                       [&](const auto& entry) { return entry.first == id; });
        if (id.empty() || id == kTestCamera || id == kPipelineCamera || known) {
            gst_object_unref(device);
        } else {
            found.emplace_back(id, device); // the list's reference passes to the caller
        }
    }
    // Frees only the list cells: the loop has already passed on or released the reference of each
    // device.
    g_list_free(devices);
    gst_object_unref(monitor);
    return found;
}

GstCamera::GstCamera(const std::string& id, SourceKind kind, SDK::PluginLogger& logger)
    : Camera(id), m_kind(kind), m_logger(logger) {
    setVersion(OSTREL_PLUGIN_VERSION);
    // A device camera gets no description, because its plan carries the device itself.
    m_settings.pipeline = kind == SourceKind::Pipeline ? kDefaultPipeline : "";
    if (kind == SourceKind::Test) {
        m_settings.pipeline = kTestSource;
        m_settings.width = 640;
        m_settings.height = 480;
        m_settings.frameRate = 30;
    }
    declareParameters();
}

void GstCamera::declareParameters() {
    Settings& s = m_settings; // the functions live in m_parameters, as long as the camera
    PluginKit::StringParameter& pipeline = m_parameters.addString(
        "pipeline",
        "gst-launch description of the source part (pipeline camera), for example "
        "\"filesrc location=clip.mp4 ! decodebin\"",
        [&s] { return s.pipeline; }, [&s](const std::string& text) { s.pipeline = text; });
    pipeline.check(checkPipeline);
    // The test and device cameras have a fixed source, so the refusal names the camera that does
    // accept a description.
    if (m_kind != SourceKind::Pipeline) {
        pipeline.readOnly("'pipeline' is read-only on this camera (" +
                          std::string(kindName(m_kind)) + "); the camera 'pipeline' takes one");
    }
    m_parameters
        .addInt(
            "width", "Image width in pixels; 0 takes the source's own", [&s] { return s.width; },
            [&s](int width) { s.width = width; })
        .min(0)
        .max(16384)
        .increment(1);
    m_parameters
        .addInt(
            "height", "Image height in pixels; 0 takes the source's own", [&s] { return s.height; },
            [&s](int height) { s.height = height; })
        .min(0)
        .max(16384)
        .increment(1);
    m_parameters.addEnum(
        "pixel_format", "Pixel format the images are converted to", pixelFormats(),
        [&s] { return s.pixelFormat; },
        [&s](const std::string& format) { s.pixelFormat = format; });
    m_parameters
        .addFloat(
            "frame_rate", "Frames per second; 0 takes the source's own",
            [&s] { return s.frameRate; }, [&s](double rate) { s.frameRate = rate; })
        .min(0)
        .max(1000);
    // The entries come from a function because they depend on the device, which is unknown before
    // the first connect; until then the list is just "any".
    if (m_kind == SourceKind::Device) {
        m_parameters.addEnum(
            "caps", "One of the formats the device offers, or any", [this] { return deviceCaps(); },
            [&s] { return s.caps; }, [&s](const std::string& caps) { s.caps = caps; });
    }
    m_parameters
        .addInt(
            "queue_length",
            "Images held for a slow reader; when full the oldest is dropped (each image "
            "counts the drops so far in its \"drops\")",
            [&s] { return s.queueLength; }, [&s](int length) { s.queueLength = length; })
        .min(1)
        .max(64)
        .increment(1);
    m_parameters
        .addFloat(
            "timeout", "Seconds to wait for an image before acquisition fails",
            [&s] { return s.timeout; }, [&s](double seconds) { s.timeout = seconds; })
        .min(0.1)
        .max(3600);
}

GstCamera::~GstCamera() {
    // The source goes before the device reference, the reverse of the order in which connecting
    // obtains them.
    m_source.reset();
    if (m_device != nullptr) {
        gst_object_unref(m_device);
    }
}

SDK::CameraStatus GstCamera::getStatus() {
    return SDK::CameraStatus(isConnected() ? SDK::CameraStatus::Status::Online
                                           : SDK::CameraStatus::Status::Offline);
}

void GstCamera::connectCamera() {
    ensureGstreamer();
    if (m_kind == SourceKind::Device && m_device == nullptr) {
        // The loop runs on after a match because each remaining entry still holds a reference that
        // has to be released here.
        for (auto& [id, device] : videoDevices()) {
            if (id == cameraUniqueId() && m_device == nullptr) {
                m_device = device;
            } else {
                gst_object_unref(device);
            }
        }
        if (m_device == nullptr) {
            throw SDK::CameraException("the video device " + cameraUniqueId() +
                                       " is gone (unplugged?)");
        }
    }
    // The source starts at once, so that a device that cannot be opened fails the connect.
    start();
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + " connected: " + kindName(m_kind));
}

void GstCamera::disconnectCamera() {
    // The device reference and the settings stay, so a later connect starts the same source again.
    m_source.reset();
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info, cameraUniqueId() + " disconnected");
}

SourcePlan GstCamera::sourcePlan() const {
    SourcePlan plan;
    plan.description = m_settings.pipeline;
    plan.device = m_kind == SourceKind::Device ? m_device : nullptr;
    // "any" is an entry of the parameter's list and not a caps text, so it must not reach the plan
    // as one.
    plan.deviceCaps = m_settings.caps == "any" ? "" : m_settings.caps;
    plan.outputCaps = outputCaps(m_settings);
    // The test pattern makes any rate itself; other sources may need their frames repeated or
    // dropped to reach it.
    plan.convertRate = m_settings.frameRate > 0 && m_kind != SourceKind::Test;
    plan.queueLength = static_cast<std::size_t>(m_settings.queueLength);
    return plan;
}

void GstCamera::start() {
    m_source.reset(); // the old pipeline lets go of the device first
    // Cleared before the build. If the build throws, there is no source left, and that alone makes
    // the next acquireImage() try again.
    m_changed = false;
    m_source = std::make_unique<GstSource>(sourcePlan());
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + ": " + m_source->description());
}

std::unique_ptr<SDK::Image> GstCamera::acquireImage() {
    // Several settings changed between two images cost one restart, made here with their final
    // values.
    if (!m_source || m_changed) {
        start();
    }
    // The timeout is read afresh for each image, which is why changing it needs no rebuild. If the
    // wait throws, the sequence counter has not been increased yet.
    const QueuedSample next = m_source->next(std::chrono::duration<double>(m_settings.timeout));
    return imageOfSample(next.sample,
                         {cameraUniqueId(), increaseImageSequenceCounter(), next.drops});
}

std::vector<std::string> GstCamera::deviceCaps() const {
    // "any" comes first and is there even without a device. A device whose caps hold structures A,
    // B and A again gives "any", A, B.
    std::vector<std::string> entries{"any"};
    GstCaps* caps = m_device != nullptr ? gst_device_get_caps(m_device) : nullptr;
    if (caps == nullptr) {
        return entries;
    }
    for (guint index = 0; index < gst_caps_get_size(caps); ++index) {
        gchar* text = gst_structure_to_string(gst_caps_get_structure(caps, index));
        if (text != nullptr && std::find(entries.begin(), entries.end(), text) == entries.end()) {
            entries.emplace_back(text);
        }
        g_free(text);
    }
    gst_caps_unref(caps);
    return entries;
}

std::vector<SDK::CameraParameter> GstCamera::getConfig() {
    return m_parameters.records();
}

std::vector<SDK::CameraParameterStatus>
GstCamera::setConfig(const std::vector<SDK::CameraParameter>& parameters) {
    // The pipeline is rebuilt with the new settings at the next image; a new timeout needs none.
    return m_parameters.setConfig(parameters, m_logger, cameraUniqueId(),
                                  [this](const std::string& name, const std::string&) {
                                      // The flag only accumulates: setting "width" and then
                                      // "timeout" leaves it true, and start() is what clears it.
                                      // "queue_length" raises it too, being part of the source
                                      // plan.
                                      m_changed = m_changed || name != "timeout";
                                  });
}

} // namespace Ostrel::Gst
