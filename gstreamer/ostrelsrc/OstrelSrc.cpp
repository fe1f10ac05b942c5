#include "OstrelSrc.h"

#include "Buffers.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/GStreamer/Formats.h>
#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginHandle.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/Transport/Carrier.h>
#include <atomic>
#include <chrono>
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

using Ostrel::GStreamer::Src::PartShape;
using Ostrel::SDK::Camera;
using Ostrel::SDK::CameraParameter;
using Ostrel::SDK::Image;
namespace Transport = Ostrel::Transport;

/// The property values; read under the object lock, used from start() on.
struct Properties {
    std::string plugin;
    std::string camera;
    guint part = 0;
    std::string settings;
    bool isolated = false;
    std::string endpoint; ///< a stream to receive from instead of a camera, when not empty
    std::string policy = "lossless";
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
    /// Null when the element receives a stream.
    std::unique_ptr<Ostrel::Host::CameraSession> opened;
    /// The stream's receiver (property endpoint) and its context, which outlives it.
    std::unique_ptr<zmq::context_t> context;
    std::unique_ptr<Transport::Receiver> receiver;
    std::uint64_t badMessages = 0; // received messages that failed the check, skipped
    /// Set by unlock(): a waiting create() returns FLUSHING; cleared by unlock_stop().
    std::atomic<bool> flushing{false};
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
    PROP_ISOLATED,
    PROP_ENDPOINT,
    PROP_POLICY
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

/// Opens the receiver of the property endpoint (a stream instead of a camera); an element error
/// when plugin or camera is set too, the policy is unknown or the receiver cannot be made.
bool openStream(OstrelSrc* self, const Properties& properties, Session& session) {
    if (!properties.plugin.empty() || !properties.camera.empty()) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("ostrelsrc takes either endpoint or plugin and camera, not both"),
                          ("endpoint=\"%s\" plugin=\"%s\" camera=\"%s\"",
                           properties.endpoint.c_str(), properties.plugin.c_str(),
                           properties.camera.c_str()));
        return false;
    }
    Transport::ReceiverOptions options;
    options.endpoint = properties.endpoint;
    const std::optional<Transport::ConsumerPolicy> policy =
        Transport::consumerPolicyNamed(properties.policy);
    if (!policy) {
        GST_ELEMENT_ERROR(
            self, RESOURCE, SETTINGS,
            ("policy must be lossless or latest, not '%s'", properties.policy.c_str()), (nullptr));
        return false;
    }
    options.policy = *policy;
    try {
        session.context = std::make_unique<zmq::context_t>();
        session.receiver = Transport::openReceiver(*session.context, options);
    } catch (const std::exception& error) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                          ("cannot receive from %s: %s", properties.endpoint.c_str(), error.what()),
                          (nullptr));
        return false;
    }
    return true;
}

gboolean startSource(GstBaseSrc* base) {
    OstrelSrc* self = OSTREL_SRC(base);
    const Properties properties = propertiesOf(self);
    // On failure the session goes with its camera disconnected; the error above is the one
    // reported, not a disconnect that failed after it.
    auto session = std::make_unique<Session>();
    session->part = static_cast<std::int32_t>(properties.part);
    if (!properties.endpoint.empty()) {
        if (!openStream(self, properties, *session)) {
            return FALSE;
        }
    } else if (!openCamera(self, properties, *session) ||
               !configureCamera(self, properties, session->opened->camera())) {
        return FALSE;
    } else {
        session->frameRate = frameRateOf(session->opened->camera());
    }
    self->session = session.release();
    return TRUE;
}

gboolean stopSource(GstBaseSrc* base) {
    OstrelSrc* self = OSTREL_SRC(base);
    std::unique_ptr<Session> session(std::exchange(self->session, nullptr));
    if (!session || !session->opened) {
        return TRUE; // a receiver closes with the session; buffers in flight keep their messages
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
    const std::string& json = image->zmqPayload()->metadataJson;
    const std::uint8_t* bytes = image->buffer(part);
    const std::uint64_t size = image->bufferSize(part);
    const std::uint32_t sequence = image->sequence(part);
    auto* context = new WrappedImage{std::move(plugin), std::move(image)};
    return Ostrel::GStreamer::Src::wrapBytes(bytes, size, context, &releaseWrappedImage, sequence,
                                             json);
}

using Ostrel::GStreamer::Src::noSuchPart;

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

/// Adds the video meta that a part packed tighter than GStreamer assumes needs.
void addVideoMeta(const Session& session, const PartShape& shape, GstBuffer* buffer) {
    if (session.needsVideoMeta) {
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {static_cast<gint>(session.tightStride)};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, session.videoFormat,
                                       shape.width, shape.height, 1, offsets, strides);
    }
}

