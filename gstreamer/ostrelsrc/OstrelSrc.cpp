#include "OstrelSrc.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/GStreamer/Formats.h>
#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginHandle.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <cstdint>
#include <exception>
#include <gst/base/gstpushsrc.h>
#include <gst/video/video.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(ostrel_src_debug);
#define GST_CAT_DEFAULT ostrel_src_debug

namespace {

using Ostrel::SDK::Camera;
using Ostrel::SDK::CameraParameter;
using Ostrel::SDK::Image;

/// The property values; read under the object lock, used from start() on.
struct Properties {
    std::string plugin;
    std::string camera;
    guint part = 0;
    std::string settings;
    bool isolated = false;
};

/// What the negotiated caps say about a part; a part that differs needs new caps.
struct PartShape {
    std::string pixelFormat;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PartShape& other) const {
        return pixelFormat == other.pixelFormat && width == other.width && height == other.height;
    }
};

/// What a buffer's memory keeps alive: the image whose part it wraps, and the plug-in (its
/// library in process, or its helper) that gives the part's bytes back (declared first, so it is
/// let go of last).
struct WrappedImage {
    std::shared_ptr<const void> plugin;
    std::unique_ptr<Image> image;
};

/// The element's running state, made in start() and dropped in stop().
struct Session {
    /// The reason the camera session told of a disconnect that failed while it closed;
    /// declared first, as the session tells it while it is destroyed.
    std::optional<std::string> disconnectFailure;
    /// The plug-in and its camera, connected and configured; torn down in order by stop().
    std::unique_ptr<Ostrel::Host::CameraSession> opened;
    std::int32_t part = 0;           // the "part" property when it started
    std::optional<double> frameRate; // the camera's "frame_rate", when it has one
    std::optional<PartShape> shape;  // of the caps set last
    std::uint64_t tightStride = 0;   // bytes per row of a part of that shape
    bool needsVideoMeta = false;     // its rows are not laid out as GStreamer assumes
    GstVideoFormat videoFormat = GST_VIDEO_FORMAT_UNKNOWN; // of raw caps, for the video meta
};

} // namespace

struct _OstrelSrc {
    GstPushSrc parent;
    Properties* properties;
    Session* session;
};

G_DEFINE_TYPE(OstrelSrc, ostrel_src, GST_TYPE_PUSH_SRC)

