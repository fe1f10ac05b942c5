#ifndef OSTREL_SDK_PLUGIN_H
#define OSTREL_SDK_PLUGIN_H

/// \file
/// The plug-in entry convention: how a host finds the cameras of a plug-in library.
///
/// Every plug-in library exports one C function, `ostrel_sdk_plugin_v1`, that returns a pointer to
/// a constant PluginDescriptor. The descriptor names the plug-in, gives its PluginLogger (so the
/// host can register log callbacks) and three functions: list the camera ids, create a camera for
/// an id, destroy a camera. A camera is always destroyed by the plug-in that created it.
///
/// No exception crosses the C boundary: the three functions are `noexcept` shims that catch
/// everything and report a failure as OSTREL_SDK_PLUGIN_ERROR with a message in a buffer the host
/// provides. The OSTREL_SDK_PLUGIN macro writes the entry function and the shims for you:
///
/// \code
/// #include <Ostrel/SDK.h>
///
/// namespace {
/// using namespace Ostrel::SDK;
///
/// PluginLogger& logger() {
///     static PluginLogger s_logger("mycam");
///     return s_logger;
/// }
///
/// class MyCamera : public Camera {
/// public:
///     explicit MyCamera(const std::string& id) : Camera(id) { setVersion("1.0.0"); }
///     CameraStatus getStatus() override {
///         return CameraStatus(isConnected() ? CameraStatus::Status::Online
///                                           : CameraStatus::Status::Offline);
///     }
/// protected:
///     std::unique_ptr<Image> acquireImage() override { ... }
///     std::vector<CameraParameter> getConfig() override { ... }
///     std::vector<CameraParameterStatus>
///     setConfig(const std::vector<CameraParameter>& parameters) override { ... }
///     void connectCamera() override {
///         OSTREL_SDK_LOG(logger(), PluginLogLevel::Info, "connected");
///     }
///     void disconnectCamera() override {}
/// };
///
/// std::vector<std::string> cameraIds() { return {"mycam-0"}; }
///
/// std::unique_ptr<Camera> createCamera(const std::string& id) {
///     return std::make_unique<MyCamera>(id);
/// }
/// } // namespace
///
/// OSTREL_SDK_PLUGIN("mycam", "1.0.0", cameraIds, createCamera, logger());
/// \endcode
///
/// Build the library as `libostrel-<name>.so` (here `libostrel-mycam.so`), linked with
/// libOstrel-SDK.so, so that a host finds it by name in its plug-in search path.
///
/// \par Thread safety
/// The entry function may be called from any thread, any number of times; it returns the same
/// descriptor each time. The descriptor's functions may be called concurrently as long as the
/// plug-in's id list and factory tolerate that; a camera must be destroyed exactly once, after
/// every other use of it has ended.
///
/// \par How the descriptor may change
/// A plug-in once built keeps loading in later hosts of the same ABI version, so the descriptor
/// changes in two ways only:
/// - Changes that only add keep OSTREL_SDK_PLUGIN_ABI_VERSION and the entry name: a reserved
///   slot takes a meaning, or members are appended after the reserved slots and descriptorSize
///   grows. A host accepts every descriptor at least as large as the first version 1 descriptor
///   (pluginDescriptorMinimumSize), reads only the members that lie within descriptorSize (the
///   others count as null) and ignores members it does not know. Plug-ins built before a member
///   or slot had a meaning give null there, so null must mean "not offered".
/// - Every other change raises OSTREL_SDK_PLUGIN_ABI_VERSION and gives the entry function a new
///   name (`ostrel_sdk_plugin_v2`, ...): removing, reordering or retyping a member, giving a
///   member or a function another meaning or calling convention, or moving abiVersion and
///   descriptorSize from the front. A host refuses a descriptor of another version.

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/Export.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

/// The version of the descriptor layout and of the calling convention below. A host refuses a
/// plug-in whose descriptor reports another version.
#define OSTREL_SDK_PLUGIN_ABI_VERSION 1u

/// The name of the entry function every plug-in exports (for dlsym).
#define OSTREL_SDK_PLUGIN_ENTRY_NAME "ostrel_sdk_plugin_v1"

/// Result code of the descriptor's functions: success.
#define OSTREL_SDK_PLUGIN_OK 0
/// Result code of the descriptor's functions: failure, with a message in the host's buffer.
#define OSTREL_SDK_PLUGIN_ERROR 1

