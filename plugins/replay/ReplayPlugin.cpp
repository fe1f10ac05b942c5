// Entry point of the replay camera plug-in, libostrel-replay.so: a camera per recording file.

#include "ReplayCamera.h"

#include <Ostrel/SDK/Plugin.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

Ostrel::SDK::PluginLogger& replayLogger() {
    static Ostrel::SDK::PluginLogger s_logger("replay");
    return s_logger;
}

/// The variable that lists recordings as cameras: paths separated by commas or blanks.
constexpr const char* kFilesVariable = "OSTREL_REPLAY_FILES";

/// The files named in OSTREL_REPLAY_FILES, in order, each once.
std::vector<std::string> listReplayCameras() {
    std::vector<std::string> files;
    const char* text = std::getenv(kFilesVariable);
    std::string entry;
    for (const char* at = text != nullptr ? text : "";; ++at) {
        if (*at == '\0' || *at == ',' || *at == ' ' || *at == '\t') {
            if (!entry.empty() && std::find(files.begin(), files.end(), entry) == files.end()) {
                files.push_back(entry);
            }
            entry.clear();
            if (*at == '\0') {
                break;
            }
        } else {
            entry += *at;
        }
    }
    return files;
}

/// A camera for a listed file or any existing one; the file is opened (and checked) when the
/// camera connects. An id that is neither names no camera.
std::unique_ptr<Ostrel::SDK::Camera> createReplayCamera(const std::string& path) {
    const std::vector<std::string> listed = listReplayCameras();
    std::error_code error;
    if (std::find(listed.begin(), listed.end(), path) == listed.end() &&
        (path.empty() || !std::filesystem::is_regular_file(path, error))) {
        throw std::invalid_argument("replay has no camera '" + path +
                                    "': a camera is a recording file, and there is no such file");
    }
    return std::make_unique<Ostrel::Replay::ReplayCamera>(path, replayLogger());
}

} // namespace

OSTREL_SDK_PLUGIN("replay", OSTREL_PLUGIN_VERSION, listReplayCameras, createReplayCamera,
                  replayLogger());
