#include "GstCamera.h"

#include "SampleImage.h"

#include <Ostrel/Common/ApplySettings.h>
#include <Ostrel/Common/GstFormats.h>
#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/CameraParameter.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <cmath>
#include <stdexcept>

namespace Ostrel::GstCam {

namespace SDK = Ostrel::SDK;

namespace {

/// The source part of the test camera: a live pattern, paced by the clock like a camera.
constexpr const char* kTestSource = "videotestsrc is-live=true";
/// The pipeline camera's source until it is given one: the same pattern, so that it works (and
/// passes `ostrel check`) as it comes.
constexpr const char* kDefaultPipeline = "videotestsrc";

using Text::quoted;

[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

/// The pixel formats the conversion can deliver: the raw-video rows of the shared caps table.
const std::vector<std::string>& pixelFormats() {
    static const std::vector<std::string> s_formats = [] {
        std::vector<std::string> names;
        for (const Common::GstFormat& row : Common::gstFormats()) {
            if (row.mediaType == Common::kGstRawVideo) {
                names.emplace_back(row.pixelFormat);
            }
        }
        return names;
    }();
    return s_formats;
}

/// One parameter: limits as texts (empty: none), where it exists and who may write it.
struct ParameterInfo {
    std::string name;
    std::string type;
    std::string description;
    std::string min;
    std::string max;
    bool deviceOnly;
    bool pipelineOnly; // writable on the pipeline camera alone
    std::string (*read)(const Settings&);
    void (*apply)(Settings&, const std::string& canonical);
};

/// The shortest text that reads back as \p value.
std::string numberText(double value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)error; // 64 characters hold every shortest double
    return std::string(buffer.data(), end);
}

template <typename T> T numberFrom(const std::string& canonical) {
    return Text::wholeNumber<T>(canonical).value_or(T{});
}

const std::vector<ParameterInfo>& parameterTable() {
    using Type = SDK::ParameterType;
    static const std::vector<ParameterInfo> s_table{
        {"pipeline", Type::String,
         "gst-launch description of the source part (pipeline camera), for example "
         "\"filesrc location=clip.mp4 ! decodebin\"",
         "", "", false, true, [](const Settings& s) { return s.pipeline; },
         [](Settings& s, const std::string& v) { s.pipeline = v; }},
        {"width", Type::Int, "Image width in pixels; 0 takes the source's own", "0", "16384", false,
         false, [](const Settings& s) { return Text::decimal(s.width); },
         [](Settings& s, const std::string& v) { s.width = numberFrom<int>(v); }},
        {"height", Type::Int, "Image height in pixels; 0 takes the source's own", "0", "16384",
         false, false, [](const Settings& s) { return Text::decimal(s.height); },
         [](Settings& s, const std::string& v) { s.height = numberFrom<int>(v); }},
        {"pixel_format", Type::Enum, "Pixel format the images are converted to", "", "", false,
         false, [](const Settings& s) { return s.pixelFormat; },
         [](Settings& s, const std::string& v) { s.pixelFormat = v; }},
        {"frame_rate", Type::Float, "Frames per second; 0 takes the source's own", "0", "1000",
         false, false, [](const Settings& s) { return numberText(s.frameRate); },
         [](Settings& s, const std::string& v) { s.frameRate = numberFrom<double>(v); }},
        {"caps", Type::Enum, "One of the formats the device offers, or any", "", "", true, false,
         [](const Settings& s) { return s.caps; },
         [](Settings& s, const std::string& v) { s.caps = v; }},
        {"queue_length", Type::Int,
         "Images held for a slow reader; when full the oldest is dropped (each image counts the "
         "drops so far in its \"drops\")",
         "1", "64", false, false, [](const Settings& s) { return Text::decimal(s.queueLength); },
         [](Settings& s, const std::string& v) { s.queueLength = numberFrom<int>(v); }},
        {"timeout", Type::Float, "Seconds to wait for an image before acquisition fails", "0.1",
         "3600", false, false, [](const Settings& s) { return numberText(s.timeout); },
         [](Settings& s, const std::string& v) { s.timeout = numberFrom<double>(v); }},
    };
    return s_table;
}

std::string validateNumber(const ParameterInfo& info, const std::string& text) {
    const bool whole = info.type == SDK::ParameterType::Int;
    std::optional<double> value = Text::wholeNumber<double>(text);
    if (whole) {
        const auto integer = Text::wholeNumber<long long>(text);
        value = integer ? std::optional<double>(static_cast<double>(*integer)) : std::nullopt;
    }
    if (!value || !std::isfinite(*value)) {
        refuse(quoted(text) + " is not " + (whole ? "an integer" : "a finite number") + " (" +
               quoted(info.name) + " is " + (whole ? "an int)" : "a float)"));
    }
    if (*value < numberFrom<double>(info.min) || *value > numberFrom<double>(info.max)) {
        refuse(quoted(info.name) + " must be between " + info.min + " and " + info.max + ", got " +
               text);
    }
    return whole ? Text::decimal(static_cast<long long>(*value)) : numberText(*value);
}

std::string validateEnum(const ParameterInfo& info, const std::string& text,
                         const std::vector<std::string>& symbolics) {
    if (std::find(symbolics.begin(), symbolics.end(), text) == symbolics.end()) {
        refuse(quoted(text) + " is not a value of " + quoted(info.name) + " (choose from " +
               Text::joined(symbolics, ", ") + ")");
    }
    return text;
}

std::string validatePipeline(const std::string& text) {
    if (text.find_first_not_of(" \t") == std::string::npos) {
        refuse("'pipeline' is empty: give a gst-launch description of a source");
    }
    const std::string error = parseError(text);
    if (!error.empty()) {
        refuse("'pipeline' does not parse: " + error);
    }
    return text;
}

/// The caps text after the source that asks for the settings.
std::string outputCaps(const Settings& settings) {
    const auto format = Common::gstFormatOf(settings.pixelFormat);
    std::string caps = std::string(format->mediaType) + ",format=" + std::string(format->format);
    if (settings.width > 0) {
        caps += ",width=" + Text::decimal(settings.width);
    }
    if (settings.height > 0) {
        caps += ",height=" + Text::decimal(settings.height);
    }
    if (settings.frameRate > 0) {
        gint numerator = 0;
        gint denominator = 1;
        gst_util_double_to_fraction(settings.frameRate, &numerator, &denominator);
        caps += ",framerate=" + Text::decimal(numerator) + "/" + Text::decimal(denominator);
    }
    return caps;
}

const char* kindName(SourceKind kind) {
    return kind == SourceKind::Test ? "the test pattern"
           : kind == SourceKind::Pipeline ? "a described pipeline"
                                          : "a device";
}

} // namespace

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
        const bool known = std::any_of(found.begin(), found.end(),
                                       [&](const auto& entry) { return entry.first == id; });
        if (id.empty() || id == kTestCamera || id == kPipelineCamera || known) {
            gst_object_unref(device);
        } else {
            found.emplace_back(id, device); // the list's reference passes to the caller
        }
    }
    g_list_free(devices);
    gst_object_unref(monitor);
    return found;
}