/// Makes a symbol of the plug-in library visible to the host, whatever the default visibility
/// the plug-in is built with.
#define OSTREL_SDK_PLUGIN_EXPORT __attribute__((visibility("default")))

namespace Ostrel::SDK {
inline namespace v1 {

/// Receives one camera id from PluginDescriptor::listCameras. \p id is valid only during the call.
using PluginCameraIdSink = void (*)(void* context, const char* id) noexcept;

/// What a plug-in tells its host. Plain data: the plug-in owns every pointer in it, and all of
/// them stay valid as long as the plug-in library is loaded.
///
/// Every function writes, on failure, a NUL-terminated message into \p error (truncated to
/// \p errorSize - 1 bytes; nothing is written when \p error is null or \p errorSize is 0) and
/// returns OSTREL_SDK_PLUGIN_ERROR; on success it returns OSTREL_SDK_PLUGIN_OK.
struct OSTREL_SDK_API PluginDescriptor {
    /// OSTREL_SDK_PLUGIN_ABI_VERSION of the SDK the plug-in was built with.
    std::uint32_t abiVersion;
    /// sizeof(PluginDescriptor) as the plug-in saw it: at least pluginDescriptorMinimumSize; a
    /// later minor version may report more (see "How the descriptor may change" above).
    std::uint32_t descriptorSize;
    /// The plug-in's name: a NUL-terminated text.
    const char* name;
    /// The plug-in's version: a NUL-terminated text.
    const char* version;
    /// The plug-in's logger; the host registers its log callbacks here.
    PluginLogger* logger;
    /// Calls \p sink once per camera id, in the plug-in's order, passing \p context through.
    int (*listCameras)(PluginCameraIdSink sink, void* context, char* error,
                       std::size_t errorSize) noexcept;
    /// Creates the camera \p id and stores it in \p *camera (which stays untouched on failure).
    /// The host owns the camera and must hand it back to destroyCamera.
    int (*createCamera)(const char* id, Camera** camera, char* error,
                        std::size_t errorSize) noexcept;
    /// Destroys a camera made by createCamera. A null \p camera does nothing.
    void (*destroyCamera)(Camera* camera) noexcept;
    /// Must be null; later minor versions give them meaning. They let those versions add members
    /// without changing the descriptor's size. (Plug-ins built before the slots existed end the
    /// descriptor at destroyCamera: see pluginDescriptorMinimumSize.)
    void* reserved[8];
};

/// The size of the first version 1 descriptor, which ended at destroyCamera: the smallest
/// descriptorSize a host accepts. Plug-ins built then are still loaded.
inline constexpr std::uint32_t pluginDescriptorMinimumSize =
    static_cast<std::uint32_t>(offsetof(PluginDescriptor, reserved));

/// Helpers of the OSTREL_SDK_PLUGIN macro: compiled into each plug-in, not part of the API.
namespace detail {

/// Copies \p message into the host's buffer, truncated and always NUL-terminated.
inline void copyPluginError(char* error, std::size_t errorSize, const char* message) noexcept {
    if (error == nullptr || errorSize == 0) {
        return;
    }
    std::size_t length = message == nullptr ? 0 : std::strlen(message);
    if (length >= errorSize) {
        length = errorSize - 1;
    }
    if (length > 0) {
        std::memcpy(error, message, length);
    }
    error[length] = '\0';
}

/// Runs \p body and turns every exception into OSTREL_SDK_PLUGIN_ERROR and a message.
template <typename Body>
int runPluginCall(const Body& body, char* error, std::size_t errorSize) noexcept {
    try {
        body();
        return OSTREL_SDK_PLUGIN_OK;
    } catch (const std::exception& exception) {
        copyPluginError(error, errorSize, exception.what());
    } catch (...) {
        copyPluginError(error, errorSize, "unknown exception (not derived from std::exception)");
    }
    return OSTREL_SDK_PLUGIN_ERROR;
}

template <typename IdsFunction>
int listPluginCameras(const IdsFunction& ids, PluginCameraIdSink sink, void* context, char* error,
                      std::size_t errorSize) noexcept {
    return runPluginCall(
        [&] {
            if (sink == nullptr) {
                throw std::invalid_argument("listCameras: the id sink is null");
            }
            const std::vector<std::string> list = ids();
            for (const std::string& id : list) {
                sink(context, id.c_str());
            }
        },
        error, errorSize);
}

template <typename Factory>
int createPluginCamera(const Factory& factory, const char* id, Camera** camera, char* error,
                       std::size_t errorSize) noexcept {
    return runPluginCall(
        [&] {
            if (id == nullptr || camera == nullptr) {
                throw std::invalid_argument(
                    "createCamera: the camera id or result pointer is null");
            }
            std::unique_ptr<Camera> created = factory(std::string(id));
            if (!created) {
                throw std::runtime_error("the camera factory returned no camera for '" +
                                         std::string(id) + "'");
            }
            *camera = created.release();
        },
        error, errorSize);
}

inline void destroyPluginCamera(Camera* camera) noexcept {
    try {
        delete camera;
    } catch (...) {
        // A destructor that throws anyway: the camera is gone; nothing may reach the host.
    }
}

} // namespace detail

} // namespace v1
} // namespace Ostrel::SDK

