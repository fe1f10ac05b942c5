// A camera plug-in built only against an installed SDK: it includes nothing but the installed
// headers and links nothing but the installed libOstrel-SDK.so. The install tests build it with
// the CMake package and with pkg-config, then load it with the installed host tool.
#include <Ostrel/SDK.h>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Ostrel::SDK;

// Serves one simulated camera whose frames are a flat grey picture. The macro at the end hands the
// id list, the factory and the logger to the SDK, and the factory builds a camera for the listed
// id. The camera's single stored level links its operations: setConfig changes it, getConfig
// reports it and acquireImage paints the next frame with it.
constexpr std::int32_t kWidth = 8;
constexpr std::int32_t kHeight = 4;

// The function-local static is built on the first call, so the logger is ready whenever it is
// first used.
PluginLogger& logger() {
    static PluginLogger s_logger("consumer");
    return s_logger;
}

// One Mono8 camera with a single writable parameter, "level", the grey value of every pixel.
class ConsumerCamera : public Camera {
public:
    explicit ConsumerCamera(const std::string& id) : Camera(id) { setVersion("0.1.0"); }

    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override {
        // Mono8 takes one byte per pixel, so the buffer holds 8 * 4 = 32 bytes; another pixel
        // format would need a different size.
        auto data = std::make_unique<ImageData>(static_cast<std::uint64_t>(kWidth * kHeight));
        for (std::uint64_t i = 0; i < data->size(); ++i) {
            data->data()[i] = m_level;
        }
        ImageDetail detail(
            CameraInformation(cameraUniqueId(), "intensity"),
            ImageInformation(increaseImageSequenceCounter(), kWidth, kHeight, "Mono8"),
            PTPInformation("Disabled", "0"));
        auto image = std::make_unique<Image>();
        image->addImagePart(std::move(data), detail);
        return image;
    }

    std::vector<CameraParameter> getConfig() override {
        // std::to_string promotes the 8-bit level to int, so the starting value reads "128", not a
        // single character.
        CameraParameter level =
            CameraParameter::CreateParameter(ParameterType::Int, "level", std::to_string(m_level),
                                             "Grey value of every pixel", false);
        // These limits repeat the range check in setConfig; change both together.
        level.setMin("0");
        level.setMax("255");
        level.setIncrement("1");
        return {level};
    }

    // Gives one status per parameter, in input order. A rejected entry leaves the level alone and
    // doesn't stop later ones; with duplicates, the last valid value stays.
    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        std::vector<CameraParameterStatus> statuses;
        for (const CameraParameter& parameter : parameters) {
            if (parameter.name() != "level") {
                statuses.emplace_back(parameter.name(), "unknown parameter",
                                      CameraParameterStatus::Status::Error);
                continue;
            }
            try {
                // std::stoi throws on text without a leading number and on int overflow; the
                // handler below turns both into an Error status.
                const int level = std::stoi(parameter.value());
                if (level < 0 || level > 255) {
                    throw std::out_of_range("level");
                }
                // The range check must come first, as the cast would wrap 256 to 0.
                m_level = static_cast<std::uint8_t>(level);
                statuses.emplace_back("level", parameter.value(),
                                      CameraParameterStatus::Status::Ok);
            } catch (const std::exception&) {
                statuses.emplace_back("level", "level must be an integer from 0 to 255",
                                      CameraParameterStatus::Status::Error);
            }
        }
        return statuses;
    }

    void connectCamera() override {
        OSTREL_SDK_LOG(logger(), PluginLogLevel::Info, "connected " + cameraUniqueId());
    }
    void disconnectCamera() override {}

private:
    std::uint8_t m_level = 128;
};

std::vector<std::string> cameraIds() {
    return {"consumer-0"};
}

std::unique_ptr<Camera> createCamera(const std::string& id) {
    // Must accept every id that cameraIds lists.
    if (id != "consumer-0") {
        throw std::invalid_argument("no camera '" + id + "' in the consumer plug-in");
    }
    return std::make_unique<ConsumerCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("consumer", "0.1.0", cameraIds, createCamera, logger());
