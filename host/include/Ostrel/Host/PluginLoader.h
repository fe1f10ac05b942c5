#ifndef OSTREL_HOST_PLUGINLOADER_H
#define OSTREL_HOST_PLUGINLOADER_H

/// \file
/// Host side of the plug-in entry convention (Ostrel/SDK/Plugin.h): load a plug-in library by
/// path or by name, check its descriptor, and create cameras that keep the library loaded.
///
/// \code
/// Ostrel::Host::PluginLoader loader;                      // OSTREL_PLUGIN_PATH, then defaults
/// std::shared_ptr<Ostrel::Host::Plugin> plugin = loader.load("simcam");
/// std::shared_ptr<Ostrel::SDK::Camera> camera = plugin->createCamera("sim-0");
/// camera->connect();
/// std::unique_ptr<Ostrel::SDK::Image> image = camera->safeAcquireImage();
/// \endcode

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/Plugin.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrel::Host {

/// Every refusal of the loader: the message names the file or plug-in and what was wrong.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A library opened with dlopen(RTLD_NOW | RTLD_LOCAL) and closed with dlclose when destroyed.
/// Move-only.
class LibraryHandle {
public:
    /// Opens \p path.
    /// \throws PluginError with the dynamic loader's reason when the file cannot be loaded
    /// (missing,
    ///         not a shared object, unresolved symbols).
    explicit LibraryHandle(const std::string& path);
    ~LibraryHandle();
    LibraryHandle(LibraryHandle&& other) noexcept;
    LibraryHandle& operator=(LibraryHandle&& other) noexcept;
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    /// The address of \p name in this library, or null when it has no such symbol.
    void* symbol(const char* name) const noexcept;
    const std::string& path() const noexcept { return m_path; }

private:
    void* m_handle = nullptr;
    std::string m_path;
};

/// One loaded plug-in: its checked descriptor and its library. Always held by std::shared_ptr
/// (PluginLoader::load makes it); every camera it creates holds it too, so the library stays
/// loaded until the last camera is gone.
///
/// \par Thread safety
/// The accessors are read-only. cameraIds() and createCamera() call the plug-in, which must
/// tolerate concurrent calls if they are made concurrently.
class Plugin : public std::enable_shared_from_this<Plugin> {
public:
    /// Opens \p path and checks its entry function and descriptor.
    /// \throws PluginError when the file cannot be loaded, has no entry symbol, returns a null
    ///         descriptor, reports another ABI version or descriptor size, or leaves a required
    ///         field empty.
    static std::shared_ptr<Plugin> open(const std::string& path);

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& name() const noexcept { return m_name; }
    const std::string& version() const noexcept { return m_version; }
    const std::string& path() const noexcept { return m_library->path(); }

    /// The plug-in's logger, for registering log callbacks. It lives as long as the library is
    /// loaded, so at least as long as this Plugin.
    Ostrel::SDK::PluginLogger& logger() const noexcept { return *m_descriptor->logger; }

    /// The ids of the cameras the plug-in offers, in its order.
    /// \throws PluginError with the plug-in's message when listing fails.
    std::vector<std::string> cameraIds() const;

    /// Creates the camera \p id. The owner destroys it through the plug-in and keeps the plug-in
    /// (and so its library) alive while the camera lives.
    /// \throws PluginError when \p id is not among cameraIds() (the message lists the known ids),
    ///         or when the plug-in's factory fails or returns no camera (with its message).
    std::shared_ptr<Ostrel::SDK::Camera> createCamera(const std::string& id);

private:
    Plugin(std::shared_ptr<LibraryHandle> library, const Ostrel::SDK::PluginDescriptor* descriptor);

    std::shared_ptr<LibraryHandle> m_library;
    const Ostrel::SDK::PluginDescriptor* m_descriptor;
    std::string m_name;
    std::string m_version;
};

/// Finds plug-in libraries by name in a list of folders and loads them.
///
/// A name `simcam` stands for the file `libostrel-simcam.so`; the first folder of the search
/// path that holds it wins. An argument that contains a "/" or ends in ".so" is taken as a path
/// and used as it is.
class PluginLoader {
public:
    /// Searches defaultSearchPath().
    PluginLoader();
    /// Searches exactly \p searchPath, in order.
    explicit PluginLoader(std::vector<std::string> searchPath);

    /// The folders of the environment variable OSTREL_PLUGIN_PATH (colon-separated; empty
    /// entries skipped), then the build's plug-in folder (only for a program running from that
    /// build tree), then the installed plug-in folder relative to the executable
    /// (<exe dir>/../<libdir>/ostrel/plugins), then the one of the configured install prefix.
    static std::vector<std::string> defaultSearchPath();

    /// The file name of the plug-in \p name: "libostrel-" + name + ".so".
    static std::string fileName(const std::string& name);

    const std::vector<std::string>& searchPath() const noexcept { return m_searchPath; }

    /// The file that load(\p nameOrPath) would open.
    /// \throws PluginError naming the plug-in and the folders searched when no folder holds it.
    std::string resolve(const std::string& nameOrPath) const;

    /// Resolves and opens a plug-in (see Plugin::open for the checks).
    /// \throws PluginError for every refusal.
    std::shared_ptr<Plugin> load(const std::string& nameOrPath) const;

    /// Every `libostrel-*.so` file in the search path, one per plug-in name (the first found
    /// wins, as for resolve), sorted by name within each folder. Missing folders are skipped.
    std::vector<std::string> discover() const;

private:
    std::vector<std::string> m_searchPath;
};

} // namespace Ostrel::Host

#endif // OSTREL_HOST_PLUGINLOADER_H
