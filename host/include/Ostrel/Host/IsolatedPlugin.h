#ifndef OSTREL_HOST_ISOLATEDPLUGIN_H
#define OSTREL_HOST_ISOLATEDPLUGIN_H

/// \file
/// A plug-in run in its own process: the helper program `ostrel-plugin-host` loads it and
/// serves its calls over a UNIX socket, so a plug-in that crashes or hangs cannot take the host
/// down. The host gets ordinary Ostrel::SDK::Camera objects; image parts stay in memory shared
/// with the helper (no copy of pixels).
///
/// \code
/// Ostrel::Host::PluginLoader loader;
/// std::shared_ptr<Ostrel::Host::IsolatedPlugin> plugin =
///     Ostrel::Host::IsolatedPlugin::open(loader.resolve("simcam"));
/// std::shared_ptr<Ostrel::SDK::Camera> camera = plugin->createCamera("sim-0");
/// camera->connect();
/// std::unique_ptr<Ostrel::SDK::Image> image = camera->safeAcquireImage();
/// \endcode
///
/// When the helper dies (a signal, abort, exit), the call in progress and every later call on
/// its cameras throw Ostrel::SDK::CameraException naming the plug-in, the operation and how the
/// helper ended ("plug-in 'x' stopped during acquireImage: killed by SIGSEGV"), followed by the
/// plug-in's last log lines. A call that takes longer than its limit kills the helper and
/// throws the same way. Creating a camera again starts a fresh helper. Images already handed
/// out stay valid after the helper is gone.

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel::Host {

namespace Isolation {
class Connection;
}

/// How long each kind of call to an isolated plug-in may take before its helper is killed.
struct IsolationLimits {
    /// Starting the helper and loading the plug-in.
    std::chrono::milliseconds load{10000};
    /// Listing, creating, destroying, getStatus, connect, disconnect, get and set configuration.
    std::chrono::milliseconds call{10000};
    /// acquireImage: generous, so that a slow frame rate or a long exposure fits.
    std::chrono::milliseconds acquire{60000};
};

/// Receives each log line of an isolated plug-in: its level, text, source file and line, as
/// the plug-in's PluginLogger callbacks get them in process. Called on the thread whose call to
/// the helper read the line (also while loading), while that call holds the helper; so it must
/// not wait for a lock that another thread holds while it calls into the same plug-in (Python's
/// interpreter lock, say). What it throws is dropped.
using IsolationLogCallback =
    std::function<void(SDK::PluginLogLevel level, const std::string& message,
                       const std::string& file, std::int32_t line)>;

/// One plug-in loaded in its own helper process. Always held by std::shared_ptr; every camera
/// it creates holds the helper too, which ends when the last of them is gone.
///
/// \par Thread safety
/// Every member may be called from any thread. Calls to one helper run one at a time.
class IsolatedPlugin : public std::enable_shared_from_this<IsolatedPlugin> {
public:
    /// Starts a helper that loads \p path; the plug-in's log lines go to \p log (also those of
    /// every later helper started for it).
    /// \throws PluginError with the loader's reason when the helper cannot load the plug-in, or
    ///         naming how the helper ended when it died or hung while loading, or when the helper
    ///         program cannot be started (the message names it).
    static std::shared_ptr<IsolatedPlugin> open(const std::string& path,
                                                const IsolationLimits& limits = {},
                                                IsolationLogCallback log = {});

    /// The helper program: the environment variable OSTREL_PLUGIN_HOST when set, else
    /// `<folder of the loaded libOstrel-SDK.so>/ostrel/ostrel-plugin-host` (installed there, and
    /// built there in a build tree).
    static std::string helperProgram();

    ~IsolatedPlugin();
    IsolatedPlugin(const IsolatedPlugin&) = delete;
    IsolatedPlugin& operator=(const IsolatedPlugin&) = delete;

    /// The plug-in's name, as its descriptor gives it.
    const std::string& name() const noexcept { return m_name; }
    /// The plug-in's version, as its descriptor gives it.
    const std::string& version() const noexcept { return m_version; }
    /// The library file the helper loads.
    const std::string& path() const noexcept { return m_path; }

    /// The plug-in's camera ids. \throws PluginError with the plug-in's message, or naming how
    /// the helper ended.
    std::vector<std::string> cameraIds();

    /// Creates the camera \p id in the helper; the returned Camera forwards every call to it.
    /// When the helper has died, a fresh one is started first.
    /// \throws PluginError as Plugin::createCamera does, or naming how the helper ended.
    std::shared_ptr<SDK::Camera> createCamera(const std::string& id);

    /// The plug-in's last log lines (at most 20, oldest first), as "LEVEL: text".
    std::vector<std::string> lastLogLines() const;

    /// Whether \p camera, made by an isolated plug-in, has lost its helper (it died, or was killed
    /// for a call over its limit): every call of the camera then fails, and no device is left to
    /// disconnect. False for a camera of a plug-in in process.
    static bool helperStopped(const SDK::Camera& camera) noexcept;

private:
    IsolatedPlugin(std::string path, const IsolationLimits& limits, IsolationLogCallback log);
    std::shared_ptr<Isolation::Connection> connection();

    std::string m_path;
    IsolationLimits m_limits;
    IsolationLogCallback m_log;
    std::string m_name;
    std::string m_version;
    mutable std::mutex m_mutex; // guards m_connection
    std::shared_ptr<Isolation::Connection> m_connection;
};

} // namespace Ostrel::Host

#endif // OSTREL_HOST_ISOLATEDPLUGIN_H
