#ifndef OSTREL_GENICAM_GENICAMCAMERA_H
#define OSTREL_GENICAM_GENICAMCAMERA_H

// One GigE Vision or USB3 Vision camera through Aravis: its node map as parameters, and
// continuous acquisition from a pool of stream buffers handed to the images without a copy.

#include "NodeMap.h"
#include "StreamPool.h"

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <arv.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Genicam {

/// The plug-in's own settings, listed after the device's features.
struct StreamSettings {
    int bufferCount = 8;         ///< "StreamBufferCount": buffers queued in the stream
    double timeoutSeconds = 2.0; ///< "AcquisitionTimeout": the longest wait for one frame
};

class GenicamCamera : public SDK::Camera {
public:
    /// \p id is an Aravis device id, or anything Aravis opens a device by (an IP address).
    GenicamCamera(const std::string& id, SDK::PluginLogger& logger);
    ~GenicamCamera() override;

    SDK::CameraStatus getStatus() override;

protected:
    std::unique_ptr<SDK::Image> acquireImage() override;
    std::vector<SDK::CameraParameter> getConfig() override;
    std::vector<SDK::CameraParameterStatus>
    setConfig(const std::vector<SDK::CameraParameter>& parameters) override;
    void connectCamera() override;
    void disconnectCamera() override;

private:
    std::string setOne(const std::string& name, const std::string& text);
    void startStream();
    void stopStream();
    void close();
    [[noreturn]] void throwTimeout() const;
    std::unique_ptr<SDK::Image> toImage(ArvBuffer* buffer);
    std::string formatName(std::int64_t code) const;

    SDK::PluginLogger& m_logger;
    StreamSettings m_settings;
    ArvCamera* m_camera = nullptr;
    std::unique_ptr<NodeMap> m_nodes;
    std::shared_ptr<StreamPool> m_pool;
    std::string m_ptpStatus = "Disabled";
    std::uint64_t m_incompleteFrames = 0;
    /// Set by Aravis's heartbeat thread when the device stops answering.
    std::atomic<bool> m_controlLost{false};
    unsigned long m_controlLostHandler = 0;
};

} // namespace Ostrel::Genicam

#endif // OSTREL_GENICAM_GENICAMCAMERA_H
