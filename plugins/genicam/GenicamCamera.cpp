/*
 * Drives one Aravis camera behind the SDK's Camera interface. Connecting opens the device and its
 * node map; the stream starts only when the first image is asked for. A frame then travels from
 * the stream pool through a completeness check into an SDK image that borrows the stream buffer
 * instead of copying it. A non-null m_pool means a stream is running, so a setting that needs
 * other buffers just stops the stream and the next acquisition builds a new one. The m_controlLost
 * flag is shared with a signal handler and decides whether teardown talks to the device or moves
 * to the background.
 */
#include "GenicamCamera.h"

#include "FeatureRules.h"
#include "GlibError.h"
#include "Liveness.h"
#include "Teardown.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/PluginKit/ApplyInOrder.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>

namespace Ostrel::Genicam {

namespace {

using Clock = std::chrono::steady_clock;

// These two names are settings of this class, not device features: setOne compares against them
// before it turns to the node map, so they also work while disconnected.
constexpr const char* kBufferCount = "StreamBufferCount";
constexpr const char* kTimeout = "AcquisitionTimeout";
constexpr IntegerLimits kBufferCountLimits{2, 256, 1};
constexpr FloatLimits kTimeoutLimits{0.01, 3600.0, 0.0};

using Text::quoted;

/// A count as metadata: a 32-bit number while it fits, a double (exact to 2^53) beyond.
SDK::ObjectValue countValue(std::uint64_t count) {
    // 4294967295 still goes out as a 32-bit number; 4294967296 becomes the double 4294967296.0.
    if (count <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(count);
    }
    return static_cast<double>(count);
}

// Words for the log line about a dropped frame. The result is never null, and the default branch
// covers status values not listed here.
const char* statusText(ArvBufferStatus status) {
    switch (status) {
    case ARV_BUFFER_STATUS_SUCCESS:
        return "complete";
    case ARV_BUFFER_STATUS_CLEARED:
        return "cleared";
    case ARV_BUFFER_STATUS_TIMEOUT:
        return "timed out before all packets arrived";
    case ARV_BUFFER_STATUS_MISSING_PACKETS:
        return "missing packets";
    case ARV_BUFFER_STATUS_WRONG_PACKET_ID:
        return "wrong packet id";
    case ARV_BUFFER_STATUS_SIZE_MISMATCH:
        return "larger than the buffer";
    case ARV_BUFFER_STATUS_FILLING:
        return "still filling";
    case ARV_BUFFER_STATUS_ABORTED:
        return "aborted";
    default:
        return "unknown status";
    }
}

/// The parts of a complete buffer, or empty when it holds none that could become an image part.
std::vector<StreamPool::Part> partsOf(ArvBuffer* buffer) {
    // The parts hold bare pointers into the buffer, so they are usable only while the buffer is
    // neither requeued nor released.
    std::vector<StreamPool::Part> parts;
    const ArvBufferPayloadType type = arv_buffer_get_payload_type(buffer);
    if (type != ARV_BUFFER_PAYLOAD_TYPE_IMAGE && type != ARV_BUFFER_PAYLOAD_TYPE_MULTIPART &&
        type != ARV_BUFFER_PAYLOAD_TYPE_EXTENDED_CHUNK_DATA) {
        return parts;
    }
    const guint count = arv_buffer_get_n_parts(buffer);
    for (guint index = 0; index < count; ++index) {
        std::size_t size = 0;
        const void* data = arv_buffer_get_part_data(buffer, index, &size);
        if (data == nullptr || size == 0) {
            // One empty part rejects the whole buffer, so a multipart frame is never delivered
            // with a part missing.
            return {};
        }
        parts.push_back({data, size});
    }
    return parts;
}

// Aravis may emit this signal on a thread of its own, so the handler does no more than set an
// atomic flag. The flag is a member of the camera object; close() disconnects the handler before
// that object goes away.
void onControlLost(ArvDevice*, gpointer flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
}

// Aravis getters may return null, from which a std::string must not be built; null becomes an
// empty text.
std::string ownerText(const char* text) {
    return text != nullptr ? text : "";
}

} // namespace

GenicamCamera::GenicamCamera(const std::string& id, SDK::PluginLogger& logger)
    : Camera(id), m_logger(logger) {
    setVersion(OSTREL_PLUGIN_VERSION);
}

GenicamCamera::~GenicamCamera() {
    // Does nothing after disconnectCamera(), because close() returns at once when m_camera is
    // null.
    close();
}

SDK::CameraStatus GenicamCamera::getStatus() {
    // A lost device counts as offline even while the base class still reports a connection. The
    // flag stays set until the next connectCamera().
    const bool online = isConnected() && !m_controlLost.load();
    return SDK::CameraStatus(online ? SDK::CameraStatus::Status::Online
                                    : SDK::CameraStatus::Status::Offline);
}

void GenicamCamera::connectCamera() {
    Error error;
    ArvCamera* camera = arv_camera_new(cameraUniqueId().c_str(), error.out());
    if (camera == nullptr) {
        throw SDK::CameraException("genicam: cannot open camera " + quoted(cameraUniqueId()) +
                                   ": " + error.message());
    }
    m_camera = camera;
    ArvDevice* device = arv_camera_get_device(m_camera);
    m_nodes = std::make_unique<NodeMap>(device);
    // Cleared before the handler is connected: clearing it afterwards could wipe out a loss
    // reported in between.
    m_controlLost = false;
    m_controlLostHandler =
        g_signal_connect(device, "control-lost", G_CALLBACK(onControlLost), &m_controlLost);
    m_incompleteFrames = 0;
    Error infoError;
    OSTREL_SDK_LOG(
        m_logger, SDK::PluginLogLevel::Info,
        cameraUniqueId() +
            " connected: " + ownerText(arv_camera_get_vendor_name(m_camera, infoError.out())) +
            " " + ownerText(arv_camera_get_model_name(m_camera, infoError.out())) + ", serial " +
            ownerText(arv_camera_get_device_serial_number(m_camera, infoError.out())));
}

void GenicamCamera::disconnectCamera() {
    close();
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info, cameraUniqueId() + " disconnected");
}