extern "C" {
/// The entry function's type: what the host gets from dlsym(OSTREL_SDK_PLUGIN_ENTRY_NAME).
/// Returns null when the plug-in could not set itself up.
typedef const Ostrel::SDK::v1::PluginDescriptor* (*OstrelSdkPluginEntry)();
}

/// Defines the entry function of a plug-in library. Use it once, at global scope and followed by
/// a semicolon, in one source file of the plug-in.
///
/// \param pluginName     the plug-in's name, a string literal (by convention the `<name>` of
///                       `libostrel-<name>.so`)
/// \param pluginVersion  the plug-in's version, a string literal
/// \param cameraIdsFunction a function `std::vector<std::string>()` listing the camera ids
/// \param cameraFactory  a function `std::unique_ptr<Camera>(const std::string& id)`; it may
///                       throw (for example for an unknown id); returning null is reported to the
///                       host as a failure
/// \param pluginLogger   an expression giving the plug-in's PluginLogger (an lvalue that lives as
///                       long as the library, for example a function returning a static logger);
///                       evaluated once, at the first call of the entry function
///
/// Exceptions thrown by the three functions are caught in the plug-in and reported to the host as
/// text; an exception while evaluating \p pluginLogger makes the entry function return null.
#define OSTREL_SDK_PLUGIN(pluginName, pluginVersion, cameraIdsFunction, cameraFactory,             \
                          pluginLogger)                                                            \
    extern "C" OSTREL_SDK_PLUGIN_EXPORT const ::Ostrel::SDK::v1::PluginDescriptor*                 \
    ostrel_sdk_plugin_v1() noexcept;                                                               \
    extern "C" OSTREL_SDK_PLUGIN_EXPORT const ::Ostrel::SDK::v1::PluginDescriptor*                 \
    ostrel_sdk_plugin_v1() noexcept {                                                              \
        try {                                                                                      \
            static const ::Ostrel::SDK::v1::PluginDescriptor s_ostrelSdkPluginDescriptor{          \
                OSTREL_SDK_PLUGIN_ABI_VERSION,                                                     \
                static_cast<std::uint32_t>(sizeof(::Ostrel::SDK::v1::PluginDescriptor)),           \
                (pluginName),                                                                      \
                (pluginVersion),                                                                   \
                &(pluginLogger),                                                                   \
                [](::Ostrel::SDK::v1::PluginCameraIdSink sink, void* context, char* error,         \
                   std::size_t errorSize) noexcept {                                               \
                    return ::Ostrel::SDK::v1::detail::listPluginCameras(                           \
                        [] { return (cameraIdsFunction)(); }, sink, context, error, errorSize);    \
                },                                                                                 \
                [](const char* id, ::Ostrel::SDK::v1::Camera** camera, char* error,                \
                   std::size_t errorSize) noexcept {                                               \
                    return ::Ostrel::SDK::v1::detail::createPluginCamera(                          \
                        [](const std::string& cameraId) { return (cameraFactory)(cameraId); }, id, \
                        camera, error, errorSize);                                                 \
                },                                                                                 \
                [](::Ostrel::SDK::v1::Camera* camera) noexcept {                                   \
                    ::Ostrel::SDK::v1::detail::destroyPluginCamera(camera);                        \
                },                                                                                 \
                {}};                                                                               \
            return &s_ostrelSdkPluginDescriptor;                                                   \
        } catch (...) {                                                                            \
            return nullptr;                                                                        \
        }                                                                                          \
    }                                                                                              \
    static_assert(true, "OSTREL_SDK_PLUGIN ends with a semicolon")

#endif // OSTREL_SDK_PLUGIN_H
