#ifndef OSTREL_HOST_PLUGINHANDLE_H
#define OSTREL_HOST_PLUGINHANDLE_H

/// \file
/// One type for a plug-in wherever it runs: loaded into this process (Host::Plugin) or run in
/// its own helper process (Host::IsolatedPlugin). Hosts that offer both (a command-line flag, a
/// property, a keyword argument) open a PluginHandle and never branch on where the plug-in runs.
///
/// \code
/// Ostrel::Host::PluginOpenOptions options;      // isolated unless options.isolated = false
/// options.log = &myLogCallback;                 // the plug-in's log lines, in either case
/// std::shared_ptr<Ostrel::Host::PluginHandle> plugin =
///     Ostrel::Host::PluginHandle::open("simcam", options);
/// std::shared_ptr<Ostrel::SDK::Camera> camera = plugin->createCamera("sim-0");
/// \endcode
///
/// Errors name what was asked for: a plug-in name that the search path does not hold, or a
/// camera id that the plug-in does not list, gets " (did you mean '<closest>'?)" appended when a
/// known name is close to it.

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Host {

/// How PluginHandle::open runs a plug-in and where its log lines go.
struct PluginOpenOptions {
    /// Run the plug-in in its own helper process (a crash or hang of the plug-in cannot take the
    /// host down), or load it into this process.
    bool isolated = true;
    /// The limits of the helper's calls, when isolated.
    IsolationLimits limits;
    /// Receives every log line of the plug-in (null: none), from the thread whose call made it
    /// (see IsolationLogCallback for the isolated case). A plain function, so that it can be
    /// registered on the plug-in's own PluginLogger in process.
    SDK::PluginLogCallback log = nullptr;
    /// The name \p log is registered under on the plug-in's logger in process. A plug-in loaded
    /// twice into one process keeps the callback registered first under a name.
    std::string logName = "host";
};

/// A plug-in opened by name or path, in process or isolated. Always held by std::shared_ptr;
/// each camera it creates keeps what runs it (the library, or the helper) for as long as the
/// camera lives, so a handle may go before its cameras.
///
/// \par Thread safety
/// Every member may be called from any thread; the calls reach the plug-in as Plugin's and
/// IsolatedPlugin's members do (a helper serves one call at a time).
class PluginHandle {
public:
    /// Resolves \p nameOrPath through \p loader (PluginLoader::resolve) and opens it.
    /// \throws PluginError with the loader's reason, or naming how a helper ended while loading;
    ///         for a name that \p loader's search path does not hold, the message suggests the
    ///         closest name that it does.
    static std::shared_ptr<PluginHandle> open(const std::string& nameOrPath,
                                              const PluginOpenOptions& options,
                                              const PluginLoader& loader);
    /// open() through a PluginLoader of the default search path (PluginLoader::defaultSearchPath,
    /// read once for the process).
    static std::shared_ptr<PluginHandle> open(const std::string& nameOrPath,
                                              const PluginOpenOptions& options = {});
    /// Opens the library file \p path exactly (no search).
    /// \throws PluginError as Plugin::open or IsolatedPlugin::open does.
    static std::shared_ptr<PluginHandle> openFile(const std::string& path,
                                                  const PluginOpenOptions& options = {});

    /// Wraps a plug-in already loaded into this process, or already running in a helper. The
    /// handle shares ownership of it; the pointer must not be null. Throws nothing.
    ///@{
    explicit PluginHandle(std::shared_ptr<Plugin> inProcess);
    explicit PluginHandle(std::shared_ptr<IsolatedPlugin> isolated);
    ///@}
    /// Gives up this handle's share of the plug-in; the cameras it created keep what runs them.
    ~PluginHandle();
    PluginHandle(const PluginHandle&) = delete;
    PluginHandle& operator=(const PluginHandle&) = delete;

    /// The plug-in's name and version, as its descriptor gives them (valid as long as the
    /// handle).
    ///@{
    const std::string& name() const noexcept;
    const std::string& version() const noexcept;
    ///@}
    /// The library file.
    const std::string& path() const noexcept;
    /// Whether the plug-in runs in a helper process.
    bool isolated() const noexcept { return m_isolated != nullptr; }

    /// The plug-in's camera ids, in its order.
    /// \throws PluginError with the plug-in's message, or naming how its helper ended.
    std::vector<std::string> cameraIds() const;

    /// Creates camera \p id (see Plugin::createCamera and IsolatedPlugin::createCamera).
    /// \throws PluginError as they do; for an id the plug-in does not list, the message suggests
    ///         the closest id it does.
    std::shared_ptr<SDK::Camera> createCamera(const std::string& id);

    /// What must outlive the images of this plug-in's cameras: the loaded library in process, the
    /// helper's plug-in when isolated. For hosts that hand images to code (a pipeline, another
    /// language) that may keep them after the camera is gone.
    std::shared_ptr<const void> keeper() const noexcept;

    /// The plug-in in process, or null when it is isolated: for what only a plug-in in this
    /// process offers (its logger, its entry function).
    const std::shared_ptr<Plugin>& inProcess() const noexcept { return m_inProcess; }

    /// The plug-in's last log lines (at most 20, oldest first, "LEVEL: text") when isolated;
    /// none in process, where the host's log callback has seen every line.
    std::vector<std::string> lastLogLines() const;

private:
    std::shared_ptr<Plugin> m_inProcess;
    std::shared_ptr<IsolatedPlugin> m_isolated;
};

/// The plug-in name a file's name gives ("simcam" for libostrel-simcam.so), or "" when it does
/// not follow PluginLoader::fileName's pattern.
std::string pluginNameOfFile(const std::string& file);

/// The plug-in names of the files \p loader discovers (PluginLoader::discover), in its order.
std::vector<std::string> discoveredNames(const PluginLoader& loader);

/// The loader of the default search path, made once for the process (PluginLoader's default
/// constructor reads the environment then).
const PluginLoader& defaultLoader();

/// " (did you mean '<closest>'?)" for the candidate closest to \p word, or "" when none is close
/// enough: the hint the handle's errors carry, for hosts that make such errors of their own.
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates);

} // namespace Ostrel::Host

#endif // OSTREL_HOST_PLUGINHANDLE_H