// Order matters here: the stream is stopped through m_camera, and the signal handler and node map
// depend on its device, so the camera reference is released last. Calling it again is harmless.
void GenicamCamera::close() {
    if (m_camera == nullptr) {
        return;
    }
    ArvDevice* device = arv_camera_get_device(m_camera);
    // Asks the device once before any teardown command, unless it is already known to be lost.
    // Without this, a silently vanished device would make stopping and releasing block the caller.
    if (!m_controlLost.load() && !deviceAnswers(device)) {
        m_controlLost = true;
    }
    stopStream();
    if (m_controlLostHandler != 0) {
        // Must precede the release below: in the background case the device can outlive this
        // object, and the handler would then write to a destroyed flag.
        g_signal_handler_disconnect(device, m_controlLostHandler);
        m_controlLostHandler = 0;
    }
    m_nodes.reset();
    // The background task captures the camera pointer by value and not this object, so it may run
    // after the GenicamCamera is destroyed.
    if (m_controlLost.load()) {
        // Releasing control of a device that is gone waits out Aravis's retries.
        Teardown::instance().run([camera = m_camera] { g_object_unref(camera); });
    } else {
        g_object_unref(m_camera);
    }
    m_camera = nullptr;
}

// Leaves m_pool set only when acquisition really runs. On each failure path the stream is given up
// and an exception thrown, so the next acquireImage() tries again from the start.
void GenicamCamera::startStream() {
    Error error;
    const guint payload = arv_camera_get_payload(m_camera, error.out());
    // When the payload query fails, the stream is not opened and the error of that query ends up
    // in the exception.
    ArvStream* stream =
        error ? nullptr : arv_camera_create_stream(m_camera, nullptr, nullptr, error.out());
    if (stream == nullptr) {
        throw SDK::CameraException("genicam: cannot open the stream of " +
                                   quoted(cameraUniqueId()) + ": " + error.message());
    }
    try {
        m_pool =
            StreamPool::create(stream, static_cast<std::size_t>(m_settings.bufferCount), payload);
    } catch (const std::bad_alloc&) {
        // No pool took over the stream, so the reference from arv_camera_create_stream is dropped
        // here.
        g_object_unref(stream);
        throw SDK::CameraException("genicam: cannot allocate " +
                                   Text::decimal(m_settings.bufferCount) + " stream buffers of " +
                                   Text::decimal(payload) + " bytes for " +
                                   quoted(cameraUniqueId()));
    }
    g_object_unref(stream); // the pool holds it now
    // Read once per stream start; every image of this stream carries the same PTP status.
    m_ptpStatus = m_nodes->ptpStatus();
    Error modeError; // a device without the feature acquires continuously anyway
    arv_camera_set_acquisition_mode(m_camera, ARV_ACQUISITION_MODE_CONTINUOUS, modeError.out());
    arv_camera_start_acquisition(m_camera, error.out());
    // Reflects the start command alone, since a refused acquisition mode went into modeError.
    if (error) {
        m_pool->close();
        m_pool.reset();
        throw SDK::CameraException("genicam: cannot start acquisition on " +
                                   quoted(cameraUniqueId()) + ": " + error.message());
    }
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + ": acquiring into " + Text::decimal(m_settings.bufferCount) +
                       " stream buffers of " + Text::decimal(payload) + " bytes");
}

