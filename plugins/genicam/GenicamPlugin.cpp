// Entry point of the GenICam camera plug-in, libostrel-genicam.so: every GigE Vision and USB3
// Vision device Aravis finds is a camera, named by its Aravis device id.

#include "GenicamCamera.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/Plugin.h>
#include <algorithm>
#include <arv.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

Ostrel::SDK::PluginLogger& genicamLogger() {
    static Ostrel::SDK::PluginLogger s_logger("genicam");
    return s_logger;
}

/// The variable that names cameras discovery cannot see (another subnet, no broadcast), by
/// address: entries separated by commas or blanks.
constexpr const char* kAddressVariable = "OSTREL_GENICAM_ADDRESSES";

std::vector<std::string> namedAddresses() {
    std::vector<std::string> addresses;
    const char* text = std::getenv(kAddressVariable);
    std::string entry;
    for (const char* at = text != nullptr ? text : "";; ++at) {
        if (*at == '\0' || *at == ',' || *at == ' ' || *at == '\t') {
            if (!entry.empty()) {
                addresses.push_back(entry);
                entry.clear();
            }
            if (*at == '\0') {
                break;
            }
        } else {
            entry += *at;
        }
    }
    return addresses;
}

/// The ids of the devices in Aravis's list (as the last discovery left it), then the addresses
/// named in OSTREL_GENICAM_ADDRESSES.
std::vector<std::string> knownCameras() {
    std::vector<std::string> ids;
    const unsigned int count = arv_get_n_devices();
    for (unsigned int index = 0; index < count; ++index) {
        if (const char* id = arv_get_device_id(index)) {
            ids.emplace_back(id);
        }
    }
    for (const std::string& address : namedAddresses()) {
        if (std::find(ids.begin(), ids.end(), address) == ids.end()) {
            ids.push_back(address);
        }
    }
    return ids;
}

std::atomic<bool> s_discovered{false};

// Discovery: GigE Vision devices by broadcast on every interface, USB3 Vision devices on the bus.
std::vector<std::string> listGenicamCameras() {
    arv_update_device_list();
    s_discovered = true;
    return knownCameras();
}

// Opens nothing: connecting tells whether the device answers. Only a listed id makes a camera
// (the last discovery's, without discovering again when there was one).
std::unique_ptr<Ostrel::SDK::Camera> createGenicamCamera(const std::string& id) {
    const std::vector<std::string> ids = s_discovered ? knownCameras() : listGenicamCameras();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        throw std::invalid_argument(
            "genicam has no camera '" + id + "' (cameras: " +
            (ids.empty() ? std::string("none found") : Ostrel::Text::joined(ids, ", ")) +
            "; a camera discovery cannot see is named by its IP address in " + kAddressVariable +
            ")");
    }
    return std::make_unique<Ostrel::Genicam::GenicamCamera>(id, genicamLogger());
}

} // namespace

OSTREL_SDK_PLUGIN("genicam", OSTREL_PLUGIN_VERSION, listGenicamCameras, createGenicamCamera,
                  genicamLogger());
