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
/// Besides PluginError, every function below that allocates may throw std::bad_alloc.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A library opened with dlopen(RTLD_NOW | RTLD_LOCAL) and closed with dlclose when destroyed.
/// Move-only: the handle owns the one dlopen reference it took.
///
/// \par Thread safety
/// Opening and closing may happen on any thread (the dynamic loader serialises them); symbol()
/// and path() may be called concurrently on one handle.
class LibraryHandle {
public:
    /// Opens \p path. A path without "/" is taken relative to the current folder, never searched
    /// for in the system's library folders.
    /// \throws PluginError naming \p path: when it is not a regular file after following links
    ///         (a folder, a FIFO, a device: refused without being opened, so that a FIFO cannot
    ///         block the caller), or with the dynamic loader's reason (C++ names in it
    ///         demangled) when it cannot be loaded (missing, not a shared object, unresolved
    ///         symbols).
    explicit LibraryHandle(const std::string& path);
    /// Closes the library; the addresses symbol() gave are invalid afterwards.
    ~LibraryHandle();
    /// Takes over \p other's library; \p other is left empty.
    LibraryHandle(LibraryHandle&& other) noexcept;
    /// Closes this handle's library and takes over \p other's; \p other is left empty.
    LibraryHandle& operator=(LibraryHandle&& other) noexcept;
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    /// The address of \p name in this library, or null when it has no such symbol (or the handle
    /// is empty). The address stays valid while this handle keeps the library open.
    void* symbol(const char* name) const noexcept;
    /// The path the library was opened with.
    const std::string& path() const noexcept { return m_path; }

private:
    void* m_handle = nullptr;
    std::string m_path;
};

/// One loaded plug-in: its checked descriptor and its library. Always held by std::shared_ptr
/// (open() and PluginLoader::load make it); every camera it creates holds it too, so the library
/// stays loaded until the last camera is gone.
///
/// \par Thread safety
/// open() may be called on any thread; it runs the plug-in's static initialisers and its entry
/// function on the calling thread. The accessors are read-only and may be called concurrently.
/// cameraIds() and createCamera() call the plug-in, which must tolerate concurrent calls if they
/// are made concurrently.
class Plugin : public std::enable_shared_from_this<Plugin> {
public:
    /// Opens \p path, calls its entry function and checks the descriptor. A descriptor at least
    /// as large as the first version 1 descriptor is accepted (a later minor version's larger
    /// one too); only the members this host knows are read, within the plug-in's
    /// descriptorSize.
    /// \returns the only owner of the new Plugin.
    /// \throws PluginError naming \p path: when the file is not a regular file or cannot be
    ///         loaded (see LibraryHandle), has no entry function or a data object under its
    ///         name, its entry function throws or returns null, or the descriptor reports
    ///         another ABI version, is smaller than the first version 1 descriptor (the message
    ///         names both sizes) or leaves a required member empty. Nothing stays loaded then.
    static std::shared_ptr<Plugin> open(const std::string& path);

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    /// The plug-in's name and version, as its descriptor gives them (copied when opened).
    ///@{
    const std::string& name() const noexcept { return m_name; }
    const std::string& version() const noexcept { return m_version; }
    ///@}
    /// The file the plug-in was opened from.
    const std::string& path() const noexcept { return m_library->path(); }

    /// The plug-in's logger, for registering log callbacks. Owned by the plug-in; it lives as
    /// long as the library is loaded, so at least as long as this Plugin.
    Ostrel::SDK::PluginLogger& logger() const noexcept { return *m_descriptor.logger; }

    /// The ids of the cameras the plug-in offers, in its order (a copy the caller owns).
    /// \throws PluginError with the plug-in's message when listing fails.
    std::vector<std::string> cameraIds() const;

    /// Creates the camera \p id. The caller shares ownership; the last owner destroys the
    /// camera through the plug-in, and every owner keeps the plug-in (and so its library) loaded.
    /// \throws PluginError when \p id is not among cameraIds() (the message lists the known ids),
    ///         when listing fails, or when the plug-in's factory fails or returns no camera (with
    ///         its message). Nothing is created then.
    std::shared_ptr<Ostrel::SDK::Camera> createCamera(const std::string& id);

private:
    Plugin(std::shared_ptr<LibraryHandle> library, const Ostrel::SDK::PluginDescriptor& descriptor);

    std::shared_ptr<LibraryHandle> m_library;
    /// The members this host knows, copied; the pointers in it belong to the library.
    Ostrel::SDK::PluginDescriptor m_descriptor;
    std::string m_name;
    std::string m_version;
};

/// Finds plug-in libraries by name in a list of folders and loads them.
///
/// A name `simcam` stands for the file `libostrel-simcam.so`; the first folder of the search
/// path that holds it wins. An argument that contains a "/" or ends in ".so" is taken as a path
/// and used as it is.
///
/// \par Thread safety
/// The search path is fixed when the loader is made, so every const member may be called
/// concurrently on one loader. defaultSearchPath() reads the environment: do not call it (nor
/// the default constructor) while another thread changes the environment.
class PluginLoader {
public:
    /// Searches defaultSearchPath().
    PluginLoader();
    /// Searches exactly \p searchPath, in order.
    explicit PluginLoader(std::vector<std::string> searchPath);

    /// The folders of the environment variable OSTREL_PLUGIN_PATH (colon-separated; empty
    /// entries skipped), then the plug-in folder of the libOstrel-SDK.so this program has
    /// loaded (`<folder of that library>/ostrel/plugins`, links resolved: the installed plug-in
    /// folder of the prefix the library lies in, wherever that prefix was installed or moved
    /// to; for a program that uses a build tree's library, that build's plug-in folder), then
    /// the plug-in folder of the install prefix the host library was configured with. Each
    /// folder once; no folder of the machine the host was built on is searched unless it is one
    /// of these. Throws nothing but std::bad_alloc.
    static std::vector<std::string> defaultSearchPath();

    /// The file name of the plug-in \p name: "libostrel-" + name + ".so".
    static std::string fileName(const std::string& name);

    /// The folders searched, in order.
    const std::vector<std::string>& searchPath() const noexcept { return m_searchPath; }

    /// The file that load(\p nameOrPath) would open: \p nameOrPath itself when it is a path,
    /// else the first `libostrel-<name>.so` that exists in the search path (whatever its type:
    /// opening it says when it is no regular file).
    /// \throws PluginError for an empty name, or naming the plug-in and the folders searched
    ///         when no folder holds it.
    std::string resolve(const std::string& nameOrPath) const;

    /// Resolves and opens a plug-in (see Plugin::open for the checks and ownership).
    /// \throws PluginError for every refusal of resolve() and Plugin::open(), naming the file;
    ///         a file that is a folder or a FIFO is refused without being opened.
    std::shared_ptr<Plugin> load(const std::string& nameOrPath) const;

    /// Every `libostrel-*.so` entry in the search path that is not a folder, one per plug-in
    /// name (the first found wins, as for resolve), sorted by name within each folder. Missing
    /// or unreadable folders are skipped. Entries that are not regular files (a FIFO, a dangling
    /// link) are listed too, so that a caller reports them as it reports any file it cannot
    /// load: Plugin::open refuses them at once, without opening them. Nothing is opened here.
    /// Throws nothing but std::bad_alloc.
    std::vector<std::string> discover() const;

private:
    std::vector<std::string> m_searchPath;
};

} // namespace Ostrel::Host

#endif // OSTREL_HOST_PLUGINLOADER_H