namespace {

enum PropertyId : guint {
    PROP_0,
    PROP_PLUGIN,
    PROP_CAMERA,
    PROP_PART,
    PROP_SETTINGS,
    PROP_ISOLATED
};

// --- caps ------------------------------------------------------------------------------------

/// Every caps form of the shared pixel-format table, with any size: the pad template.
GstCaps* templateCaps() {
    GstCaps* caps = gst_caps_new_empty();
    for (const std::string_view mediaType :
         {Ostrel::GStreamer::kGstRawVideo, Ostrel::GStreamer::kGstBayerVideo}) {
        GValue formats = G_VALUE_INIT;
        g_value_init(&formats, GST_TYPE_LIST);
        for (const Ostrel::GStreamer::GstFormat& row : Ostrel::GStreamer::gstFormats()) {
            if (row.mediaType == mediaType) {
                GValue format = G_VALUE_INIT;
                g_value_init(&format, G_TYPE_STRING);
                g_value_set_string(&format, std::string(row.format).c_str());
                gst_value_list_append_and_take_value(&formats, &format);
            }
        }
        GstStructure* structure =
            gst_structure_new(std::string(mediaType).c_str(), "width", GST_TYPE_INT_RANGE, 1,
                              G_MAXINT, "height", GST_TYPE_INT_RANGE, 1, G_MAXINT, "framerate",
                              GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
        gst_structure_take_value(structure, "format", &formats);
        gst_caps_append_structure(caps, structure);
    }
    return caps;
}

/// The caps of a part of \p shape (its format has a caps form), at \p frameRate if known.
GstCaps* capsOf(const Ostrel::GStreamer::GstFormat& form, const PartShape& shape,
                std::optional<double> frameRate) {
    gint numerator = 0;
    gint denominator = 1;
    if (frameRate && *frameRate > 0) {
        gst_util_double_to_fraction(*frameRate, &numerator, &denominator);
    }
    return gst_caps_new_simple(std::string(form.mediaType).c_str(), "format", G_TYPE_STRING,
                               std::string(form.format).c_str(), "width", G_TYPE_INT, shape.width,
                               "height", G_TYPE_INT, shape.height, "framerate", GST_TYPE_FRACTION,
                               numerator, denominator, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1,
                               1, nullptr);
}

/// The names of the formats that have a caps form, for error messages.
std::string formsList() {
    std::vector<std::string> names;
    for (const Ostrel::GStreamer::GstFormat& row : Ostrel::GStreamer::gstFormats()) {
        names.emplace_back(row.pixelFormat);
    }
    return Ostrel::Text::joined(names, ", ");
}

// --- settings --------------------------------------------------------------------------------

/// The name=value entries of the comma-separated \p text, in order; an empty entry is skipped.
/// \returns nothing, with \p bad set to the entry, when an entry has no "=" or an empty name.
std::optional<std::vector<CameraParameter>> parseSettings(const std::string& text,
                                                          std::string& bad) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string::size_type begin = 0;
    while (begin <= text.size()) {
        std::string::size_type end = text.find(',', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string entry = text.substr(begin, end - begin);
        begin = end + 1;
        if (entry.empty()) {
            continue;
        }
        const std::string::size_type equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            bad = entry;
            return std::nullopt;
        }
        pairs.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return Ostrel::Host::settingsOf(pairs);
}

/// The camera's "frame_rate" parameter as a number, when it has one that reads as a number.
std::optional<double> frameRateOf(Camera& camera) {
    try {
        for (const CameraParameter& parameter : camera.safeGetConfig()) {
            if (parameter.name() == "frame_rate") {
                return Ostrel::Text::wholeNumber<double>(parameter.value());
            }
        }
    } catch (const std::exception&) {
        // Only the caps' frame rate depends on it: without it they say "variable" (0/1).
    }
    return std::nullopt;
}

// --- the camera's log ------------------------------------------------------------------------

/// Forwards a plug-in's log line to this element's debug category (GST_DEBUG=ostrelsrc:5).
void forwardPluginLog(Ostrel::SDK::PluginLogLevel level, const std::string& message,
                      const std::string& file, std::int32_t line) {
    GstDebugLevel gstLevel = GST_LEVEL_INFO;
    if (level == Ostrel::SDK::PluginLogLevel::Warning) {
        gstLevel = GST_LEVEL_WARNING;
    } else if (level == Ostrel::SDK::PluginLogLevel::Error) {
        gstLevel = GST_LEVEL_ERROR;
    }
    GST_CAT_LEVEL_LOG(ostrel_src_debug, gstLevel, nullptr, "%s (%s:%d)", message.c_str(),
                      file.c_str(), static_cast<int>(line));
}

// --- start and stop --------------------------------------------------------------------------

Properties propertiesOf(OstrelSrc* self) {
    GST_OBJECT_LOCK(self);
    Properties properties = *self->properties;
    GST_OBJECT_UNLOCK(self);
    return properties;
}

/// Applies the settings; each refusal is an element error naming the parameter and the reason.
/// \throws what Camera::safeSetConfig throws.
bool applySettings(OstrelSrc* self, Camera& camera, const Properties& properties) {
    std::string bad;
    const auto parameters = parseSettings(properties.settings, bad);
    if (!parameters) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("settings: '%s' is not of the form name=value", bad.c_str()),
                          ("settings=\"%s\"", properties.settings.c_str()));
        return false;
    }
    const Ostrel::Host::SettingsAnswer answer = Ostrel::Host::applySettings(camera, *parameters);
    for (const Ostrel::Host::SettingRefusal& refusal : answer.refusals) {
        // A status beyond the settings given names none of them; the count below reports it.
        if (refusal.index < parameters->size()) {
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                              ("camera %s refused the setting %s: %s", properties.camera.c_str(),
                               (*parameters)[refusal.index].name().c_str(),
                               refusal.message.c_str()),
                              ("settings=\"%s\"", properties.settings.c_str()));
        }
    }
    if (!answer.complete()) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("camera %s answered %zu statuses for %zu settings",
                           properties.camera.c_str(), answer.statuses.size(), parameters->size()),
                          (nullptr));
    }
    return answer.accepted();
}