GstCamera::GstCamera(const std::string& id, SourceKind kind, SDK::PluginLogger& logger)
    : Camera(id), m_kind(kind), m_logger(logger) {
    setVersion(OSTREL_GSTCAM_VERSION);
    m_settings.pipeline = kind == SourceKind::Pipeline ? kDefaultPipeline : "";
    if (kind == SourceKind::Test) {
        m_settings.pipeline = kTestSource;
        m_settings.width = 640;
        m_settings.height = 480;
        m_settings.frameRate = 30;
    }
}

GstCamera::~GstCamera() {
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
    m_source.reset();
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info, cameraUniqueId() + " disconnected");
}

SourcePlan GstCamera::sourcePlan() const {
    SourcePlan plan;
    plan.description = m_settings.pipeline;
    plan.device = m_kind == SourceKind::Device ? m_device : nullptr;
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
    m_changed = false;
    m_source = std::make_unique<GstSource>(sourcePlan());
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + ": " + m_source->description());
}

std::unique_ptr<SDK::Image> GstCamera::acquireImage() {
    if (!m_source || m_changed) {
        start();
    }
    const QueuedSample next = m_source->next(std::chrono::duration<double>(m_settings.timeout));
    return imageOfSample(next.sample,
                         {cameraUniqueId(), increaseImageSequenceCounter(), next.drops});
}

