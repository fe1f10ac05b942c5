/*
 * Builds a camera session whose failures become error lines on the tool's side. openSession passes
 * the callbacks from sessionOptions to the session, prints what the camera refused, and hands the
 * session out only if the settings were answered in full and accepted. The caller then runs it,
 * while stopSession serves as the plain function through which a signal handler object reaches it.
 */
#include "ToolSession.h"

#include "Common.h"
#include "Options.h"
#include "Settings.h"
#include "Signals.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace Ostrel::Tool {

void addTimeoutOption(CLI::App& command, double& seconds) {
    addNumberOption(command, "-t,--timeout", seconds, Number::Seconds,
                    "Give up (exit code 1) when the camera takes longer than this many seconds to "
                    "deliver one image (0: wait forever)");
}

Host::SessionOptions sessionOptions(const std::string& camera, double timeoutSeconds) {
    Host::SessionOptions options;
    options.onDisconnectFailure = [](const std::string& reason) {
        printError("disconnecting failed: " + reason);
    };
    if (timeoutSeconds > 0) {
        options.acquireLimit = durationOf(timeoutSeconds);
        // The text is composed here and owned by the callback, so it outlives the arguments and
        // only has to be printed when the limit passes. The seconds shown are capped at
        // s_foreverSeconds.
        options.onAcquireOverdue = [line = "camera " + camera +
                                           " did not deliver an image within " +
                                           secondsText(std::min(timeoutSeconds, s_foreverSeconds)) +
                                           " s (--timeout); giving up"] {
            // The acquiring thread is inside the plug-in and holds the camera's lock: nothing
            // may wait for it. Report and end the process here.
            std::cout.flush();
            printError(line);
            // std::_Exit flushes no C streams and runs no destructors or atexit handlers, so
            // buffered output and the removal below must be dealt with before it.
            std::fflush(nullptr);
            RemovedOnQuickExit::removeAll();
            std::_Exit(s_exitFailure);
        };
    }
    return options;
}

// Two statuses for three settings, for example, print "answered 2 statuses for 3 settings" and
// give false.
bool answeredInFull(const std::string& camera, const Host::SettingsAnswer& answer) {
    if (answer.complete()) {
        return true;
    }
    printError("camera " + camera + " answered " + Text::decimal(answer.statuses.size()) +
               " statuses for " + Text::decimal(answer.settings) + " settings");
    return false;
}

std::unique_ptr<Host::CameraSession> openSession(std::shared_ptr<Host::PluginHandle> plugin,
                                                 const std::string& camera,
                                                 const std::vector<SDK::CameraParameter>& settings,
                                                 double timeoutSeconds) {
    auto session = std::make_unique<Host::CameraSession>(std::move(plugin), camera, settings,
                                                         sessionOptions(camera, timeoutSeconds));
    const Host::SettingsAnswer& answer = session->settings();
    for (const Host::SettingRefusal& refusal : answer.refusals) {
        printError("camera " + camera + " refused " + refusal.name + ": " + refusal.message +
                   refusal.hint);
    }
    // Refusals are already printed, so a short answer adds its own line after them. Returning null
    // destroys the local session.
    if (!answeredInFull(camera, answer) || !answer.accepted()) {
        markFailure();
        return nullptr;
    }
    return session;
}

std::string sessionConfiguration(const Host::CameraSession& session, const std::string& camera) {
    SDK::Camera& device = session.camera();
    const std::vector<SDK::CameraParameter> parameters = device.safeGetConfig();
    const std::string status = textField(device.getStatus(), "camera_status");
    return configurationJson(session.plugin()->name(), camera, status, parameters);
}

void stopSession(void* session) noexcept {
    // The pointer must have been a Host::CameraSession* when it became void*, and the session must
    // still be alive.
    static_cast<Host::CameraSession*>(session)->requestStop();
}

} // namespace Ostrel::Tool