/// Loads the plug-in, creates the camera and connects it (a camera session); an element error
/// when the plug-in or the camera is not there or the camera does not connect.
bool openCamera(OstrelSrc* self, const Properties& properties, Session& session) {
    if (properties.plugin.empty() || properties.camera.empty()) {
        GST_ELEMENT_ERROR(
            self, RESOURCE, NOT_FOUND, ("ostrelsrc needs the properties plugin and camera"),
            ("plugin=\"%s\" camera=\"%s\"", properties.plugin.c_str(), properties.camera.c_str()));
        return false;
    }
    // The search path of the ostrel tool (Host::defaultLoader): OSTREL_PLUGIN_PATH, then the
    // SDK's plug-in folders. Isolated, the plug-in's crash or hang ends its helper; the camera's
    // calls then throw, and each such failure becomes an element error like any other.
    Ostrel::Host::PluginOpenOptions options;
    options.isolated = properties.isolated;
    options.log = &forwardPluginLog;
    options.logName = "ostrelsrc";
    Ostrel::Host::SessionOptions sessionOptions;
    sessionOptions.onDisconnectFailure = [&session](const std::string& reason) {
        session.disconnectFailure = reason;
    };
    try {
        std::shared_ptr<Ostrel::Host::PluginHandle> plugin =
            Ostrel::Host::PluginHandle::open(properties.plugin, options);
        // The settings follow on their own (configureCamera), so that their errors are told
        // apart from the connection's.
        session.opened = std::make_unique<Ostrel::Host::CameraSession>(
            std::move(plugin), properties.camera, std::vector<CameraParameter>(),
            std::move(sessionOptions));
    } catch (const Ostrel::Host::PluginError& error) {
        GST_ELEMENT_ERROR(
            self, RESOURCE, NOT_FOUND, ("%s", error.what()),
            ("plugin=\"%s\" camera=\"%s\"", properties.plugin.c_str(), properties.camera.c_str()));
        return false;
    } catch (const std::exception& error) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                          ("camera %s cannot connect: %s", properties.camera.c_str(), error.what()),
                          (nullptr));
        return false;
    }
    return true;
}

/// Applies the settings to the connected camera; an element error for each failure.
bool configureCamera(OstrelSrc* self, const Properties& properties, Camera& camera) {
    try {
        return applySettings(self, camera, properties);
    } catch (const std::exception& error) {
        GST_ELEMENT_ERROR(
            self, RESOURCE, SETTINGS,
            ("camera %s cannot be configured: %s", properties.camera.c_str(), error.what()),
            (nullptr));
        return false;
    }
}

gboolean startSource(GstBaseSrc* base) {
    OstrelSrc* self = OSTREL_SRC(base);
    const Properties properties = propertiesOf(self);
    // On failure the session goes with its camera disconnected; the error above is the one
    // reported, not a disconnect that failed after it.
    auto session = std::make_unique<Session>();
    if (!openCamera(self, properties, *session) ||
        !configureCamera(self, properties, session->opened->camera())) {
        return FALSE;
    }
    session->frameRate = frameRateOf(session->opened->camera());
    session->part = static_cast<std::int32_t>(properties.part);
    self->session = session.release();
    return TRUE;
}

gboolean stopSource(GstBaseSrc* base) {
    OstrelSrc* self = OSTREL_SRC(base);
    std::unique_ptr<Session> session(std::exchange(self->session, nullptr));
    if (!session) {
        return TRUE;
    }
    // Disconnects, destroys the camera, lets go of the plug-in; buffers still in flight keep
    // the plug-in loaded (WrappedImage).
    const std::string cameraId = session->opened->camera().cameraUniqueId();
    session->opened->close();
    if (session->disconnectFailure) {
        GST_ELEMENT_WARNING(self, RESOURCE, CLOSE,
                            ("camera %s did not disconnect cleanly: %s", cameraId.c_str(),
                             session->disconnectFailure->c_str()),
                            (nullptr));
    }
    return TRUE;
}

