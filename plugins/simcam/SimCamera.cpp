/*
 * Turns adjustable settings into multi-part test frames at a paced rate. The constructor fills a
 * parameter table whose getters and setters work on m_settings, which acquireImage reads afresh
 * for the next frame. That call waits for the frame time, copies the settings, advances the
 * sequence counter, then draws part after part into pooled buffers and attaches metadata with a
 * checksum. Two constant tables steer it: one pairs patterns with names, the other describes the
 * parts that follow the intensity.
 */
#include "SimCamera.h"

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

// std::to_chars ignores the locale and gives the shortest text that reads back as the same value:
// 30.0 becomes "30", 29.97 stays "29.97". It writes no terminating zero, so the string's length
// comes from the end pointer.
template <typename T> std::string numberText(T value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)error; // 64 characters hold every int and every shortest double
    return std::string(buffer.data(), end);
}

struct PatternName {
    TestPattern pattern;
    const char* name;
};

// The one source for both directions and for the choices of "test_pattern". A pattern without an
// entry here could not be selected by name, and patternName would report it as "Gradient".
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

std::uint32_t crc32Of(const std::uint8_t* data, std::uint64_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        // zlib takes the length as uInt, which can be narrower than the 64-bit size, so a larger
        // buffer is fed in pieces. Each call continues from the CRC so far, which gives the same
        // result as a single pass.
        const auto chunk =
            static_cast<uInt>(std::min<std::uint64_t>(size, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

// Nanoseconds since the system clock's epoch, as decimal text. acquireImage calls this once per
// part, so the parts of one frame can carry slightly different times.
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

// Entry i is image part i + 1, as part 0 is the intensity. The upper limit of "parts" has to stay
// at the entry count plus one: acquireImage indexes this table without a check of its own.
constexpr ScenePart s_sceneParts[] = {{"depth", "Mono16", "mm", fillDepth},
                                      {"confidence", "Mono8", nullptr, fillConfidence},
                                      {"normal", "RGB8", nullptr, fillNormals}};

// Throws instead of returning an empty result, because the names come from the camera's own lists:
// an unknown one is a programming error, not bad input.
SDK::PixelFormatInfo formatInfo(std::string_view name) {
    const auto info = SDK::pixelFormatInfo(name);
    if (!info) {
        throw std::logic_error("simcam: unknown pixel format " + std::string(name));
    }
    return *info;
}

} // namespace

// Each name here must be known to SDK::pixelFormatInfo, or acquireImage throws once that format is
// selected. The list must also keep "Mono8", the default in Settings.
const std::vector<std::string>& intensityFormats() {
    // The first three were the only ones at first; the others follow, so old lists stay first.
    static const std::vector<std::string> s_formats{"Mono8",   "Mono16",   "RGB8",      "BGR8",
                                                    "RGBa8",   "BGRa8",    "Mono10",    "Mono12",
                                                    "Mono12p", "BayerRG8", "BayerRG12", "YUV422_8"};
    return s_formats;
}

// The index is padded to four digits, so 1 gives SIM-0001 and 12 gives SIM-0012. Adding it to the
// seed gives each index its own noise.
SimCamera::SimCamera(const std::string& id, int index, SDK::PluginLogger& logger)
    : Camera(id), m_logger(logger),
      m_serialNumber("SIM-" + std::string(index < 10 ? "000" : "00") + numberText(index)),
      m_seed(0x5EED0000u + static_cast<std::uint32_t>(index)) {
    setVersion(OSTREL_PLUGIN_VERSION);
    // The cameras differ visibly from the start.
    m_settings.pattern = index % 2 == 0 ? TestPattern::Gradient : TestPattern::Checkerboard;
    // Runs up to and including the table's size, for the intensity part comes on top: three scene
    // parts make four pools, indexed by part number.
    for (std::size_t part = 0; part <= std::size(s_sceneParts); ++part) {
        m_pools.push_back(std::make_shared<BufferPool>());
    }
    declareParameters();
}

// The lambdas hold a reference to m_settings or this camera's address, so they are valid for this
// very object only; a copied table would still act on the old one. Parameters declared with a
// getter alone are readings.
void SimCamera::declareParameters() {
    Settings& s = m_settings; // the functions live in m_parameters, as long as the camera
    m_parameters
        .addInt(
            "width", "Image width in pixels", [&s] { return s.width; },
            [&s](int width) { s.width = width; })
        .min(16)
        .max(4096)
        .increment(8);
    m_parameters
        .addInt(
            "height", "Image height in pixels", [&s] { return s.height; },
            [&s](int height) { s.height = height; })
        .min(16)
        .max(4096)
        .increment(8);
    m_parameters.addEnum(
        "pixel_format", "Pixel format of the intensity part", intensityFormats(),
        [&s] { return s.pixelFormat; },
        [&s](const std::string& format) { s.pixelFormat = format; });
    m_parameters
        .addFloat(
            "frame_rate", "Frames per second; acquisition waits for the next frame time",
            [&s] { return s.frameRate; },
            [this](double rate) {
                // A new rate's period starts with the next frame.
                m_paced = m_paced && rate == m_settings.frameRate;
                // Assigned after the comparison above, which needs the old rate. Setting the same
                // rate again keeps the running schedule.
                m_settings.frameRate = rate;
            })
        .min(0.1)
        .max(1000);
    m_parameters
        .addFloat(
            "exposure_time",
            "Exposure time in microseconds; brightness is proportional to it (10000 = unit)",
            [&s] { return s.exposureTime; }, [&s](double time) { s.exposureTime = time; })
        .min(10)
        .max(1000000);
    m_parameters
        .addFloat(
            "gain", "Gain in dB", [&s] { return s.gain; }, [&s](double gain) { s.gain = gain; })
        .min(0)
        .max(24)
        .increment(0.1);
    m_parameters.addEnum(
        "test_pattern", "Pattern of the intensity part", patternNames(),
        [&s] { return std::string(patternName(s.pattern)); },
        [&s](const std::string& name) { s.pattern = patternNamed(name); });
    m_parameters
        .addInt(
            "parts",
            "Image parts: 1 intensity, 2 adds depth (Mono16, mm), 3 adds confidence (Mono8), "
            "4 adds surface normals (RGB8)",
            [&s] { return s.parts; }, [&s](int parts) { s.parts = parts; })
        .min(1)
        .max(4)
        .increment(1);
    m_parameters
        .addFloat("sensor_temperature", "Simulated sensor temperature in degrees Celsius",
                  [this] { return sensorTemperature(); })
        .decimals(1);
    m_parameters.addString("serial_number", "Serial number", [this] { return m_serialNumber; });
}

SDK::CameraStatus SimCamera::getStatus() {
    return SDK::CameraStatus(isConnected() ? SDK::CameraStatus::Status::Online
                                           : SDK::CameraStatus::Status::Offline);
}

void SimCamera::connectCamera() {
    // Drops a frame time left from an earlier connection, so the first frame comes without a wait.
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
    // Scaling by 10 around the rounding keeps one decimal: 0 frames give 35.0, 300 give 35 + 10 *
    // (1 - 0.368) = 41.3.
    return std::round((35.0 + 10.0 * (1.0 - std::exp(-frames / 300.0))) * 10.0) / 10.0;
}

std::vector<SDK::CameraParameter> SimCamera::getConfig() {
    return m_parameters.records();
}

std::vector<SDK::CameraParameterStatus>
SimCamera::setConfig(const std::vector<SDK::CameraParameter>& parameters) {
    return m_parameters.setConfig(parameters, m_logger, cameraUniqueId(),
                                  [this](const std::string& name, const std::string& canonical) {
                                      // Only logs; the values reach m_settings through the setters
                                      // from declareParameters.
                                      OSTREL_SDK_LOG(m_logger, SDK::PluginLogLevel::Info,
                                                     cameraUniqueId() + ": " + name + " = " +
                                                         canonical);
                                  });
}

// Keeps a schedule without catching up. At 100 fps with a frame due at 50 ms, a call at 45 ms
// sleeps until 50 and sets the next to 60; a call at 73 ms returns at once and sets it to 83. The
// parameter's minimum of 0.1 keeps the division away from zero.
void SimCamera::waitForFrameTime() {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / m_settings.frameRate));
    auto now = std::chrono::steady_clock::now();
    if (m_paced && now < m_nextFrame) {
        std::this_thread::sleep_until(m_nextFrame);
        // Counts from the due time, not from the actual wake-up, so that late wake-ups don't add
        // up to a slower rate.
        now = m_nextFrame;
    }
    m_nextFrame = now + period;
    m_paced = true;
}