void GenicamCamera::stopStream() {
    if (!m_pool) {
        return;
    }
    // The task holds its own copy of m_pool, which keeps the pool alive after the reset at the
    // end.
    if (m_controlLost.load()) {
        // A device that is gone cannot be told to stop, and releasing its stream channel waits
        // out Aravis's retries: the stream is dropped in the background.
        Teardown::instance().run([pool = m_pool] { pool->close(); });
    } else {
        Error error;
        arv_camera_stop_acquisition(m_camera, error.out());
        m_pool->close();
    }
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + ": acquisition stopped after " +
                       Text::decimal(m_pool->lendCount()) + " frames handed over from " +
                       Text::decimal(m_pool->bufferCount()) + " stream buffers without a copy; " +
                       Text::decimal(m_pool->lentCount()) +
                       " still held by images, freed when they are released");
    // Comes last because the log message above still reads the counters from the pool.
    m_pool.reset();
}

// Also reached before the time is up when control is lost; the flag selects which of the two
// messages the caller gets.
[[noreturn]] void GenicamCamera::throwTimeout() const {
    const std::string seconds = floatText(m_settings.timeoutSeconds);
    if (m_controlLost.load()) {
        throw SDK::CameraException("genicam: camera " + quoted(cameraUniqueId()) +
                                   " was lost (it stopped answering); no frame within " + seconds +
                                   " s");
    }
    throw SDK::CameraException("genicam: no frame from " + quoted(cameraUniqueId()) + " within " +
                               seconds + " s (" + kTimeout +
                               "); is it sending (trigger mode, frame rate, network)?");
}

std::unique_ptr<SDK::Image> GenicamCamera::acquireImage() {
    if (!m_pool) {
        startStream();
    }
    // Computed after the stream has started, so setup does not use up the waiting time. The
    // deadline is fixed for the whole call: dropped frames do not extend it.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(m_settings.timeoutSeconds));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0 || m_controlLost.load()) {
            throwTimeout();
        }
        // The remaining time is above zero here, so the cast to unsigned cannot wrap into a huge
        // wait.
        ArvBuffer* buffer = m_pool->pop(static_cast<std::uint64_t>(left.count()));
        if (buffer == nullptr) {
            // A device that is gone would make every command of the teardown wait for Aravis's
            // retries; one quick question tells whether it is still there.
            if (!deviceAnswers(arv_camera_get_device(m_camera))) {
                // Besides changing the message, this makes a later close() or stopStream() skip
                // commands to the device.
                m_controlLost = true;
            }
            throwTimeout();
        }
        const ArvBufferStatus status = arv_buffer_get_status(buffer);
        if (status == ARV_BUFFER_STATUS_SUCCESS && !partsOf(buffer).empty()) {
            return toImage(buffer);
        }
        // Not passed off as good: reported, counted, and its buffer goes back to the stream.
        ++m_incompleteFrames;
        OSTREL_SDK_LOG(
            m_logger, SDK::PluginLogLevel::Warning,
            cameraUniqueId() + ": frame " + Text::decimal(arv_buffer_get_frame_id(buffer)) +
                " dropped (" +
                (status == ARV_BUFFER_STATUS_SUCCESS ? "no image data" : statusText(status)) +
                "); " + Text::decimal(m_incompleteFrames) + " incomplete so far");
        // Only after the log line has read the frame id: once requeued, the buffer may be filled
        // again.
        m_pool->requeue(buffer);
    }
}

std::string GenicamCamera::formatName(std::int64_t code) const {
    std::string name = m_nodes->pixelFormatName(code);
    if (name.empty()) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        name = "0x";
        // Eight hex digits from the low 32 bits, highest first: code 255 gives "0x000000FF".
        for (int shift = 28; shift >= 0; shift -= 4) {
            name += kDigits[(static_cast<std::uint64_t>(code) >> shift) & 0xF];
        }
    }
    return name;
}

