// The camera of the two-process streaming benchmark (bench/compare runs `ostrel stream
// streamcam stream-0 | ostrel receive`): images of the streaming benchmarks' shape, four Mono8
// parts of 4096 x 2048 (8 MiB each), delivered as fast as they are asked for. Each part is copied
// from a test pattern made once, as a plug-in copies its driver's buffer, and carries its
// "crc32", so that the receiver runs its full check. Not installed; built with the benchmarks.
#include <Ostrel/SDK.h>
#include <cstdint>
#include <memory>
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

PluginLogger& logger() {
    static PluginLogger s_logger("streamcam");
    return s_logger;
}

class StreamCamera : public Camera {
public:
    explicit StreamCamera(const std::string& id) : Camera(id) { setVersion("1.0.0"); }

    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override {
        const std::uint32_t sequence = increaseImageSequenceCounter();
        auto image = std::make_unique<Image>();
        for (int part = 0; part < kParts; ++part) {
            ImageDetail detail(
                CameraInformation(cameraUniqueId(), "part-" + std::to_string(part)),
                ImageInformation(sequence, kWidth, kHeight, "Mono8"),
                PTPInformation("Disabled", std::to_string(sequence)));
            detail.addMetadata("crc32", m_crc32);
            image->addImagePart(m_pattern.data(), kPartBytes, detail);
        }
        return image;
    }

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

    void connectCamera() override {
        m_pattern.resize(kPartBytes);
        for (std::uint64_t i = 0; i < kPartBytes; ++i) {
            const std::uint64_t x = i % kWidth;
            const std::uint64_t y = i / kWidth;
            m_pattern[i] = static_cast<std::uint8_t>((x + y) ^ (y >> 3));
        }
        m_crc32 = static_cast<std::uint32_t>(crc32_z(0, m_pattern.data(), m_pattern.size()));
    }

    void disconnectCamera() override { m_pattern = {}; }

private:
    std::vector<std::uint8_t> m_pattern;
    std::uint32_t m_crc32 = 0;
};

std::vector<std::string> cameraIds() {
    return {kCameraId};
}

std::unique_ptr<Camera> createCamera(const std::string& id) {
    if (id != kCameraId) {
        throw std::invalid_argument("streamcam has no camera '" + id + "', only " + kCameraId);
    }
    return std::make_unique<StreamCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("streamcam", "1.0.0", cameraIds, createCamera, logger());