std::unique_ptr<SDK::Image> SimCamera::acquireImage() {
    waitForFrameTime();
    // One copy serves the whole frame, so its parts and metadata describe the same settings.
    const Settings s = m_settings;
    const std::uint32_t frame = increaseImageSequenceCounter();
    const FrameSetup setup{s.width, s.height, frame, m_seed};
    // Exposure acts linearly and 20 dB is a factor of ten: 5000 microseconds at 20 dB give 0.5 *
    // 10 = 5.
    const double brightness = s.exposureTime / 10000.0 * std::pow(10.0, s.gain / 20.0);

    auto image = std::make_unique<SDK::Image>();
    for (int part = 0; part < s.parts; ++part) {
        const ScenePart* scene = part == 0 ? nullptr : &s_sceneParts[part - 1];
        const SDK::PixelFormatInfo format = formatInfo(scene ? scene->format : s.pixelFormat);
        // A reused buffer, handed over without a copy; the fills write every byte of it.
        auto data = m_pools[static_cast<std::size_t>(part)]->take(*format.imageBytes(
            static_cast<std::uint64_t>(s.width), static_cast<std::uint64_t>(s.height)));
        // fillIntensity burns the frame number in itself; the scene fills don't, hence the extra
        // call in the other branch. Its bytes per pixel divide evenly, as the scene formats use
        // whole bytes: Mono16 gives 16 / 8 = 2.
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
        // Taken after the number is burnt in, so it covers the final pixels, and before the buffer
        // is moved into the image below.
        detail.addMetadata("crc32", crc32Of(data->data(), data->size()));
        if (scene != nullptr && scene->unit != nullptr) {
            detail.addMetadata("unit", std::string(scene->unit));
        }
        image->addImagePart(std::move(data), detail);
    }
    image->addCustomField("serial_number", m_serialNumber);
    // Read after the counter went up, so the temperature already includes this frame.
    image->addCustomField("sensor_temperature", sensorTemperature());
    image->addCustomField("frame_rate", s.frameRate);
    image->addCustomField("simulated", true);
    return image;
}

} // namespace Ostrel::Simcam
