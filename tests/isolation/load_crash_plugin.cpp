// The "load-crash" test plug-in, libostrel-test-load-crash.so: a constructor function writes
// through a null pointer, so loading it kills the process that loads it.

#include <Ostrel/SDK/Plugin.h>
#include <cstdint>

namespace {

// Runs when the library is loaded, before its entry function can be called.
__attribute__((constructor, used)) void crashWhileLoading() {
    // An address in the never-mapped first page (not null, which the undefined behaviour
    // sanitizer would report and exit on): a genuine SIGSEGV in every build.
    volatile int* volatile nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{16});
    *nowhere = 1;
}

std::vector<std::string> noCameras() {
    return {};
}

std::unique_ptr<Ostrel::SDK::Camera> noCamera(const std::string&) {
    return nullptr;
}

Ostrel::SDK::PluginLogger& loadCrashLogger() {
    static Ostrel::SDK::PluginLogger s_logger("load-crash");
    return s_logger;
}

} // namespace

OSTREL_SDK_PLUGIN("load-crash", "0.1", noCameras, noCamera, loadCrashLogger());
