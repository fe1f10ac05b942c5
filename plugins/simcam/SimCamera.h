#ifndef OSTREL_SIMCAM_SIMCAMERA_H
#define OSTREL_SIMCAM_SIMCAMERA_H

// The simulated camera: a configurable pattern generator that behaves like a small 3D camera.

#include "BufferPool.h"
#include "Patterns.h"

#include <Ostrel/PluginKit/ParameterTable.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Simcam {

/// What the camera's parameters currently say, in typed form.
struct Settings {
    int width = 640;
    int height = 480;
    std::string pixelFormat = "Mono8"; // of the intensity part; one of intensityFormats()
    double frameRate = 30.0;           // frames per second; paces acquisition
    double exposureTime = 10000;       // microseconds; 10000 is unit brightness
    double gain = 0.0;                 // dB
    TestPattern pattern = TestPattern::Gradient;
    int parts = 1; // 1 intensity, 2 + depth, 3 + confidence, 4 + normals
};

/// The pixel formats the intensity part can take, in the order "pixel_format" lists them.
const std::vector<std::string>& intensityFormats();

/// One simulated camera. Parts of an image, in order: "intensity" (the pixel format),
/// "depth" (Mono16, millimetres), "confidence" (Mono8), "normal" (RGB8).
class SimCamera : public Ostrel::SDK::Camera {
public:
    /// \p index selects the serial number, noise seed and default pattern of sim-<index>.
    SimCamera(const std::string& id, int index, Ostrel::SDK::PluginLogger& logger);

    Ostrel::SDK::CameraStatus getStatus() override;

protected:
    std::unique_ptr<Ostrel::SDK::Image> acquireImage() override;
    std::vector<Ostrel::SDK::CameraParameter> getConfig() override;
    std::vector<Ostrel::SDK::CameraParameterStatus>
    setConfig(const std::vector<Ostrel::SDK::CameraParameter>& parameters) override;
    void connectCamera() override;
    void disconnectCamera() override;

private:
    /// Declares the parameters in m_parameters, in the order getConfig lists them.
    void declareParameters();
    double sensorTemperature() const;
    void waitForFrameTime();

    Ostrel::SDK::PluginLogger& m_logger;
    std::string m_serialNumber;
    std::uint32_t m_seed;
    Settings m_settings;
    std::chrono::steady_clock::time_point m_nextFrame{};
    bool m_paced = false;
    /// One per part position: the parts' pixel buffers, reused once they come back.
    std::vector<std::shared_ptr<BufferPool>> m_pools;
    /// Reads and writes m_settings (and the two readings) of this camera.
    PluginKit::ParameterTable m_parameters;
};

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_SIMCAMERA_H