std::unique_ptr<SDK::Image> GenicamCamera::toImage(ArvBuffer* buffer) {
    const std::vector<StreamPool::Part> parts = partsOf(buffer);
    // Everything read from the buffer before it is lent: a refused part gives it back at once.
    struct PartInfo {
        std::string label;
        std::string format;
        std::int32_t width;
        std::int32_t height;
        std::uint32_t component;
    };
    std::vector<PartInfo> infos;
    for (guint index = 0; index < parts.size(); ++index) {
        infos.push_back(
            {parts.size() == 1 ? std::string("image") : "part" + Text::decimal(index),
             formatName(static_cast<std::int64_t>(arv_buffer_get_part_pixel_format(buffer, index))),
             arv_buffer_get_part_width(buffer, index), arv_buffer_get_part_height(buffer, index),
             arv_buffer_get_part_component_id(buffer, index)});
    }
    const std::uint64_t frameId = arv_buffer_get_frame_id(buffer);
    const std::string timestamp = Text::decimal(arv_buffer_get_timestamp(buffer));
    // Counted up once per image, so all parts of a multipart frame share one sequence number.
    const std::uint32_t sequence = increaseImageSequenceCounter();

    std::vector<std::unique_ptr<SDK::ImageData>> data = m_pool->lend(buffer, parts);
    auto image = std::make_unique<SDK::Image>();
    for (std::size_t index = 0; index < data.size(); ++index) {
        // Relies on lend() returning the parts in the order in which they were passed, the same
        // order as infos.
        const PartInfo& info = infos[index];
        SDK::ImageDetail detail(
            SDK::CameraInformation(cameraUniqueId(), info.label),
            SDK::ImageInformation(sequence, info.width, info.height, info.format),
            SDK::PTPInformation(m_ptpStatus, timestamp));
        detail.addMetadata("frame_id", countValue(frameId));
        // Kept as text: a nanosecond count such as 1700000000123456789 lies above 2^53 and would
        // be rounded as a double.
        detail.addMetadata("device_timestamp_ns", timestamp);
        if (data.size() > 1) {
            detail.addMetadata("component_id", info.component);
        }
        image->addImagePart(std::move(data[index]), detail);
    }
    // Frames dropped since connecting, not just those before this image.
    image->addCustomField("incomplete_frames", countValue(m_incompleteFrames));
    return image;
}

std::vector<SDK::CameraParameter> GenicamCamera::getConfig() {
    std::vector<SDK::CameraParameter> parameters;
    // Without a connection there is no node map, and the list holds just the two settings below.
    if (m_nodes) {
        parameters = m_nodes->parameters();
    }
    SDK::CameraParameter buffers = SDK::CameraParameter::CreateParameter(
        SDK::ParameterType::Int, kBufferCount, Text::decimal(m_settings.bufferCount),
        "Buffers queued in the stream; images hold them without a copy until released "
        "(takes effect when acquisition starts)",
        false);
    buffers.setMin(Text::decimal(kBufferCountLimits.min));
    buffers.setMax(Text::decimal(kBufferCountLimits.max));
    buffers.setIncrement(Text::decimal(kBufferCountLimits.increment));
    parameters.push_back(buffers);
    SDK::CameraParameter timeout = SDK::CameraParameter::CreateParameter(
        SDK::ParameterType::Float, kTimeout, floatText(m_settings.timeoutSeconds),
        "Seconds to wait for a frame before acquisition fails", false);
    timeout.setMin(floatText(kTimeoutLimits.min));
    timeout.setMax(floatText(kTimeoutLimits.max));
    parameters.push_back(timeout);
    return parameters;
}

// Applies one setting and returns the value as text in its normalized form; a refusal is an
// exception. The checks throw before the assignment, so a refused buffer count or timeout leaves
// the old value and the running stream alone.
std::string GenicamCamera::setOne(const std::string& name, const std::string& text) {
    if (name == kBufferCount) {
        m_settings.bufferCount = static_cast<int>(checkInteger(name, text, kBufferCountLimits));
        stopStream(); // the next image starts a stream with the new count
        return Text::decimal(m_settings.bufferCount);
    }
    if (name == kTimeout) {
        // Takes effect with the next acquireImage(); the stream keeps running.
        m_settings.timeoutSeconds = checkFloat(name, text, kTimeoutLimits);
        return floatText(m_settings.timeoutSeconds);
    }
    if (name == "Version") {
        throw std::invalid_argument("'Version' is read-only");
    }
    if (!m_nodes) {
        throw std::invalid_argument("not connected");
    }
    const std::string value = m_nodes->set(name, text);
    if (m_pool) {
        // A new size or format needs buffers of another size: the stream starts afresh.
        Error error;
        const guint payload = arv_camera_get_payload(m_camera, error.out());
        // Going from 640x480 to 320x480 at one byte per pixel changes the payload from 307200 to
        // 153600, so the stream stops. A setting that leaves the payload unchanged does not
        // interrupt it, nor does a failed payload query.
        if (!error && payload != m_pool->bufferSize()) {
            stopStream();
        }
    }
    return value;
}

std::vector<SDK::CameraParameterStatus>
GenicamCamera::setConfig(const std::vector<SDK::CameraParameter>& parameters) {
    // Several size changes in one list cost at most one restart: the first stops the stream,
    // further stops find no pool, and the next acquireImage() starts it with the final values.
    return PluginKit::applyInOrder(
        parameters,
        [this](const std::string& name, const std::string& text) { return setOne(name, text); },
        [this](const std::string& name, const std::string& canonical) {
            OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                           cameraUniqueId() + ": " + name + " = " + canonical);
        },
        m_logger, cameraUniqueId());
}

} // namespace Ostrel::Genicam
