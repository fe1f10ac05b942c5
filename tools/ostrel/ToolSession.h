#ifndef OSTREL_TOOL_TOOLSESSION_H
#define OSTREL_TOOL_TOOLSESSION_H

// The camera session of the commands that connect a camera (grab, stream, view, info, set): the
// host library's CameraSession with the tool's reporting. A setting the camera refuses is one
// error line; a disconnect that fails at the end is one error line (unless the command ends with
// an error of its own, which is then its one error line); and an acquisition that takes longer
// than `--timeout` ends the process.
//
// A plug-in whose acquireImage never returns cannot be stopped: its thread holds the camera's
// lock, so neither disconnecting nor destroying the camera nor unloading the plug-in is safe.
// When the limit passes, the tool therefore reports the hang in one line and ends the process at
// once (exit code 1), without running destructors that would wait for the camera forever.

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginHandle.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace Ostrel::Tool {

/// Adds `-t,--timeout S` (the limit per image, 0: wait forever) to \p command.
void addTimeoutOption(CLI::App& command, double& seconds);

/// The tool's session options for camera \p camera: a failing disconnect is printed as an error
/// line; with \p timeoutSeconds above 0, an acquisition that has not returned within them prints
/// "ostrel: error: camera <camera> did not deliver an image within <S> s (--timeout); giving up"
/// and ends the process with exit code 1.
Host::SessionOptions sessionOptions(const std::string& camera, double timeoutSeconds = 0);

/// Whether the camera answered one status per setting; reports "camera <id> answered <n>
/// statuses for <m> settings" with one error line when it did not.
bool answeredInFull(const std::string& camera, const Host::SettingsAnswer& answer);

/// Opens camera \p camera of \p plugin with \p settings (sessionOptions). When the camera does
/// not take them all, prints "camera <id> refused <name>: <message><hint>" for each refusal and
/// answeredInFull's line, records the failure (markFailure) and returns null; the camera is
/// disconnected again then.
/// \throws what Host::CameraSession's constructor throws.
std::unique_ptr<Host::CameraSession> openSession(std::shared_ptr<Host::PluginHandle> plugin,
                                                 const std::string& camera,
                                                 const std::vector<SDK::CameraParameter>& settings,
                                                 double timeoutSeconds);

/// The configuration of the camera of \p session, whose id is \p camera, as `ostrel info --json`
/// writes it: configurationJson() of its plug-in's name, the camera's status and its parameters.
/// \throws what Camera::safeGetConfig and Camera::getStatus throw.
std::string sessionConfiguration(const Host::CameraSession& session, const std::string& camera);

/// For StopOnSignal: asks the session \p session (a Host::CameraSession) to stop.
void stopSession(void* session) noexcept;

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_TOOLSESSION_H
