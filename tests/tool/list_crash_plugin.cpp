// The "list-crash" test plug-in (libostrel-test-list-crash.so) for `ostrel check`: listing its
// cameras crashes with SIGSEGV, and its factory refuses every id. So the first plug-in check
// that calls into it dies, and the checks after it show whether the run goes on.

#include <Ostrel/SDK/Plugin.h>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Ostrel::SDK;

PluginLogger& listCrashLogger() {
    static PluginLogger s_logger("test-list-crash");
    return s_logger;
}

std::vector<std::string> crashingCameraIds() {
    OSTREL_SDK_LOG(listCrashLogger(), PluginLogLevel::Warning, "listing the cameras crashes");
    // An address in the never-mapped first page (not null, which the undefined behaviour
    // sanitizer would report and exit on): a genuine SIGSEGV in every build.
    volatile int* volatile nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{16});
    *nowhere = 1;
    return {};
}

std::unique_ptr<Camera> refuseCamera(const std::string& id) {
    throw std::invalid_argument("no camera " + id);
}

} // namespace

OSTREL_SDK_PLUGIN("test-list-crash", "0.1", crashingCameraIds, refuseCamera, listCrashLogger());
