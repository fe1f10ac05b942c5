#include "SimCamera.h"

#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace Ostrel::Simcam {

namespace SDK = Ostrel::SDK;

namespace {

/// One parameter of the camera. Limits and increment are texts, as in CameraParameter; an empty
/// text means "none".
struct ParameterInfo {
    std::string name;
    std::string type;
    std::string description;
    std::string min;
    std::string max;
    std::string increment;
    std::vector<std::string> symbolics;
    bool readOnly;
};

const std::vector<ParameterInfo>& parameterTable() {
    static const std::vector<ParameterInfo> s_specs{
        {"width", SDK::ParameterType::Int, "Image width in pixels", "16", "4096", "8", {}, false},
        {"height", SDK::ParameterType::Int, "Image height in pixels", "16", "4096", "8", {}, false},
        {"pixel_format",
         SDK::ParameterType::Enum,
         "Pixel format of the intensity part",
         "",
         "",
         "",
         {"Mono8", "Mono16", "RGB8"},
         false},
        {"frame_rate",
         SDK::ParameterType::Float,
         "Frames per second; acquisition waits for the next frame time",
         "0.1",
         "1000",
         "",
         {},
         false},
        {"exposure_time",
         SDK::ParameterType::Float,
         "Exposure time in microseconds; brightness is proportional to it (10000 = unit)",
         "10",
         "1000000",
         "",
         {},
         false},
        {"gain", SDK::ParameterType::Float, "Gain in dB", "0", "24", "0.1", {}, false},
        {"test_pattern",
         SDK::ParameterType::Enum,
         "Pattern of the intensity part",
         "",
         "",
         "",
         {"Gradient", "Checkerboard", "MovingBar", "Noise"},
         false},
        {"parts",
         SDK::ParameterType::Int,
         "Image parts: 1 intensity, 2 adds depth (Mono16, mm), 3 adds confidence (Mono8), 4 adds "
         "surface normals (RGB8)",
         "1",
         "4",
         "1",
         {},
         false},
        {"sensor_temperature",
         SDK::ParameterType::Float,
         "Simulated sensor temperature in degrees Celsius",
         "",
         "",
         "",
         {},
         true},
        {"serial_number", SDK::ParameterType::String, "Serial number", "", "", "", {}, true},
    };
    return s_specs;
}

const ParameterInfo* findParameter(const std::string& name) {
    for (const ParameterInfo& info : parameterTable()) {
        if (info.name == name) {
            return &info;
        }
    }
    return nullptr;
}

/// Parses the whole of \p text as T (no blanks, no trailing characters); false when it does not.
template <typename T> bool parseNumber(const std::string& text, T& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last && !text.empty();
}

template <typename T> std::string numberText(T value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)error; // 64 characters hold every int and every shortest double
    return std::string(buffer.data(), end);
}

std::string fixedText(double value, int decimals) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                            std::chars_format::fixed, decimals);
    (void)error;
    return std::string(buffer.data(), end);
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += text.empty() ? item : ", " + item;
    }
    return text;
}

