// The "device" test plug-in (libostrel-test-device.so): one camera, "device-0", that behaves as a
// real device does about the camera lifecycle. Until it is connected it has no configuration to
// show (getConfig throws) and refuses every setting with ERROR "not connected"; once connected it
// takes settings of each of the five types, checked against their limits, and its images are
// `width` x 2 Mono8, so a grabbed file shows whether a setting was applied before acquisition.
//
// Parameters: width (int 8..64 step 8, 16), exposure (float 0.5..100, 10.5), reverse (bool,
// false), label (string, "line-1"), mode (enum Continuous|SingleFrame, Continuous) and
// temperature (read-only float, 41.5). Settings last as long as the camera object. Each value
// taken is logged at Info; an exposure above 50 ms, taken all the same, also logs a warning (so
// hosts have a warning line to filter).

#include <Ostrel/SDK/Plugin.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Ostrel::SDK;

PluginLogger& deviceLogger() {
    static PluginLogger s_logger("device");
    return s_logger;
}

const std::vector<std::string>& deviceIds() {
    static const std::vector<std::string> s_ids = {"device-0"};
    return s_ids;
}

/// The whole of \p text as a number, or nothing.
std::optional<double> numberIn(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

class DeviceCamera final : public Camera {
public:
    explicit DeviceCamera(const std::string& id) : Camera(id) { setVersion("device-1"); }

    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

protected:
    std::unique_ptr<Image> acquireImage() override {
        const auto width = static_cast<std::uint32_t>(std::stoul(m_values.at("width")));
        auto image = std::make_unique<Image>();
        image->addImagePart(
            std::make_unique<ImageData>(width * 2),
            ImageDetail(CameraInformation(cameraUniqueId(), "main"),
                        ImageInformation(increaseImageSequenceCounter(), width, 2, "Mono8"),
                        PTPInformation("Disabled", "0")));
        return image;
    }

    std::vector<CameraParameter> getConfig() override {
        if (!isConnected()) {
            throw CameraException("device-0 shows its configuration only when connected");
        }
        CameraParameter width = record(ParameterType::Int, "width", "Image width");
        width.setMin("8");
        width.setMax("64");
        width.setIncrement("8");
        CameraParameter exposure = record(ParameterType::Float, "exposure", "Exposure in ms");
        exposure.setMin("0.5");
        exposure.setMax("100");
        CameraParameter mode = record(ParameterType::Enum, "mode", "Acquisition mode");
        mode.setSymbolics({"Continuous", "SingleFrame"});
        return {width,
                exposure,
                record(ParameterType::Bool, "reverse", "Mirror the image"),
                record(ParameterType::String, "label", "A name for the line"),
                mode,
                CameraParameter::CreateParameter(ParameterType::Float, "temperature", "41.5",
                                                 "Sensor temperature", true)};
    }

    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        std::vector<CameraParameterStatus> statuses;
        for (const CameraParameter& parameter : parameters) {
            const std::string refusal = isConnected() ? refusalOf(parameter) : "not connected";
            if (refusal.empty()) {
                m_values[parameter.name()] = parameter.value();
                OSTREL_SDK_LOG(deviceLogger(), PluginLogLevel::Info,
                               "set " + parameter.name() + " = " + parameter.value());
                if (parameter.name() == "exposure" && *numberIn(parameter.value()) > 50) {
                    OSTREL_SDK_LOG(deviceLogger(), PluginLogLevel::Warning,
                                   "exposure " + parameter.value() + " ms slows the frame rate");
                }
                statuses.emplace_back(parameter.name(), parameter.value(),
                                      CameraParameterStatus::Status::Ok);
            } else {
                statuses.emplace_back(parameter.name(), refusal,
                                      CameraParameterStatus::Status::Error);
            }
        }
        return statuses;
    }

    void connectCamera() override {}
    void disconnectCamera() override {}

private:
    CameraParameter record(const std::string& type, const std::string& name,
                           const std::string& description) const {
        return CameraParameter::CreateParameter(type, name, m_values.at(name), description, false);
    }

    /// Why \p parameter cannot be set, or "" when it can.
    std::string refusalOf(const CameraParameter& parameter) const {
        const std::string& name = parameter.name();
        const std::string& value = parameter.value();
        if (name == "temperature") {
            return "'temperature' is read-only";
        }
        if (m_values.count(name) == 0) {
            return "unknown parameter '" + name + "'";
        }
        const std::optional<double> number = numberIn(value);
        if (name == "width" &&
            (!number || *number < 8 || *number > 64 || static_cast<long>(*number) % 8 != 0 ||
             static_cast<double>(static_cast<long>(*number)) != *number)) {
            return "'width' takes a multiple of 8 from 8 to 64, not '" + value + "'";
        }
        if (name == "exposure" && (!number || *number < 0.5 || *number > 100)) {
            return "'exposure' takes a number from 0.5 to 100, not '" + value + "'";
        }
        if (name == "reverse" && value != "true" && value != "false") {
            return "'reverse' takes true or false, not '" + value + "'";
        }
        if (name == "mode" && value != "Continuous" && value != "SingleFrame") {
            return "'mode' takes Continuous or SingleFrame, not '" + value + "'";
        }
        return "";
    }

    std::map<std::string, std::string> m_values = {{"width", "16"},
                                                   {"exposure", "10.5"},
                                                   {"reverse", "false"},
                                                   {"label", "line-1"},
                                                   {"mode", "Continuous"}};
};

std::unique_ptr<Camera> createDeviceCamera(const std::string& id) {
    if (id != deviceIds().front()) {
        throw std::invalid_argument("no camera '" + id + "'");
    }
    return std::make_unique<DeviceCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("test-device", "1.0.0", deviceIds, createDeviceCamera, deviceLogger());