/// The next valid message of the stream; nothing once unlock() was called. A bad message is a
/// warning and is skipped.
/// \throws Transport::ReceiverClosed when the sender ended; what the receiver throws.
std::optional<Transport::ReceivedMessage> nextMessage(OstrelSrc* self, Session& session) {
    using namespace std::chrono_literals;
    while (!session.flushing) {
        std::optional<Transport::ReceivedMessage> message = session.receiver->receive(100ms);
        if (message && message->check.ok()) {
            return message;
        }
        if (message) {
            ++session.badMessages;
            GST_ELEMENT_WARNING(self, STREAM, DECODE,
                                ("bad message from %s skipped (%s so far): %s",
                                 session.receiver->endpoint().c_str(),
                                 Ostrel::Text::decimal(session.badMessages).c_str(),
                                 message->check.error.c_str()),
                                (nullptr));
        }
    }
    return std::nullopt;
}

/// create() for a received stream: a buffer over the next valid message's part, EOS once the
/// sender ended.
GstFlowReturn createReceivedBuffer(OstrelSrc* self, Session& session, GstBuffer** out) {
    std::optional<Transport::ReceivedMessage> message;
    PartShape shape;
    try {
        message = nextMessage(self, session);
        if (!message) {
            return GST_FLOW_FLUSHING;
        }
        shape = Ostrel::GStreamer::Src::shapeOf(*message, session.part);
    } catch (const Transport::ReceiverClosed& closed) {
        GST_INFO_OBJECT(self, "%s: %s", session.receiver->endpoint().c_str(), closed.what());
        return GST_FLOW_EOS;
    } catch (const std::exception& error) {
        GST_ELEMENT_ERROR(self, RESOURCE, READ,
                          ("%s: %s", session.receiver->endpoint().c_str(), error.what()),
                          (nullptr));
        return GST_FLOW_ERROR;
    }
    if (!(session.shape && *session.shape == shape) && !setCapsFor(self, session, shape)) {
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstBuffer* buffer = Ostrel::GStreamer::Src::wrapReceivedPart(*message, session.part);
    addVideoMeta(session, shape, buffer);
    *out = buffer;
    return GST_FLOW_OK;
}

GstFlowReturn createBuffer(GstPushSrc* pushSrc, GstBuffer** out) {
    OstrelSrc* self = OSTREL_SRC(pushSrc);
    Session& session = *self->session;
    if (session.receiver) {
        return createReceivedBuffer(self, session, out);
    }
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
    addVideoMeta(session, shape, buffer);
    *out = buffer;
    return GST_FLOW_OK;
}

/// unlock(): a create() waiting for a received message returns FLUSHING.
gboolean unlockSource(GstBaseSrc* base) {
    OstrelSrc* self = OSTREL_SRC(base);
    if (self->session != nullptr) {
        self->session->flushing = true;
    }
    return TRUE;
}

gboolean unlockStopSource(GstBaseSrc* base) {
    OstrelSrc* self = OSTREL_SRC(base);
    if (self->session != nullptr) {
        self->session->flushing = false;
    }
    return TRUE;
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
    case PROP_ENDPOINT:
        properties.endpoint = text ? text : "";
        break;
    case PROP_POLICY:
        properties.policy = text ? text : "";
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
    case PROP_ENDPOINT:
        g_value_set_string(value, properties.endpoint.c_str());
        break;
    case PROP_POLICY:
        g_value_set_string(value, properties.policy.c_str());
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
    g_object_class_install_property(
        objectClass, PROP_ENDPOINT,
        g_param_spec_string("endpoint", "Stream endpoint",
                            "Receive the images of a stream instead of opening a camera: a "
                            "ZeroMQ endpoint such as tcp://127.0.0.1:5555 (the sender binds it) "
                            "or shm://PATH, a sender on this machine listening on the UNIX "
                            "socket PATH, whose parts reach the buffers without a copy. The "
                            "properties plugin, camera, settings and isolated are then unused; "
                            "the sender ending its stream is the end of the stream (EOS). "
                            "Empty: a camera",
                            nullptr, kPropertyFlags));
    g_object_class_install_property(
        objectClass, PROP_POLICY,
        g_param_spec_string("policy", "Receiver policy",
                            "With endpoint: lossless (every image) or latest (the newest "
                            "image whenever a buffer is made; the skipped ones are counted "
                            "by the sender)",
                            "lossless", kPropertyFlags));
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
    baseClass->unlock = unlockSource;
    baseClass->unlock_stop = unlockStopSource;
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
