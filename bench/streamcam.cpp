// The camera of the two-process streaming benchmark (bench/compare runs `ostrel stream
// streamcam stream-0` and `ostrel receive` side by side): images of the streaming benchmarks'
// shape, four Mono8 parts of 4096 x 2048 (8 MiB each), delivered as fast as they are asked for,
// each part carrying its "crc32" so that the receiver runs its full check. The parts are buffers
// of a pool that hold a test pattern, handed over without a copy and given back when ZeroMQ has
// sent them, as a driver's buffers filled by DMA: once the pool is warm, making an image
// allocates, copies and faults in no image memory, so the two processes pay for the transport
// and not for the camera. The buffers are ImageData's own arrays: with the plug-in in its helper
// process they are the memory shared with the host, so isolated streaming copies no pixels
// either. Camera small-0 makes four Mono8 parts of 16 x 16 with metadata as full as simcam's
// (labels, PTP timestamps, exposure, gain, pattern, CRC-32, the image's custom fields), for the
// benchmarks where the cost per image, not per byte, counts. Camera plain-0 is stream-0 without
// the "crc32" fields, for consumers that read every byte themselves (bench/peers/shm.py) and would
// otherwise pay for the receiver's CRC-32 of the same bytes too. Not installed; built with the
// benchmarks.
#include <Ostrel/SDK.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <zlib.h>

namespace {

using namespace Ostrel::SDK;

constexpr std::int32_t kWidth = 4096;
constexpr std::int32_t kHeight = 2048;
constexpr std::uint64_t kPartBytes = std::uint64_t{kWidth} * kHeight;
constexpr int kParts = 4;
const char* const kCameraId = "stream-0";
constexpr std::int32_t kSmallSide = 16;
constexpr std::uint64_t kSmallBytes = std::uint64_t{kSmallSide} * kSmallSide;
const char* const kSmallCameraId = "small-0";
const char* const kPlainCameraId = "plain-0";

PluginLogger& logger() {
    static PluginLogger s_logger("streamcam");
    return s_logger;
}

// Buffers of one part's size holding the test pattern. take() hands one out as an image part;
// its release gives it back, on whichever thread destroys the part (a ZeroMQ I/O thread once the
// image was sent). A new buffer is made only when all are out.
class PatternPool;
PatternPool& pool();

class PatternPool {
public:
    PatternPool() : m_pattern(kPartBytes) {
        for (std::uint64_t i = 0; i < kPartBytes; ++i) {
            const std::uint64_t x = i % kWidth;
            const std::uint64_t y = i / kWidth;
            m_pattern[i] = static_cast<std::uint8_t>((x + y) ^ (y >> 3));
        }
        m_crc32 = static_cast<std::uint32_t>(crc32_z(0, m_pattern.data(), m_pattern.size()));
    }

    PatternPool(const PatternPool&) = delete;
    PatternPool& operator=(const PatternPool&) = delete;

    // The CRC-32 of every buffer.
    std::uint32_t crc32() const { return m_crc32; }

    // Makes buffers until \p count exist, as a driver allocates its buffers when it opens the
    // device, so that a stream does not start with allocations and page faults.
    void fill(std::size_t count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (m_made < count) {
            m_free.reserve(m_made + 1);
            m_free.push_back(make());
        }
    }

    std::unique_ptr<ImageData> take() {
        std::unique_ptr<ImageData> buffer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_free.empty()) {
                m_free.reserve(m_made +
                               1); // room for every buffer: giving one back never allocates
                buffer = make();
            } else {
                buffer = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        auto part = std::make_unique<ImageData>(buffer->data(), kPartBytes, giveBack, buffer.get());
        buffer.release(); // owned by the part now, back through giveBack
        return part;
    }

private:
    // A new buffer holding the pattern; with the mutex held. ImageData's own array, so that a
    // host program that directs those allocations (the plug-in helper, into memory shared with
    // its host) gets the pool's buffers there, and the parts cross without a copy.
    std::unique_ptr<ImageData> make() {
        auto buffer = std::make_unique<ImageData>(kPartBytes);
        std::memcpy(buffer->data(), m_pattern.data(), kPartBytes);
        ++m_made;
        return buffer;
    }

    static void giveBack(void* context, std::uint8_t* /*data*/, std::uint64_t /*size*/) noexcept {
        PatternPool& self = pool();
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_free.emplace_back(static_cast<ImageData*>(context)); // room was reserved
    }

