#ifndef OSTREL_CONFORMANCE_CHECKS_H
#define OSTREL_CONFORMANCE_CHECKS_H

// What the checks are made of: an entry of the table (a name, the checks it needs, the function
// that decides it, and what it passes and protects against), the outcome it answers, and the
// context it works on. Each area of checks (checks/<area>.cpp) gives its entries through one of
// the functions at the end; CheckTable.cpp puts them together in the order they run.

#include <Ostrel/Conformance/Conformance.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Image.h>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Ostrel::Conformance {

namespace SDK = Ostrel::SDK;

/// A check's verdict and why.
struct Outcome {
    Verdict verdict;
    std::string reason;
};

inline Outcome pass(std::string reason) {
    return {Verdict::Pass, std::move(reason)};
}
inline Outcome fail(std::string reason) {
    return {Verdict::Fail, std::move(reason)};
}
inline Outcome skip(std::string reason) {
    return {Verdict::Skip, std::move(reason)};
}

/// Thrown inside a check to fail it with this message; a plug-in call that throws becomes one.
class Fault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What the checks of one camera share: the camera, its configuration as config.get read it,
/// and the images image.acquire took.
struct CameraState {
    std::string id;
    std::shared_ptr<SDK::Camera> camera;
    std::vector<SDK::CameraParameter> config;
    std::vector<std::unique_ptr<SDK::Image>> images;
};

/// Told of each plug-in call the checks make: when it starts and when it returned. Any thread may
/// call it; it must not throw but std::bad_alloc.
class CallObserver {
public:
    virtual ~CallObserver() = default;
    virtual void starting(const std::string& what) = 0;
    virtual void returned() = 0;
};

/// What a check works on. The runner owns it; a check fills in what later checks build on
/// (plugin.load the plug-in, plugin.camera-ids the ids, the camera checks the CameraState).
struct Context {
    const Options& options;
    CallObserver& calls;
    std::shared_ptr<Host::Plugin> plugin;
    std::vector<std::string> listedIds; ///< as the plug-in listed them (plugin.camera-ids)
    CameraState* camera = nullptr;      ///< the camera being checked (camera checks only)

    SDK::Camera& device() const { return *camera->camera; }
};

/// Runs one plug-in call: its return counts as progress for the time limit, and whatever it
/// throws becomes a Fault naming the call.
template <typename Call> auto call(Context& context, const std::string& what, Call&& body) {
    try {
        context.calls.starting(what);
        if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
            body();
            context.calls.returned();
        } else {
            auto result = body();
            context.calls.returned();
            return result;
        }
    } catch (const std::exception& error) {
        throw Fault(what + " threw: " + error.what());
    } catch (...) {
        throw Fault(what + " threw an exception not derived from std::exception");
    }
}

/// Whether a check runs once for the plug-in or once for each camera.
enum class Scope { Plugin, Camera };

/// One entry of the table of checks.
struct Check {
    const char* name;
    Scope scope;
    std::vector<const char*> needs; ///< checks that must have passed (of the same camera)
    Outcome (*run)(Context&);       ///< decides the check; may throw (a throw fails it)
    const char* passes;             ///< one line: when it passes (the README's table)
    const char* protects;           ///< one line: the fault it catches
};

/// The checks of one area, in the order they run.
struct Area {
    const char* name;
    std::vector<Check> checks;
};

// The areas (checks/<area>.cpp). The camera's own checks come in two parts: creating and
// connecting it come first, destroying it after everything else that needs the camera.
Area pluginChecks();
Area cameraOpeningChecks();
Area configurationChecks();
Area imageChecks();
Area threadChecks();
Area lifecycleChecks();
Area cameraClosingChecks();
Area resourceChecks();

/// Every check, in the order they run: the areas above, one after the other.
const std::vector<Check>& checks();
/// The scope of the check \p name. \throws std::logic_error for a name not in the table.
Scope scopeOf(const std::string& name);

} // namespace Ostrel::Conformance

#endif // OSTREL_CONFORMANCE_CHECKS_H