[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

const char* patternName(TestPattern pattern) {
    switch (pattern) {
    case TestPattern::Gradient:
        return "Gradient";
    case TestPattern::Checkerboard:
        return "Checkerboard";
    case TestPattern::MovingBar:
        return "MovingBar";
    case TestPattern::Noise:
        return "Noise";
    }
    return "Gradient";
}

std::uint32_t crc32Of(const std::uint8_t* data, std::uint64_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        const auto chunk =
            static_cast<uInt>(std::min<std::uint64_t>(size, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

std::string ptpTimestampNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return numberText(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

} // namespace

SimCamera::SimCamera(const std::string& id, int index, SDK::PluginLogger& logger)
    : Camera(id), m_logger(logger),
      m_serialNumber("SIM-" + std::string(index < 10 ? "000" : "00") + numberText(index)),
      m_seed(0x5EED0000u + static_cast<std::uint32_t>(index)) {
    setVersion(OSTREL_SIMCAM_VERSION);
    // The cameras differ visibly from the start.
    m_settings.pattern = index % 2 == 0 ? TestPattern::Gradient : TestPattern::Checkerboard;
}

SDK::CameraStatus SimCamera::getStatus() {
    return SDK::CameraStatus(isConnected() ? SDK::CameraStatus::Status::Online
                                           : SDK::CameraStatus::Status::Offline);
}

void SimCamera::connectCamera() {
    m_paced = false;
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + " connected: " + numberText(m_settings.width) + "x" +
                       numberText(m_settings.height) + " " +
                       pixelFormatName(m_settings.pixelFormat) + ", " +
                       numberText(m_settings.frameRate) + " fps, " + numberText(m_settings.parts) +
                       (m_settings.parts == 1 ? " part" : " parts"));
}

void SimCamera::disconnectCamera() {
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info, cameraUniqueId() + " disconnected");
}

double SimCamera::sensorTemperature() const {
    // Warms up from 35 towards 45 degrees as frames are taken.
    const double frames = imageSequenceCounter();
    return std::round((35.0 + 10.0 * (1.0 - std::exp(-frames / 300.0))) * 10.0) / 10.0;
}

std::string SimCamera::currentValue(const std::string& name) const {
    const Settings& s = m_settings;
    if (name == "width") {
        return numberText(s.width);
    }
    if (name == "height") {
        return numberText(s.height);
    }
    if (name == "pixel_format") {
        return pixelFormatName(s.pixelFormat);
    }
    if (name == "frame_rate") {
        return numberText(s.frameRate);
    }
    if (name == "exposure_time") {
        return numberText(s.exposureTime);
    }
    if (name == "gain") {
        return numberText(s.gain);
    }
    if (name == "test_pattern") {
        return patternName(s.pattern);
    }
    if (name == "parts") {
        return numberText(s.parts);
    }
    if (name == "sensor_temperature") {
        return fixedText(sensorTemperature(), 1);
    }
    if (name == "serial_number") {
        return m_serialNumber;
    }
    return {};
}

std::vector<SDK::CameraParameter> SimCamera::getConfig() {
    std::vector<SDK::CameraParameter> parameters;
    parameters.reserve(parameterTable().size());
    for (const ParameterInfo& info : parameterTable()) {
        SDK::CameraParameter parameter = SDK::CameraParameter::CreateParameter(
            info.type, info.name, currentValue(info.name), info.description, info.readOnly);
        if (!info.min.empty()) {
            parameter.setMin(info.min);
        }
        if (!info.max.empty()) {
            parameter.setMax(info.max);
        }
        if (!info.increment.empty()) {
            parameter.setIncrement(info.increment);
        }
        if (info.type == SDK::ParameterType::Enum) {
            parameter.setSymbolics(info.symbolics);
        }
        parameters.push_back(parameter);
    }
    return parameters;
}

std::string SimCamera::validate(const std::string& name, const std::string& text) const {
    if (name == "Version") {
        refuse(quoted(name) + " is read-only"); // the parameter the camera base adds
    }
    const ParameterInfo* info = findParameter(name);
    if (info == nullptr) {
        refuse("unknown parameter " + quoted(name));
    }
    if (info->readOnly) {
        refuse(quoted(name) + " is read-only");
    }

    if (info->type == SDK::ParameterType::Enum) {
        if (std::find(info->symbolics.begin(), info->symbolics.end(), text) ==
            info->symbolics.end()) {
            refuse(quoted(text) + " is not a value of " + quoted(name) + " (choose from " +
                   joined(info->symbolics) + ")");
        }
        return text;
    }

    if (info->type == SDK::ParameterType::Int) {
        long long value = 0;
        long long min = 0;
        long long max = 0;
        long long increment = 1;
        if (!parseNumber(text, value)) {
            refuse(quoted(text) + " is not an integer (" + quoted(name) + " is an int)");
        }
        parseNumber(info->min, min);
        parseNumber(info->max, max);
        parseNumber(info->increment, increment);
        if (value < min || value > max) {
            refuse(quoted(name) + " must be between " + info->min + " and " + info->max + ", got " +
                   text);
        }
        if ((value - min) % increment != 0) {
            refuse(quoted(name) + " must be a multiple of the increment " + info->increment +
                   ", got " + text);
        }
        return numberText(value);
    }

    // float
    double value = 0.0;
    if (!parseNumber(text, value) || !std::isfinite(value)) {
        refuse(quoted(text) + " is not a finite number (" + quoted(name) + " is a float)");
    }
    double min = 0.0;
    double max = 0.0;
    parseNumber(info->min, min);
    parseNumber(info->max, max);
    if (value < min || value > max) {
        refuse(quoted(name) + " must be between " + info->min + " and " + info->max + ", got " +
               text);
    }
    double increment = 0.0;
    if (parseNumber(info->increment, increment) && increment > 0.0) {
        const double steps = (value - min) / increment;
        if (std::fabs(steps - std::round(steps)) > 1e-6) {
            refuse(quoted(name) + " must be a multiple of the increment " + info->increment +
                   ", got " + text);
        }
    }
    return numberText(value);
}

void SimCamera::apply(const std::string& name, const std::string& canonical) {
    Settings& s = m_settings;
    if (name == "width" || name == "height" || name == "parts") {
        int value = 0;
        parseNumber(canonical, value);
        (name == "width" ? s.width : name == "height" ? s.height : s.parts) = value;
    } else if (name == "frame_rate" || name == "exposure_time" || name == "gain") {
        double value = 0.0;
        parseNumber(canonical, value);
        (name == "frame_rate"      ? s.frameRate
         : name == "exposure_time" ? s.exposureTime
                                   : s.gain) = value;
        if (name == "frame_rate") {
            m_paced = false; // the new period starts with the next frame
        }
    } else if (name == "pixel_format") {
        s.pixelFormat = canonical == "Mono16" ? PixelFormat::Mono16
                        : canonical == "RGB8" ? PixelFormat::RGB8
                                              : PixelFormat::Mono8;
    } else if (name == "test_pattern") {
        s.pattern = canonical == "Checkerboard" ? TestPattern::Checkerboard
                    : canonical == "MovingBar"  ? TestPattern::MovingBar
                    : canonical == "Noise"      ? TestPattern::Noise
                                                : TestPattern::Gradient;
    }
}

std::vector<SDK::CameraParameterStatus>
SimCamera::setConfig(const std::vector<SDK::CameraParameter>& parameters) {
    using Status = SDK::CameraParameterStatus::Status;
    std::vector<SDK::CameraParameterStatus> statuses;
    statuses.reserve(parameters.size());
    for (const SDK::CameraParameter& parameter : parameters) {
        std::string name;
        std::string text;
        try {
            name = parameter.name();
        } catch (const std::exception&) {
            statuses.emplace_back("", "the parameter has no \"parameter_name\" text",
                                  Status::Error);
            continue;
        }
        try {
            text = parameter.value();
        } catch (const std::exception&) {
            statuses.emplace_back(name, quoted(name) + " has no \"parameter_value\" text",
                                  Status::Error);
            continue;
        }
        try {
            const std::string canonical = validate(name, text);
            apply(name, canonical);
            statuses.emplace_back(name, canonical, Status::Ok);
            OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                           cameraUniqueId() + ": " + name + " = " + canonical);
        } catch (const std::invalid_argument& refusal) {
            statuses.emplace_back(name, refusal.what(), Status::Error);
            OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Warning,
                           cameraUniqueId() + ": " + refusal.what());
        }
    }
    return statuses;
}