// --- negotiation -----------------------------------------------------------------------------

/// The caps are set by create() from each image, whose part alone says its format and size.
gboolean negotiateLater(GstBaseSrc*) {
    return TRUE;
}

GstCaps* currentOrTemplateCaps(GstBaseSrc* base, GstCaps* filter) {
    GstCaps* caps = gst_pad_get_current_caps(GST_BASE_SRC_PAD(base));
    if (caps == nullptr) {
        caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
    }
    if (filter != nullptr) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

/// Sets caps for parts of \p shape; an element error when the format has no caps form or
/// downstream refuses them.
bool setCapsFor(OstrelSrc* self, Session& session, const PartShape& shape) {
    const auto form = Ostrel::GStreamer::gstFormatOf(shape.pixelFormat);
    if (!form) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("pixel format %s has no GStreamer caps form", shape.pixelFormat.c_str()),
                          ("formats with one: %s; choose one with the property settings, for "
                           "example settings=\"pixel_format=Mono8\"",
                           formsList().c_str()));
        return false;
    }
    GstCaps* caps = capsOf(*form, shape, session.frameRate);
    GstPad* pad = GST_BASE_SRC_PAD(self);
    const bool accepted = gst_pad_peer_query_accept_caps(pad, caps) &&
                          gst_base_src_set_caps(GST_BASE_SRC(self), caps);
    if (!accepted) {
        gchar* text = gst_caps_to_string(caps);
        GST_ELEMENT_ERROR(
            self, CORE, NEGOTIATION,
            ("downstream refuses %s (pixel format %s)", text, shape.pixelFormat.c_str()),
            (nullptr));
        g_free(text);
        gst_caps_unref(caps);
        return false;
    }
    // GStreamer assumes rows padded to 4 bytes; a part packed tighter says so in a video meta.
    const auto info = Ostrel::SDK::pixelFormatInfo(shape.pixelFormat);
    session.tightStride = static_cast<std::uint64_t>(shape.width) * info->bitsPerPixel / 8;
    GstVideoInfo video;
    session.needsVideoMeta =
        form->mediaType == Ostrel::GStreamer::kGstRawVideo &&
        gst_video_info_from_caps(&video, caps) &&
        static_cast<std::uint64_t>(GST_VIDEO_INFO_PLANE_STRIDE(&video, 0)) != session.tightStride;
    session.videoFormat =
        session.needsVideoMeta ? GST_VIDEO_INFO_FORMAT(&video) : GST_VIDEO_FORMAT_UNKNOWN;
    gst_caps_unref(caps);
    session.shape = shape;
    return true;
}

// --- buffers ---------------------------------------------------------------------------------

void releaseWrappedImage(gpointer context) {
    delete static_cast<WrappedImage*>(context);
}

/// A buffer that wraps part \p part of \p image without a copy and owns the image from now on.
GstBuffer* wrapPart(std::shared_ptr<const void> plugin, std::unique_ptr<Image> image,
                    std::int32_t part) {
    // The image keeps its payload, so the text stays valid once the image is the context's.
    const std::string& json = image->zmqPayload()->metadataJson;
    auto* bytes = const_cast<std::uint8_t*>(image->buffer(part));
    const auto size = static_cast<gsize>(image->bufferSize(part));
    const std::uint32_t sequence = image->sequence(part);
    auto* context = new WrappedImage{std::move(plugin), std::move(image)};
    GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes, size, 0, size,
                                                    context, &releaseWrappedImage);
    GST_BUFFER_OFFSET(buffer) = sequence;
    GST_BUFFER_OFFSET_END(buffer) = static_cast<guint64>(sequence) + 1;
    GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, kOstrelImageMeta);
    gst_structure_set(gst_custom_meta_get_structure(meta), kOstrelImageMetaJson, G_TYPE_STRING,
                      json.c_str(), nullptr);
    return buffer;
}

/// "no image part <part> (...; its images have <parts> parts)".
std::string noSuchPart(std::int32_t part, std::int32_t parts) {
    return "no image part " + Ostrel::Text::decimal(part) +
           " (property part counts from 0; its images have " + Ostrel::Text::decimal(parts) +
           (parts == 1 ? " part)" : " parts)");
}

