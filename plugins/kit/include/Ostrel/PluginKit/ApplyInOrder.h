#ifndef OSTREL_PLUGINKIT_APPLYINORDER_H
#define OSTREL_PLUGINKIT_APPLYINORDER_H

/// \file
/// The loop of a camera's setConfig: one status per parameter, in the order given, each refusal
/// answered with its reason in words. ParameterTable::setConfig runs it for a declared table; a
/// plug-in that validates its parameters itself (a device's node map, say) calls it directly.

#include <Ostrel/PluginKit/detail/Text.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrel::PluginKit {

/// Applies \p parameters in order through \p setOne(name, text), which validates and applies one
/// value and returns its canonical text, or throws std::invalid_argument with the reason (any
/// other exception passes on, ending the loop). Answers one status per parameter: Ok with the
/// canonical text, or Error with the reason; a parameter whose name or value is not text is
/// refused, saying so. \p applied(name, canonical) hears of each value set (for the plug-in's
/// log). Each refusal by \p setOne goes to \p logger as "<cameraId>: <reason>" at Info only: the
/// status carries it to the host, which reports it, so a host printing warnings shows each
/// refusal once.
///
/// \context Runs on the calling thread, calling \p setOne and \p applied there; a camera calls it
///          from setConfig(), under its own lock.
template <typename SetOne, typename Applied>
std::vector<SDK::CameraParameterStatus>
applyInOrder(const std::vector<SDK::CameraParameter>& parameters, const SetOne& setOne,
             const Applied& applied, SDK::PluginLogger& logger, const std::string& cameraId) {
    using Status = SDK::CameraParameterStatus::Status;
    std::vector<SDK::CameraParameterStatus> statuses;
    statuses.reserve(parameters.size());
    for (const SDK::CameraParameter& parameter : parameters) {
        std::string name;
        std::string text;
        try {
            name = parameter.name();
        } catch (const std::exception&) {
            statuses.emplace_back("", "the parameter has no \"parameter_name\" text",
                                  Status::Error);
            continue;
        }
        try {
            text = parameter.value();
        } catch (const std::exception&) {
            statuses.emplace_back(name, detail::quoted(name) + " has no \"parameter_value\" text",
                                  Status::Error);
            continue;
        }
        try {
            const std::string canonical = setOne(name, text);
            statuses.emplace_back(name, canonical, Status::Ok);
            applied(name, canonical);
        } catch (const std::invalid_argument& refusal) {
            statuses.emplace_back(name, refusal.what(), Status::Error);
            OSTREL_SDK_LOG(logger, SDK::PluginLogLevel::Info, cameraId + ": " + refusal.what());
        }
    }
    return statuses;
}

} // namespace Ostrel::PluginKit

#endif // OSTREL_PLUGINKIT_APPLYINORDER_H
