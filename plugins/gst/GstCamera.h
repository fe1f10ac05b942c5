#ifndef OSTREL_GST_GSTCAMERA_H
#define OSTREL_GST_GSTCAMERA_H

// A GStreamer source as a camera: a webcam the device monitor found, the test pattern, or a
// source pipeline the user describes, converted to the size, pixel format and rate asked for.

#include "GstSource.h"

#include <Ostrel/PluginKit/ParameterTable.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Gst {

/// The camera ids that are not devices.
inline constexpr const char* kTestCamera = "test";
inline constexpr const char* kPipelineCamera = "pipeline";

enum class SourceKind { Test, Pipeline, Device };

/// What the camera's parameters say, in typed form. 0 for a size or rate takes the source's own.
struct Settings {
    std::string pipeline;
    int width = 0;
    int height = 0;
    std::string pixelFormat = "RGB8";
    double frameRate = 0;
    std::string caps = "any"; // of a device: one of the caps it offers, or any
    int queueLength = 4;
    double timeout = 5; // seconds
};

/// The video sources the device monitor finds, by id (the device path where there is one), each
/// with a reference the caller owns.
std::vector<std::pair<std::string, GstDevice*>> videoDevices();

class GstCamera : public Ostrel::SDK::Camera {
public:
    GstCamera(const std::string& id, SourceKind kind, Ostrel::SDK::PluginLogger& logger);
    ~GstCamera() override;

    Ostrel::SDK::CameraStatus getStatus() override;

protected:
    std::unique_ptr<Ostrel::SDK::Image> acquireImage() override;
    std::vector<Ostrel::SDK::CameraParameter> getConfig() override;
    std::vector<Ostrel::SDK::CameraParameterStatus>
    setConfig(const std::vector<Ostrel::SDK::CameraParameter>& parameters) override;
    void connectCamera() override;
    void disconnectCamera() override;

private:
    /// Declares the parameters of this kind of camera in m_parameters, in the order getConfig
    /// lists them.
    void declareParameters();
    /// (Re)builds and starts the pipeline from the settings.
    void start();
    SourcePlan sourcePlan() const;
    std::vector<std::string> deviceCaps() const;

    SourceKind m_kind;
    Ostrel::SDK::PluginLogger& m_logger;
    Settings m_settings;
    GstDevice* m_device = nullptr; // found at connect
    std::unique_ptr<GstSource> m_source;
    bool m_changed = false; // settings changed since the pipeline was built
    /// Reads and writes m_settings of this camera.
    PluginKit::ParameterTable m_parameters;
};

} // namespace Ostrel::Gst

#endif // OSTREL_GST_GSTCAMERA_H