/// The shape of part \p part of \p image.
/// \throws std::out_of_range naming the part and the number of parts when it has no such part.
PartShape shapeOf(const Image& image, std::int32_t part) {
    const std::int32_t parts = image.count();
    if (part >= parts) {
        throw std::out_of_range(noSuchPart(part, parts));
    }
    return PartShape{image.pixelFormat(part), image.width(part), image.height(part)};
}

/// What the element's error says of \p failure after "camera <id>: ": the plug-in's own message,
/// or what the camera's image lacked.
std::string acquireFailure(const std::exception& failure, std::int32_t part) {
    const auto* error = dynamic_cast<const Ostrel::Host::AcquireError*>(&failure);
    if (error == nullptr) {
        return failure.what();
    }
    switch (error->fault()) {
    case Ostrel::Host::AcquireError::Fault::NoImage:
        return "the camera returned no image";
    case Ostrel::Host::AcquireError::Fault::NoParts:
        return noSuchPart(part, 0);
    case Ostrel::Host::AcquireError::Fault::Threw:
        break;
    }
    return error->pluginMessage();
}

GstFlowReturn createBuffer(GstPushSrc* pushSrc, GstBuffer** out) {
    OstrelSrc* self = OSTREL_SRC(pushSrc);
    Session& session = *self->session;
    const std::int32_t part = session.part;
    std::unique_ptr<Image> image;
    PartShape shape;
    try {
        image = session.opened->acquire();
        shape = shapeOf(*image, part);
    } catch (const Ostrel::Host::EndOfStream& end) {
        // A finite camera (a recording, a file) has no more images: the stream ends as any
        // finite source's does, not with an error.
        GST_INFO_OBJECT(self, "camera %s: %s", session.opened->camera().cameraUniqueId().c_str(),
                        end.pluginMessage().c_str());
        return GST_FLOW_EOS;
    } catch (const std::exception& error) {
        // The plug-in's own message after the camera id, not the session's wording of it.
        GST_ELEMENT_ERROR(self, RESOURCE, READ,
                          ("camera %s: %s", session.opened->camera().cameraUniqueId().c_str(),
                           acquireFailure(error, part).c_str()),
                          (nullptr));
        return GST_FLOW_ERROR;
    }
    if (!(session.shape && *session.shape == shape) && !setCapsFor(self, session, shape)) {
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstBuffer* buffer = nullptr;
    try {
        buffer = wrapPart(session.opened->plugin()->keeper(), std::move(image), part);
    } catch (const std::exception& error) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("image metadata: %s", error.what()), (nullptr));
        return GST_FLOW_ERROR;
    }
    if (session.needsVideoMeta) {
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(session.tightStride)};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, session.videoFormat,
                                       shape.width, shape.height, 1, offsets, strides);
    }
    *out = buffer;
    return GST_FLOW_OK;
}

