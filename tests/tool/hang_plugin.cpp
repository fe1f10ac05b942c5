// The "test-hang" test plug-in (libostrel-test-hang.so) for the bash completion: it lists one
// camera, "hang-0", whose connectCamera does not return for 20 s (then it gives up, so that a
// test whose host does not stop it still ends). Completing the camera's parameter names must
// give up long before that and offer nothing.

#include <Ostrel/SDK/Plugin.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ostrel::SDK;

PluginLogger& hangLogger() {
    static PluginLogger s_logger("test-hang");
    return s_logger;
}

std::vector<std::string> hangCameraIds() {
    return {"hang-0"};
}

class HangCamera final : public Camera {
public:
    explicit HangCamera(const std::string& id) : Camera(id) { setVersion("hang-1"); }

    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override { return nullptr; }
    std::vector<CameraParameter> getConfig() override { return {}; }
    std::vector<CameraParameterStatus> setConfig(const std::vector<CameraParameter>&) override {
        return {};
    }
    void connectCamera() override { std::this_thread::sleep_for(std::chrono::seconds(20)); }
    void disconnectCamera() override {}
};

std::unique_ptr<Camera> createHangCamera(const std::string& id) {
    return std::make_unique<HangCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("test-hang", "0.1", hangCameraIds, createHangCamera, hangLogger());