    std::vector<std::uint8_t> m_pattern;
    std::uint32_t m_crc32 = 0;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<ImageData>> m_free;
    std::size_t m_made = 0;
};

// One pool for the library's lifetime: the parts it handed out must be given back before the
// plug-in is unloaded, which a host does only after its images are gone.
PatternPool& pool() {
    static PatternPool s_pool;
    return s_pool;
}

// What both cameras share: no parameters, always online.
class BenchCamera : public Camera {
public:
    explicit BenchCamera(const std::string& id) : Camera(id) { setVersion("1.0.0"); }

    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::vector<CameraParameter> getConfig() override { return {}; }

    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        std::vector<CameraParameterStatus> statuses;
        for (const CameraParameter& parameter : parameters) {
            statuses.emplace_back(parameter.name(), "streamcam has no parameters",
                                  CameraParameterStatus::Status::Error);
        }
        return statuses;
    }

    void disconnectCamera() override {}
};

class StreamCamera : public BenchCamera {
public:
    /// With \p withCrc32, each part's metadata carries its "crc32".
    StreamCamera(const std::string& id, bool withCrc32) : BenchCamera(id), m_withCrc32(withCrc32) {}

protected:
    std::unique_ptr<Image> acquireImage() override {
        const std::uint32_t sequence = increaseImageSequenceCounter();
        auto image = std::make_unique<Image>();
        for (int part = 0; part < kParts; ++part) {
            ImageDetail detail(CameraInformation(cameraUniqueId(), "part-" + std::to_string(part)),
                               ImageInformation(sequence, kWidth, kHeight, "Mono8"),
                               PTPInformation("Disabled", std::to_string(sequence)));
            if (m_withCrc32) {
                detail.addMetadata("crc32", pool().crc32());
            }
            image->addImagePart(pool().take(), detail);
        }
        return image;
    }

    // The buffers of eight images: more than a stream holds at once (four waiting in the send
    // queue, one being written, one being made).
    void connectCamera() override { pool().fill(8 * kParts); }

private:
    bool m_withCrc32;
};

// Four parts of 16 x 16 whose pixels are the frame number, each with the metadata a real
// camera's part carries, as simcam's: copying 256 bytes is nothing beside describing them.
class SmallCamera : public BenchCamera {
public:
    using BenchCamera::BenchCamera;

protected:
    std::unique_ptr<Image> acquireImage() override {
        const std::uint32_t sequence = increaseImageSequenceCounter();
        const std::string now =
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        auto image = std::make_unique<Image>();
        for (int part = 0; part < kParts; ++part) {
            auto data = std::make_unique<ImageData>(kSmallBytes);
            std::memset(data->data(), static_cast<int>(sequence & 0xff), kSmallBytes);
            ImageDetail detail(CameraInformation(cameraUniqueId(), "part-" + std::to_string(part)),
                               ImageInformation(sequence, kSmallSide, kSmallSide, "Mono8"),
                               PTPInformation("Slave", now));
            detail.addMetadata("exposure_time", 10000.0);
            detail.addMetadata("gain", 0.0);
            detail.addMetadata("pattern", std::string("Flat"));
            detail.addMetadata("crc32",
                               static_cast<std::uint32_t>(crc32_z(0, data->data(), data->size())));
            image->addImagePart(std::move(data), detail);
        }
        image->addCustomField("serial_number", std::string("SMALL-0000"));
        image->addCustomField("sensor_temperature", 42.5);
        image->addCustomField("frame_rate", 0.0);
        image->addCustomField("simulated", true);
        return image;
    }

    void connectCamera() override {}
};

std::vector<std::string> cameraIds() {
    return {kCameraId, kSmallCameraId, kPlainCameraId};
}

std::unique_ptr<Camera> createCamera(const std::string& id) {
    if (id == kCameraId || id == kPlainCameraId) {
        return std::make_unique<StreamCamera>(id, id == kCameraId);
    }
    if (id == kSmallCameraId) {
        return std::make_unique<SmallCamera>(id);
    }
    throw std::invalid_argument("streamcam has no camera '" + id + "', only " + kCameraId + ", " +
                                kSmallCameraId + " and " + kPlainCameraId);
}

} // namespace

OSTREL_SDK_PLUGIN("streamcam", "1.0.0", cameraIds, createCamera, logger());