// --- properties ------------------------------------------------------------------------------

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    OstrelSrc* self = OSTREL_SRC(object);
    GST_OBJECT_LOCK(self);
    Properties& properties = *self->properties;
    const gchar* text = G_VALUE_HOLDS_STRING(value) ? g_value_get_string(value) : nullptr;
    switch (id) {
    case PROP_PLUGIN:
        properties.plugin = text ? text : "";
        break;
    case PROP_CAMERA:
        properties.camera = text ? text : "";
        break;
    case PROP_PART:
        properties.part = g_value_get_uint(value);
        break;
    case PROP_SETTINGS:
        properties.settings = text ? text : "";
        break;
    case PROP_ISOLATED:
        properties.isolated = g_value_get_boolean(value) != FALSE;
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    OstrelSrc* self = OSTREL_SRC(object);
    GST_OBJECT_LOCK(self);
    const Properties& properties = *self->properties;
    switch (id) {
    case PROP_PLUGIN:
        g_value_set_string(value, properties.plugin.c_str());
        break;
    case PROP_CAMERA:
        g_value_set_string(value, properties.camera.c_str());
        break;
    case PROP_PART:
        g_value_set_uint(value, properties.part);
        break;
    case PROP_SETTINGS:
        g_value_set_string(value, properties.settings.c_str());
        break;
    case PROP_ISOLATED:
        g_value_set_boolean(value, properties.isolated ? TRUE : FALSE);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

constexpr auto kPropertyFlags =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);

void installProperties(GObjectClass* objectClass) {
    g_object_class_install_property(
        objectClass, PROP_PLUGIN,
        g_param_spec_string("plugin", "Plug-in",
                            "Camera plug-in: a name (simcam stands for libostrel-simcam.so, found "
                            "in OSTREL_PLUGIN_PATH, then the SDK's plug-in folder, as the ostrel "
                            "tool finds it) or the path of a plug-in file",
                            nullptr, kPropertyFlags));
    g_object_class_install_property(
        objectClass, PROP_CAMERA,
        g_param_spec_string("camera", "Camera",
                            "Camera id, one of those the plug-in lists (ostrel info <plugin>)",
                            nullptr, kPropertyFlags));
    g_object_class_install_property(
        objectClass, PROP_PART,
        g_param_spec_uint("part", "Image part",
                          "Index of the image part this source outputs (0 is the first)", 0,
                          G_MAXINT32, 0, kPropertyFlags));
    g_object_class_install_property(
        objectClass, PROP_SETTINGS,
        g_param_spec_string("settings", "Camera settings",
                            "Comma-separated name=value camera settings applied after connecting, "
                            "in order, for example \"width=800,pixel_format=Mono16\"; each "
                            "refusal is an element error naming the parameter and the reason",
                            nullptr, kPropertyFlags));
    g_object_class_install_property(
        objectClass, PROP_ISOLATED,
        g_param_spec_boolean("isolated", "Plug-in in its own process",
                             "Run the plug-in in its helper process ostrel-plugin-host, so that "
                             "a plug-in that crashes or hangs ends the stream with an element "
                             "error instead of taking this process down; the image parts still "
                             "reach the buffers without a copy (shared memory). Off: the "
                             "plug-in is loaded into this process",
                             FALSE, kPropertyFlags));
}

void finalize(GObject* object) {
    OstrelSrc* self = OSTREL_SRC(object);
    delete self->session;
    delete self->properties;
    G_OBJECT_CLASS(ostrel_src_parent_class)->finalize(object);
}

} // namespace

static void ostrel_src_class_init(OstrelSrcClass* klass) {
    GST_DEBUG_CATEGORY_INIT(ostrel_src_debug, "ostrelsrc", 0, "Ostrel camera source");
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->get_property = getProperty;
    objectClass->finalize = finalize;
    installProperties(objectClass);

    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(
        elementClass, "Ostrel camera source", "Source/Video",
        "Outputs one image part of an Ostrel camera, without copying its bytes; the image "
        "metadata JSON travels with each buffer as the custom meta OstrelImageMeta",
        "Ostrel SDK");
    GstCaps* caps = templateCaps();
    gst_element_class_add_pad_template(
        elementClass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    gst_caps_unref(caps);

    GstBaseSrcClass* baseClass = GST_BASE_SRC_CLASS(klass);
    baseClass->start = startSource;
    baseClass->stop = stopSource;
    baseClass->negotiate = negotiateLater;
    baseClass->get_caps = currentOrTemplateCaps;
    GST_PUSH_SRC_CLASS(klass)->create = createBuffer;
}

static void ostrel_src_init(OstrelSrc* self) {
    self->properties = new Properties();
    self->session = nullptr;
    GstBaseSrc* base = GST_BASE_SRC(self);
    gst_base_src_set_live(base, TRUE);
    gst_base_src_set_format(base, GST_FORMAT_TIME);
    // Each buffer's time stamp is the pipeline clock's running time when the image arrived.
    gst_base_src_set_do_timestamp(base, TRUE);
}

void ostrelRegisterImageMeta() {
    // No tags: elements that copy untagged metas (videoconvert, ...) pass it on.
    static const gchar* tags[] = {nullptr};
    gst_meta_register_custom(kOstrelImageMeta, tags, nullptr, nullptr, nullptr);
}