void SimCamera::waitForFrameTime() {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / m_settings.frameRate));
    auto now = std::chrono::steady_clock::now();
    if (m_paced && now < m_nextFrame) {
        std::this_thread::sleep_until(m_nextFrame);
        now = m_nextFrame;
    }
    m_nextFrame = now + period;
    m_paced = true;
}

std::unique_ptr<SDK::Image> SimCamera::acquireImage() {
    waitForFrameTime();
    const Settings s = m_settings;
    const std::uint32_t frame = increaseImageSequenceCounter();
    const FrameSetup info{s.width, s.height, frame, m_seed};
    const double brightness = s.exposureTime / 10000.0 * std::pow(10.0, s.gain / 20.0);
    const std::uint64_t pixels = static_cast<std::uint64_t>(s.width) * s.height;

    auto image = std::make_unique<SDK::Image>();
    for (int part = 0; part < s.parts; ++part) {
        const char* label = "intensity";
        PixelFormat format = s.pixelFormat;
        auto data = std::make_unique<SDK::ImageData>(pixels * [&] {
            switch (part) {
            case 0:
                return bytesPerPixel(s.pixelFormat);
            case 1:
                return bytesPerPixel(PixelFormat::Mono16);
            case 2:
                return bytesPerPixel(PixelFormat::Mono8);
            default:
                return bytesPerPixel(PixelFormat::RGB8);
            }
        }());
        switch (part) {
        case 0:
            fillIntensity(data->data(), info, format, s.pattern, brightness);
            break;
        case 1:
            label = "depth";
            format = PixelFormat::Mono16;
            fillDepth(data->data(), info);
            break;
        case 2:
            label = "confidence";
            format = PixelFormat::Mono8;
            fillConfidence(data->data(), info);
            break;
        default:
            label = "normal";
            format = PixelFormat::RGB8;
            fillNormals(data->data(), info);
            break;
        }
        burnNumber(data->data(), s.width, s.height, bytesPerPixel(format), frame);

        SDK::ImageDetail detail(
            SDK::CameraInformation(cameraUniqueId(), label),
            SDK::ImageInformation(frame, s.width, s.height, pixelFormatName(format)),
            SDK::PTPInformation("Slave", ptpTimestampNow()));
        detail.addMetadata("exposure_time", s.exposureTime);
        detail.addMetadata("gain", s.gain);
        detail.addMetadata("pattern", std::string(part == 0 ? patternName(s.pattern) : "scene"));
        detail.addMetadata("crc32", crc32Of(data->data(), data->size()));
        if (part == 1) {
            detail.addMetadata("unit", std::string("mm"));
        }
        image->addImagePart(std::move(data), detail);
    }
    image->addCustomField("serial_number", m_serialNumber);
    image->addCustomField("sensor_temperature", sensorTemperature());
    image->addCustomField("frame_rate", s.frameRate);
    image->addCustomField("simulated", true);
    return image;
}

} // namespace Ostrel::Simcam
