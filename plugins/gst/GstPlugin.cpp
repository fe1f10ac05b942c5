// Entry point of the GStreamer camera plug-in, libostrel-gst.so: the test pattern, a described
// pipeline, and every video source the device monitor finds.

#include "GstCamera.h"

#include <Ostrel/SDK/Plugin.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace Gst = Ostrel::Gst;

// Built on the first call and then shared: GstCamera stores a reference to this logger, so it has
// to outlive the cameras, which a function-local static does.
Ostrel::SDK::PluginLogger& gstLogger() {
    static Ostrel::SDK::PluginLogger s_logger("gst");
    return s_logger;
}

std::vector<std::string> listGstCameras() {
    std::vector<std::string> ids{Gst::kTestCamera, Gst::kPipelineCamera};
    for (auto& [id, device] : Gst::videoDevices()) {
        ids.push_back(id);
        // videoDevices() hands over one reference per device, and only the id is needed here, so
        // each is given back at once.
        gst_object_unref(device);
    }
    return ids;
}

std::unique_ptr<Ostrel::SDK::Camera> createGstCamera(const std::string& id) {
    Gst::ensureGstreamer();
    if (id == Gst::kTestCamera) {
        return std::make_unique<Gst::GstCamera>(id, Gst::SourceKind::Test, gstLogger());
    }
    if (id == Gst::kPipelineCamera) {
        return std::make_unique<Gst::GstCamera>(id, Gst::SourceKind::Pipeline, gstLogger());
    }
    bool found = false;
    for (auto& [deviceId, device] : Gst::videoDevices()) {
        // No early exit on a match: the loop must reach the remaining devices to release their
        // references. Once true, found stays true, so a duplicate id does no harm.
        found = found || deviceId == id;
        gst_object_unref(device);
    }
    if (!found) {
        throw std::invalid_argument("gst has no camera '" + id +
                                    "' (cameras: test, pipeline and the video devices found)");
    }
    return std::make_unique<Gst::GstCamera>(id, Gst::SourceKind::Device, gstLogger());
}

} // namespace

OSTREL_SDK_PLUGIN("gst", OSTREL_PLUGIN_VERSION, listGstCameras, createGstCamera, gstLogger());
