// The checks of connecting a camera again and of disconnecting it.

#include "../Checks.h"
#include "../Support.h"

#include <Ostrel/Common/Text.h>

namespace Ostrel::Conformance {

namespace {

using Text::decimal;

// Disconnects and reconnects a camera several times, then tests a final disconnect on its own.
// Both checks work on the camera held by the context and ask it for its state after the calls,
// since a call that returns does not prove that the state changed. A passing reconnect check
// leaves the camera connected.
constexpr int s_reconnectCycles = 3;

Outcome lifecycleReconnect(Context& context) {
    SDK::Camera& camera = context.device();
    for (int cycle = 1; cycle <= s_reconnectCycles; ++cycle) {
        const std::string when = "in cycle " + decimal(cycle);
        call(context, "disconnect " + when, [&] { camera.disconnect(); });
        // The flag is the connection state expected at this point: false after the disconnect,
        // true after the connect below. An empty result means no fault.
        if (auto fault = stateFault(context, false, "after disconnect " + when)) {
            return fail(*fault);
        }
        call(context, "connect " + when, [&] { camera.connect(); });
        if (auto fault = stateFault(context, true, "after connect " + when)) {
            return fail(*fault);
        }
        // The image lives only for this cycle, so it is released before the next disconnect.
        const auto image = call(context, "safeAcquireImage after connect " + when,
                                [&] { return camera.safeAcquireImage(); });
        // The null test must come first, as `count()` is called through the pointer.
        if (!image || image->count() < 1) {
            return fail("no image, or one without parts, after connect " + when);
        }
    }
    return pass(decimal(s_reconnectCycles) +
                " cycles of disconnect and connect, the status following, an image after each");
}

Outcome lifecycleDisconnect(Context& context) {
    // No image is taken and nothing is connected again here, so the camera stays disconnected
    // afterwards.
    call(context, "disconnect", [&] { context.device().disconnect(); });
    if (context.device().isConnected()) {
        return fail("disconnect returned, but isConnected() is true");
    }
    return pass("disconnected");
}

} // namespace

Area lifecycleChecks() {
    constexpr Scope C = Scope::Camera;
    return {
        "lifecycle",
        {
            {"lifecycle.reconnect",
             C,
             {"camera.status-offline", "camera.status-online", "image.parts"},
             lifecycleReconnect,
             "three cycles of `disconnect` and `connect`, the status following each, with an "
             "image after each connect",
             "a camera that cannot be connected again once disconnected, or whose status or "
             "images do not follow"},
            {"lifecycle.disconnect",
             C,
             {"camera.connect"},
             lifecycleDisconnect,
             "`disconnect` returns and the camera counts as disconnected",
             "a disconnect that throws, or returns with the camera still counting as connected"},
        }};
}

} // namespace Ostrel::Conformance