std::vector<std::string> GstCamera::deviceCaps() const {
    std::vector<std::string> entries{"any"};
    GstCaps* caps = m_device != nullptr ? gst_device_get_caps(m_device) : nullptr;
    if (caps == nullptr) {
        return entries;
    }
    for (guint index = 0; index < gst_caps_get_size(caps); ++index) {
        gchar* text = gst_structure_to_string(gst_caps_get_structure(caps, index));
        if (text != nullptr &&
            std::find(entries.begin(), entries.end(), text) == entries.end()) {
            entries.emplace_back(text);
        }
        g_free(text);
    }
    gst_caps_unref(caps);
    return entries;
}

std::vector<SDK::CameraParameter> GstCamera::getConfig() {
    std::vector<SDK::CameraParameter> parameters;
    for (const ParameterInfo& info : parameterTable()) {
        if (info.deviceOnly && m_kind != SourceKind::Device) {
            continue;
        }
        const bool readOnly = info.pipelineOnly && m_kind != SourceKind::Pipeline;
        SDK::CameraParameter parameter = SDK::CameraParameter::CreateParameter(
            info.type, info.name, info.read(m_settings), info.description, readOnly);
        if (!info.min.empty()) {
            parameter.setMin(info.min);
            parameter.setMax(info.max);
        }
        if (info.type == SDK::ParameterType::Int) {
            parameter.setIncrement("1");
        }
        if (info.type == SDK::ParameterType::Enum) {
            parameter.setSymbolics(info.name == "caps" ? deviceCaps() : pixelFormats());
        }
        parameters.push_back(parameter);
    }
    return parameters;
}

std::string GstCamera::setOne(const std::string& name, const std::string& text) {
    const auto info = std::find_if(parameterTable().begin(), parameterTable().end(),
                                   [&](const ParameterInfo& entry) { return entry.name == name; });
    if (info == parameterTable().end() || (info->deviceOnly && m_kind != SourceKind::Device)) {
        refuse(name == "Version" ? "'Version' is read-only" : "unknown parameter " + quoted(name));
    }
    if (info->pipelineOnly && m_kind != SourceKind::Pipeline) {
        refuse(quoted(name) + " is read-only on this camera (" + kindName(m_kind) +
               "); the camera 'pipeline' takes one");
    }
    const std::string canonical =
        info->name == "pipeline"        ? validatePipeline(text)
        : info->name == "pixel_format" ? validateEnum(*info, text, pixelFormats())
        : info->name == "caps"         ? validateEnum(*info, text, deviceCaps())
                                       : validateNumber(*info, text);
    info->apply(m_settings, canonical);
    m_changed = m_changed || info->name != "timeout"; // a new timeout needs no new pipeline
    return canonical;
}

std::vector<SDK::CameraParameterStatus>
GstCamera::setConfig(const std::vector<SDK::CameraParameter>& parameters) {
    // The pipeline is rebuilt with the new settings at the next image (see setOne).
    return Common::applyInOrder(
        parameters,
        [this](const std::string& name, const std::string& text) { return setOne(name, text); },
        [](const std::string&, const std::string&) {}, m_logger, cameraUniqueId());
}

} // namespace Ostrel::GstCam
