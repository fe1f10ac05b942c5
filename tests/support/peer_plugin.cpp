// The "peer" test plug-in (libostrel-test-peer.so): a plug-in whose answers a host must not take
// at their word, for the tool's tests. Its name, version, camera ids, parameter texts, statuses and
// log messages carry terminal control sequences (ESC, BEL, CR, a C1 control, a byte that is not
// UTF-8), and one camera answers fewer statuses than it was given settings:
//   "cam<ESC>]0;owned<BEL>"  8x4 Mono8 images; every text it gives carries control bytes
//   short-answer             setConfig answers the first setting only (accepted)

#include <Ostrel/SDK/Plugin.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Ostrel::SDK;

// Sets a window title, rings the bell, clears the screen, a C1 CSI (U+009B) and a stray byte.
const std::string kOddText = "\x1B]0;owned\x07|\x1B[2J|\r|\xC2\x9B"
                             "31m|\xFF";

PluginLogger& peerLogger() {
    static PluginLogger s_logger("peer");
    return s_logger;
}

const std::vector<std::string>& peerCameraIds() {
    static const std::vector<std::string> s_ids = {"cam\x1B]0;owned\x07", "short-answer"};
    return s_ids;
}

class PeerCamera final : public Camera {
public:
    explicit PeerCamera(const std::string& id) : Camera(id) { setVersion("v" + kOddText); }

    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override {
        const std::uint32_t sequence = increaseImageSequenceCounter();
        auto image = std::make_unique<Image>();
        image->addImagePart(std::make_unique<ImageData>(32),
                            ImageDetail(CameraInformation(cameraUniqueId(), "main"),
                                        ImageInformation(sequence, 8, 4, "Mono8"),
                                        PTPInformation("Disabled", "0")));
        return image;
    }
    std::vector<CameraParameter> getConfig() override {
        return {CameraParameter::CreateParameter(ParameterType::String, "gain" + kOddText,
                                                 "1" + kOddText, "Gain" + kOddText, false)};
    }
    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        OSTREL_SDK_LOG(peerLogger(), PluginLogLevel::Info, "setting" + kOddText);
        std::vector<CameraParameterStatus> statuses;
        if (cameraUniqueId() == "short-answer") {
            if (!parameters.empty()) {
                statuses.emplace_back(parameters.front().name(), parameters.front().value(),
                                      CameraParameterStatus::Status::Ok);
            }
            return statuses;
        }
        for (const CameraParameter& parameter : parameters) {
            statuses.emplace_back(parameter.name() + kOddText, "refused" + kOddText,
                                  CameraParameterStatus::Status::Error);
        }
        return statuses;
    }
    void connectCamera() override {}
    void disconnectCamera() override {}
};

std::unique_ptr<Camera> createPeerCamera(const std::string& id) {
    return std::make_unique<PeerCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("peer\x1B[31m-red", "1.0\x07\r", peerCameraIds, createPeerCamera, peerLogger());
