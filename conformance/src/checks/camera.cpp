// The checks of a camera's own life: created with the id asked for, its status before and after
// connect, connect itself, and at the end its destruction through the plug-in.

#include "../Checks.h"
#include "../Support.h"

#include <Ostrel/Common/Text.h>

namespace Ostrel::Conformance {

namespace {

Outcome cameraCreate(Context& context) {
    CameraState& state = *context.camera;
    // The camera is stored before its id is compared, so one with the wrong id still stays in the
    // state after the failure.
    state.camera = call(context, "creating the camera",
                        [&] { return context.plugin->createCamera(state.id); });
    const std::string& made = state.camera->cameraUniqueId();
    if (made != state.id) {
        return fail("asked for " + Text::quoted(state.id) +
                    ", the factory made a camera with the id " + Text::quoted(made));
    }
    return pass("created, with the id asked for");
}

Outcome cameraStatusOffline(Context& context) {
    // The expected flag false asks for two things at once: the text "OFFLINE" and isConnected()
    // being false. A fault names the first of them that does not hold.
    if (auto fault = stateFault(context, false, "before connect")) {
        return fail(*fault);
    }
    return pass("OFFLINE before connect");
}

Outcome cameraConnect(Context& context) {
    call(context, "connect", [&] { context.device().connect(); });
    // A normal return from connect is not taken as proof. The flag is read afterwards, so a
    // connect that gives up quietly fails here.
    if (!context.device().isConnected()) {
        return fail("connect returned, but isConnected() is false");
    }
    return pass("connected");
}

Outcome cameraStatusOnline(Context& context) {
    if (auto fault = stateFault(context, true, "after connect")) {
        return fail(*fault);
    }
    return pass("ONLINE after connect");
}

Outcome cameraDestroy(Context& context) {
    // The images held in the state are dropped before the camera, so none of them outlives it
    // there.
    context.camera->images.clear();
    // The state lets go of the camera inside call, like the other plug-in calls here, and not at
    // some later moment when the state itself goes away.
    call(context, "destroying the camera", [&] { context.camera->camera.reset(); });
    return pass("destroyed through the plug-in");
}

} // namespace

// The offline check and connect both name just camera.create as their prerequisite, so it is their
// order in this list that puts the offline check first. It has to stay there, because a connected
// camera no longer reports OFFLINE.
Area cameraOpeningChecks() {
    constexpr Scope C = Scope::Camera;
    return {"camera",
            {
                {"camera.create",
                 C,
                 {"plugin.load"},
                 cameraCreate,
                 "the camera is created with the id asked for",
                 "a factory that throws, or makes a camera with another id than the one asked "
                 "for"},
                {"camera.status-offline",
                 C,
                 {"camera.create"},
                 cameraStatusOffline,
                 "`getStatus` is `OFFLINE` and `isConnected()` false before connect",
                 "a camera that reports itself connected before any host connected it"},
                {"camera.connect",
                 C,
                 {"camera.create"},
                 cameraConnect,
                 "`connect` returns and the camera counts as connected",
                 "a connect that throws, or returns without the camera counting as connected"},
                {"camera.status-online",
                 C,
                 {"camera.connect"},
                 cameraStatusOnline,
                 "`getStatus` is `ONLINE` after connect",
                 "a status that does not follow connect, so hosts show a connected camera as "
                 "offline"},
            }};
}

// A separate list under the same area name, so that the checks of other areas can be placed
// between opening and closing. It builds on camera.create and not on camera.connect, since a
// camera that never connected has to be destroyed too.
Area cameraClosingChecks() {
    return {"camera",
            {
                {"camera.destroy",
                 Scope::Camera,
                 {"camera.create"},
                 cameraDestroy,
                 "the camera is destroyed through the plug-in",
                 "a camera whose destruction through the plug-in throws"},
            }};
}

} // namespace Ostrel::Conformance
