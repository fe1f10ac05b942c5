#include "SimCamera.h"

#include <Ostrel/Common/ApplySettings.h>
#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <zlib.h>

namespace Ostrel::Simcam {

namespace SDK = Ostrel::SDK;

namespace {

/// What a parameter's value is read from: the settings, plus the two read-only readings.
struct Readings {
    const Settings& settings;
    double sensorTemperature;
    const std::string& serialNumber;
};

/// One parameter of the camera: its description, limits and increment as texts (as in
/// CameraParameter; empty means "none"), and how its value is read and applied. Read-only
/// parameters have no apply.
struct ParameterInfo {
    std::string name;
    std::string type;
    std::string description;
    std::string min;
    std::string max;
    std::string increment;
    std::vector<std::string> symbolics;
    std::string (*read)(const Readings&);
    void (*apply)(Settings&, const std::string& canonical);
};

template <typename T> std::string numberText(T value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)error; // 64 characters hold every int and every shortest double
    return std::string(buffer.data(), end);
}

[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

using Text::quoted;

struct PatternName {
    TestPattern pattern;
    const char* name;
};

constexpr PatternName s_patterns[] = {{TestPattern::Gradient, "Gradient"},
                                      {TestPattern::Checkerboard, "Checkerboard"},
                                      {TestPattern::MovingBar, "MovingBar"},
                                      {TestPattern::Noise, "Noise"}};

const char* patternName(TestPattern pattern) {
    for (const PatternName& entry : s_patterns) {
        if (entry.pattern == pattern) {
            return entry.name;
        }
    }
    return "Gradient";
}

std::vector<std::string> patternNames() {
    std::vector<std::string> names;
    for (const PatternName& entry : s_patterns) {
        names.emplace_back(entry.name);
    }
    return names;
}

TestPattern patternNamed(const std::string& name) {
    for (const PatternName& entry : s_patterns) {
        if (name == entry.name) {
            return entry.pattern;
        }
    }
    return TestPattern::Gradient;
}

template <typename T> T numberFrom(const std::string& canonical) {
    return Text::wholeNumber<T>(canonical).value_or(T{}); // validate checked canonical texts
}

const std::vector<ParameterInfo>& parameterTable() {
    using Type = SDK::ParameterType;
    static const std::vector<ParameterInfo> s_table{
        {"width",
         Type::Int,
         "Image width in pixels",
         "16",
         "4096",
         "8",
         {},
         [](const Readings& r) { return numberText(r.settings.width); },
         [](Settings& s, const std::string& v) { s.width = numberFrom<int>(v); }},
        {"height",
         Type::Int,
         "Image height in pixels",
         "16",
         "4096",
         "8",
         {},
         [](const Readings& r) { return numberText(r.settings.height); },
         [](Settings& s, const std::string& v) { s.height = numberFrom<int>(v); }},
        {"pixel_format", Type::Enum, "Pixel format of the intensity part", "", "", "",
         intensityFormats(), [](const Readings& r) { return r.settings.pixelFormat; },
         [](Settings& s, const std::string& v) { s.pixelFormat = v; }},
        {"frame_rate",
         Type::Float,
         "Frames per second; acquisition waits for the next frame time",
         "0.1",
         "1000",
         "",
         {},
         [](const Readings& r) { return numberText(r.settings.frameRate); },
         [](Settings& s, const std::string& v) { s.frameRate = numberFrom<double>(v); }},
        {"exposure_time",
         Type::Float,
         "Exposure time in microseconds; brightness is proportional to it (10000 = unit)",
         "10",
         "1000000",
         "",
         {},
         [](const Readings& r) { return numberText(r.settings.exposureTime); },
         [](Settings& s, const std::string& v) { s.exposureTime = numberFrom<double>(v); }},
        {"gain",
         Type::Float,
         "Gain in dB",
         "0",
         "24",
         "0.1",
         {},
         [](const Readings& r) { return numberText(r.settings.gain); },
         [](Settings& s, const std::string& v) { s.gain = numberFrom<double>(v); }},
        {"test_pattern", Type::Enum, "Pattern of the intensity part", "", "", "", patternNames(),
         [](const Readings& r) { return std::string(patternName(r.settings.pattern)); },
         [](Settings& s, const std::string& v) { s.pattern = patternNamed(v); }},
        {"parts",
         Type::Int,
         "Image parts: 1 intensity, 2 adds depth (Mono16, mm), 3 adds confidence (Mono8), 4 adds "
         "surface normals (RGB8)",
         "1",
         "4",
         "1",
         {},
         [](const Readings& r) { return numberText(r.settings.parts); },
         [](Settings& s, const std::string& v) { s.parts = numberFrom<int>(v); }},
        {"sensor_temperature",
         Type::Float,
         "Simulated sensor temperature in degrees Celsius",
         "",
         "",
         "",
         {},
         [](const Readings& r) { return Text::fixed(r.sensorTemperature, 1); },
         nullptr},
        {"serial_number",
         Type::String,
         "Serial number",
         "",
         "",
         "",
         {},
         [](const Readings& r) { return r.serialNumber; },
         nullptr},
    };
    return s_table;
}

const ParameterInfo* findParameter(const std::string& name) {
    for (const ParameterInfo& info : parameterTable()) {
        if (info.name == name) {
            return &info;
        }
    }
    return nullptr;
}

void refuseOutside(const ParameterInfo& info, const std::string& text) {
    refuse(quoted(info.name) + " must be between " + info.min + " and " + info.max + ", got " +
           text);
}

void refuseIncrement(const ParameterInfo& info, const std::string& text) {
    refuse(quoted(info.name) + " must be a multiple of the increment " + info.increment + ", got " +
           text);
}

std::string validateEnum(const ParameterInfo& info, const std::string& text) {
    if (std::find(info.symbolics.begin(), info.symbolics.end(), text) == info.symbolics.end()) {
        refuse(quoted(text) + " is not a value of " + quoted(info.name) + " (choose from " +
               Text::joined(info.symbolics, ", ") + ")");
    }
    return text;
}

std::string validateInt(const ParameterInfo& info, const std::string& text) {
    const auto parsed = Text::wholeNumber<long long>(text);
    if (!parsed) {
        refuse(quoted(text) + " is not an integer (" + quoted(info.name) + " is an int)");
    }
    const long long value = *parsed;
    const auto min = numberFrom<long long>(info.min);
    if (value < min || value > numberFrom<long long>(info.max)) {
        refuseOutside(info, text);
    }
    if ((value - min) % numberFrom<long long>(info.increment) != 0) {
        refuseIncrement(info, text);
    }
    return numberText(value);
}

std::string validateFloat(const ParameterInfo& info, const std::string& text) {
    const auto parsed = Text::wholeNumber<double>(text);
    if (!parsed || !std::isfinite(*parsed)) {
        refuse(quoted(text) + " is not a finite number (" + quoted(info.name) + " is a float)");
    }
    const double value = *parsed;
    const auto min = numberFrom<double>(info.min);
    if (value < min || value > numberFrom<double>(info.max)) {
        refuseOutside(info, text);
    }
    const double increment = Text::wholeNumber<double>(info.increment).value_or(0.0);
    if (increment > 0.0) {
        const double steps = (value - min) / increment;
        if (std::fabs(steps - std::round(steps)) > 1e-6) {
            refuseIncrement(info, text);
        }
    }
    return numberText(value);
}

/// Checks \p text against the parameter called \p name; returns its canonical text.
std::pair<const ParameterInfo*, std::string> validate(const std::string& name,
                                                      const std::string& text) {
    const ParameterInfo* info = findParameter(name);
    if (info == nullptr && name != "Version") { // "Version" is the one the camera base adds
        refuse("unknown parameter " + quoted(name));
    }
    if (info == nullptr || info->apply == nullptr) {
        refuse(quoted(name) + " is read-only");
    }
    const std::string canonical = info->type == SDK::ParameterType::Enum ? validateEnum(*info, text)
                                  : info->type == SDK::ParameterType::Int
                                      ? validateInt(*info, text)
                                      : validateFloat(*info, text);
    return {info, canonical};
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

/// The parts after the intensity part, in order: what they show, their fixed format and how
/// they are drawn.
struct ScenePart {
    const char* label;
    const char* format;
    const char* unit; // of the values, or null
    void (*fill)(std::uint8_t* out, const FrameSetup& setup);
};

constexpr ScenePart s_sceneParts[] = {{"depth", "Mono16", "mm", fillDepth},
                                      {"confidence", "Mono8", nullptr, fillConfidence},
                                      {"normal", "RGB8", nullptr, fillNormals}};

SDK::PixelFormatInfo formatInfo(std::string_view name) {
    const auto info = SDK::pixelFormatInfo(name);
    if (!info) {
        throw std::logic_error("simcam: unknown pixel format " + std::string(name));
    }
    return *info;
}

} // namespace

const std::vector<std::string>& intensityFormats() {
    // The first three were the only ones at first; the others follow, so old lists stay first.
    static const std::vector<std::string> s_formats{"Mono8",   "Mono16",   "RGB8",      "BGR8",
                                                    "RGBa8",   "BGRa8",    "Mono10",    "Mono12",
                                                    "Mono12p", "BayerRG8", "BayerRG12", "YUV422_8"};
    return s_formats;
}

SimCamera::SimCamera(const std::string& id, int index, SDK::PluginLogger& logger)
    : Camera(id), m_logger(logger),
      m_serialNumber("SIM-" + std::string(index < 10 ? "000" : "00") + numberText(index)),
      m_seed(0x5EED0000u + static_cast<std::uint32_t>(index)) {
    setVersion(OSTREL_SIMCAM_VERSION);
    // The cameras differ visibly from the start.
    m_settings.pattern = index % 2 == 0 ? TestPattern::Gradient : TestPattern::Checkerboard;
    for (std::size_t part = 0; part <= std::size(s_sceneParts); ++part) {
        m_pools.push_back(std::make_shared<BufferPool>());
    }
}

SDK::CameraStatus SimCamera::getStatus() {
    return SDK::CameraStatus(isConnected() ? SDK::CameraStatus::Status::Online
                                           : SDK::CameraStatus::Status::Offline);
}

void SimCamera::connectCamera() {
    m_paced = false;
    OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                   cameraUniqueId() + " connected: " + numberText(m_settings.width) + "x" +
                       numberText(m_settings.height) + " " + m_settings.pixelFormat + ", " +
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

std::vector<SDK::CameraParameter> SimCamera::getConfig() {
    const Readings readings{m_settings, sensorTemperature(), m_serialNumber};
    std::vector<SDK::CameraParameter> parameters;
    parameters.reserve(parameterTable().size());
    for (const ParameterInfo& info : parameterTable()) {
        SDK::CameraParameter parameter = SDK::CameraParameter::CreateParameter(
            info.type, info.name, info.read(readings), info.description, info.apply == nullptr);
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

std::string SimCamera::setOne(const std::string& name, const std::string& text) {
    const auto [info, canonical] = validate(name, text);
    const double frameRate = m_settings.frameRate;
    info->apply(m_settings, canonical);
    if (m_settings.frameRate != frameRate) {
        m_paced = false; // the new period starts with the next frame
    }
    return canonical;
}

std::vector<SDK::CameraParameterStatus>
SimCamera::setConfig(const std::vector<SDK::CameraParameter>& parameters) {
    return Common::applyInOrder(
        parameters,
        [this](const std::string& name, const std::string& text) { return setOne(name, text); },
        [this](const std::string& name, const std::string& canonical) {
            OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                           cameraUniqueId() + ": " + name + " = " + canonical);
        },
        m_logger, cameraUniqueId());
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
    const FrameSetup setup{s.width, s.height, frame, m_seed};
    const double brightness = s.exposureTime / 10000.0 * std::pow(10.0, s.gain / 20.0);

    auto image = std::make_unique<SDK::Image>();
    for (int part = 0; part < s.parts; ++part) {
        const ScenePart* scene = part == 0 ? nullptr : &s_sceneParts[part - 1];
        const SDK::PixelFormatInfo format = formatInfo(scene ? scene->format : s.pixelFormat);
        // A reused buffer, handed over without a copy; the fills write every byte of it.
        auto data = m_pools[static_cast<std::size_t>(part)]->take(*format.imageBytes(
            static_cast<std::uint64_t>(s.width), static_cast<std::uint64_t>(s.height)));
        if (scene == nullptr) {
            fillIntensity(data->data(), setup, format, s.pattern, brightness);
        } else {
            scene->fill(data->data(), setup);
            burnNumber(data->data(), s.width, s.height, format.bitsPerPixel / 8, frame);
        }

        SDK::ImageDetail detail(
            SDK::CameraInformation(cameraUniqueId(), scene ? scene->label : "intensity"),
            SDK::ImageInformation(frame, s.width, s.height, std::string(format.name)),
            SDK::PTPInformation("Slave", ptpTimestampNow()));
        detail.addMetadata("exposure_time", s.exposureTime);
        detail.addMetadata("gain", s.gain);
        detail.addMetadata("pattern", std::string(scene ? "scene" : patternName(s.pattern)));
        detail.addMetadata("crc32", crc32Of(data->data(), data->size()));
        if (scene != nullptr && scene->unit != nullptr) {
            detail.addMetadata("unit", std::string(scene->unit));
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
