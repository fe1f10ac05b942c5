// Entry point of the simulated camera plug-in, libostrel-simcam.so.

#include "SimCamera.h"

#include <Ostrel/SDK/Plugin.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The position in this list is the index handed to SimCamera, so reordering it changes a camera's
// serial number, noise and default pattern.
const std::vector<std::string>& simcamCameraIds() {
    static const std::vector<std::string> s_ids{"sim-0", "sim-1"};
    return s_ids;
}

// Built on first use and kept until the program's static objects are destroyed, because the
// cameras hold a reference to it.
Ostrel::SDK::PluginLogger& simcamLogger() {
    static Ostrel::SDK::PluginLogger s_logger("simcam");
    return s_logger;
}

std::vector<std::string> listSimcamCameras() {
    return simcamCameraIds();
}

std::unique_ptr<Ostrel::SDK::Camera> createSimcamCamera(const std::string& id) {
    const std::vector<std::string>& ids = simcamCameraIds();
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (ids[index] == id) {
            return std::make_unique<Ostrel::Simcam::SimCamera>(id, static_cast<int>(index),
                                                               simcamLogger());
        }
    }
    // The message spells the ids out, so it has to change together with simcamCameraIds.
    throw std::invalid_argument("simcam has no camera '" + id + "' (cameras: sim-0, sim-1)");
}

} // namespace

OSTREL_SDK_PLUGIN("simcam", OSTREL_PLUGIN_VERSION, listSimcamCameras, createSimcamCamera,
                  simcamLogger());
