// The "faulty" test plug-in (libostrel-test-faulty.so): cameras that fail in one chosen way, for
// the host's fault tests. The camera id names the fault:
//   ok                 works: 8x4 Mono8 images, one "gain" parameter
//   throw-connect      connectCamera throws std::runtime_error
//   throw-disconnect   disconnectCamera throws std::runtime_error
//   throw-acquire      acquireImage throws std::runtime_error
//   throw-getconfig    getConfig throws std::runtime_error
//   throw-setconfig    setConfig throws std::runtime_error
//   throw-status       getStatus throws std::runtime_error
//   throw-int-acquire  acquireImage throws an int (not a std::exception)
//   hang-acquire       acquireImage never returns in time (it gives up after 60 s, so that a
//                      test whose host does not stop it still ends)
//   hang-second        the first image comes at once, the second hangs as hang-acquire does
//   fail-at-gain-0     works as ok does, but acquireImage throws std::runtime_error while "gain"
//                      is 0 (a setting that breaks acquisition, and can be undone)
// Every message names the camera and the operation: "<id>: <operation> failed (simulated)".

#include <Ostrel/SDK/Plugin.h>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ostrel::SDK;

PluginLogger& faultyLogger() {
    static PluginLogger s_logger("faulty");
    return s_logger;
}

const std::vector<std::string>& faultyCameraIds() {
    static const std::vector<std::string> s_ids = {"ok",
                                                   "throw-connect",
                                                   "throw-disconnect",
                                                   "throw-acquire",
                                                   "throw-getconfig",
                                                   "throw-setconfig",
                                                   "throw-status",
                                                   "throw-int-acquire",
                                                   "hang-acquire",
                                                   "hang-second",
                                                   "fail-at-gain-0",
                                                   "warn-acquire"};
    return s_ids;
}

class FaultyCamera final : public Camera {
public:
    explicit FaultyCamera(const std::string& id) : Camera(id) { setVersion("fault-1"); }

    CameraStatus getStatus() override {
        failIf("throw-status", "getStatus");
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override {
        failIf("throw-acquire", "acquireImage");
        if (cameraUniqueId() == "fail-at-gain-0" && std::stod(m_gain) == 0) {
            throw std::runtime_error(cameraUniqueId() + ": acquireImage failed (simulated): gain "
                                                        "is 0");
        }
        if (cameraUniqueId() == "throw-int-acquire") {
            throw 7;
        }
        const std::uint32_t sequence = increaseImageSequenceCounter();
        if (cameraUniqueId() == "hang-acquire" ||
            (cameraUniqueId() == "hang-second" && sequence >= 2)) {
            OSTREL_SDK_LOG(faultyLogger(), PluginLogLevel::Warning,
                           cameraUniqueId() + ": acquireImage hangs");
            std::this_thread::sleep_for(std::chrono::seconds(60));
        }
        if (cameraUniqueId() == "warn-acquire") {
            // A host's logging maps the plug-in's levels: this one must arrive as a warning.
            OSTREL_SDK_LOG(faultyLogger(), PluginLogLevel::Warning,
                           cameraUniqueId() + ": image " + std::to_string(sequence) +
                               " taken with a warning (simulated)");
        }
        auto image = std::make_unique<Image>();
        auto data = std::make_unique<ImageData>(32);
        for (std::uint64_t i = 0; i < data->size(); ++i) {
            data->data()[i] = static_cast<std::uint8_t>(sequence + i);
        }
        image->addImagePart(std::move(data),
                            ImageDetail(CameraInformation(cameraUniqueId(), "main"),
                                        ImageInformation(sequence, 8, 4, "Mono8"),
                                        PTPInformation("Disabled", "0")));
        return image;
    }
    std::vector<CameraParameter> getConfig() override {
        failIf("throw-getconfig", "getConfig");
        return {
            CameraParameter::CreateParameter(ParameterType::Float, "gain", m_gain, "Gain", false)};
    }
    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        failIf("throw-setconfig", "setConfig");
        std::vector<CameraParameterStatus> statuses;
        for (const CameraParameter& parameter : parameters) {
            if (parameter.name() == "gain") {
                m_gain = parameter.value();
                statuses.emplace_back("gain", m_gain, CameraParameterStatus::Status::Ok);
            } else {
                statuses.emplace_back(parameter.name(), "unknown parameter",
                                      CameraParameterStatus::Status::Error);
            }
        }
        return statuses;
    }
    void connectCamera() override { failIf("throw-connect", "connectCamera"); }
    void disconnectCamera() override { failIf("throw-disconnect", "disconnectCamera"); }

private:
    void failIf(const char* id, const char* operation) const {
        if (cameraUniqueId() == id) {
            throw std::runtime_error(cameraUniqueId() + ": " + operation + " failed (simulated)");
        }
    }

    std::string m_gain = "1.0";
};

std::unique_ptr<Camera> createFaultyCamera(const std::string& id) {
    return std::make_unique<FaultyCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("faulty", "0.1", faultyCameraIds, createFaultyCamera, faultyLogger());
