/*
 * Presents a plug-in that runs in a helper process as if it were loaded in the host. Each call is
 * written as a request, sent over a Connection, and its answer is parsed back into SDK objects.
 * IsolatedPlugin starts a helper on demand and replaces one known to be dead, while a camera stays
 * for life on the Connection it was created on. Pixel data is not copied: image parts point into
 * segments the Connection mapped, and a shared count tells the helper when the host is done with
 * them. Camera calls report failures as CameraException, plug-in-wide calls as PluginError.
 */
#include "Connection.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Image.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <type_traits>

namespace Ostrel::Host {

namespace detail {
std::string sdkLibraryFile(); // PluginLoader.cpp
}

namespace {

using Isolation::Connection;
using Isolation::Message;
using Isolation::Reader;
using Isolation::RemoteFailure;
using Isolation::Writer;

/// The parts of one image the helper holds for the host: the last part released (or the image
/// not built) tells the helper to let go.
struct HeldImage {
    // Keeps the Connection, and so its mappings, alive while a part still points into them, even
    // after the camera and the plug-in object are gone.
    std::shared_ptr<Connection> connection;
    std::uint64_t token;
    // For an image of two parts the count goes 1, 2, 3, then 2 when the builder is done; the
    // release of the second part brings it to 0.
    std::atomic<std::uint32_t> references{1}; // one for the builder, one per part

    static void drop(HeldImage* held) noexcept {
        // fetch_sub returns the value before the subtraction, so exactly one caller sees 1,
        // whichever threads the parts are released on. The delete may drop the last reference to
        // the Connection, whose destructor waits for the helper to exit.
        if (held->references.fetch_sub(1) == 1) {
            held->connection->release(held->token);
            delete held;
        }
    }
    // The data pointer is ignored, because the memory belongs to the Connection's mapping and is
    // not freed part by part.
    static void releasePart(void* context, std::uint8_t*, std::uint64_t) noexcept {
        drop(static_cast<HeldImage*>(context));
    }
};

/// A camera whose every call runs in the plug-in's helper process.
class IsolatedCamera final : public SDK::Camera {
public:
    IsolatedCamera(const std::string& id, const std::string& version, std::uint32_t handle,
                   std::shared_ptr<Connection> connection)
        : Camera(id), m_handle(handle), m_connection(std::move(connection)) {
        setVersion(version);
    }

    // This is a full round trip: it waits its turn behind other calls on the same Connection and
    // then up to the call limit for the answer.
    ~IsolatedCamera() override {
        try {
            call(Message::Destroy, "destroyCamera");
        } catch (...) {
            // The helper is gone or failed: nothing of the camera is left in this process.
        }
    }

    SDK::CameraStatus getStatus() override {
        const std::string answer = call(Message::Status, "getStatus");
        Reader reader(answer);
        // Only 0 means online; every other number reads as offline.
        const std::uint32_t status = reader.u32();
        reader.end();
        return SDK::CameraStatus(status == 0 ? SDK::CameraStatus::Status::Online
                                             : SDK::CameraStatus::Status::Offline);
    }

    /// Whether the helper that holds this camera has ended.
    bool helperStopped() const noexcept { return m_connection->dead(); }

protected:
    std::unique_ptr<SDK::Image> acquireImage() override {
        // Acquiring has a limit of its own, as an image may take longer than other calls. A limit
        // of zero falls back to the general one, see call().
        const std::string answer =
            call(Message::Acquire, "acquireImage", {}, m_connection->limits().acquire);
        // Segments announced ahead of the Ok answer were mapped while call() was reading, so
        // build() finds them.
        return guarded([&] { return build(answer); }, "acquireImage");
    }

    std::vector<SDK::CameraParameter> getConfig() override {
        const std::string answer = call(Message::GetConfig, "getConfig");
        return guarded(
            [&] {
                Reader reader(answer);
                // The version leads the answer, so each getConfig also refreshes the one the
                // camera was created with.
                setVersion(reader.text());
                std::vector<SDK::CameraParameter> parameters;
                const std::uint32_t count = reader.u32();
                for (std::uint32_t i = 0; i < count; ++i) {
                    parameters.emplace_back(reader.object());
                }
                reader.end();
                return parameters;
            },
            "getConfig");
    }

    std::vector<SDK::CameraParameterStatus>
    setConfig(const std::vector<SDK::CameraParameter>& parameters) override {
        Writer request;
        // The count goes first, so that the reader knows how many objects follow.
        request.u32(static_cast<std::uint32_t>(parameters.size()));
        for (const SDK::CameraParameter& parameter : parameters) {
            request.object(parameter.object());
        }
        const std::string answer = call(Message::SetConfig, "setConfig", request.bytes());
        return guarded(
            [&] {
                Reader reader(answer);
                std::vector<SDK::CameraParameterStatus> statuses;
                const std::uint32_t count = reader.u32();
                for (std::uint32_t i = 0; i < count; ++i) {
                    std::string name = reader.text();
                    std::string value = reader.text();
                    const std::uint32_t status = reader.u32();
                    // The answer carries 1 for a parameter that was set; any other number becomes
                    // Error.
                    statuses.emplace_back(name, value,
                                          status == 1 ? SDK::CameraParameterStatus::Status::Ok
                                                      : SDK::CameraParameterStatus::Status::Error);
                }
                reader.end();
                return statuses;
            },
            "setConfig");
    }

    void connectCamera() override { call(Message::Connect, "connect"); }
    void disconnectCamera() override { call(Message::Disconnect, "disconnect"); }

private:
    /// Runs one request for this camera; the plug-in's exception comes back as CameraException.
    std::string call(Message type, const char* operation, const std::string& arguments = {},
                     std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
        Writer request;
        // The handle leads every camera request and the arguments follow it: setConfig sends
        // handle, count, objects, while connect sends the handle alone.
        request.u32(m_handle);
        const std::string payload = request.bytes() + arguments;
        try {
            return m_connection->call(type, payload, operation,
                                      limit.count() > 0 ? limit : m_connection->limits().call);
        } catch (const RemoteFailure& failure) {
            // Only the plug-in's own failure or an oversized request needs translating; the death
            // of the helper already arrives as a CameraException and passes through.
            throw SDK::CameraException(failure.what());
        }
    }

    /// An answer that does not parse is the helper's fault, reported as such.
    template <typename Body>
    std::invoke_result_t<const Body&> guarded(const Body& body, const char* operation) {
        // The frame itself was read whole by now, so a bad answer fails this call alone and the
        // helper is not ended, unlike a WireError inside Connection::call.
        try {
            return body();
        } catch (const Isolation::WireError& error) {
            throw SDK::CameraException("plug-in '" + m_connection->name() + "' sent a malformed " +
                                       operation + " answer: " + error.what());
        }
    }

    /// The host's image over the shared parts: the same details and metadata as the helper's.
    std::unique_ptr<SDK::Image> build(const std::string& answer) {
        Reader reader(answer);
        auto* held = new HeldImage{m_connection, reader.u64()};
        // Drops the builder's reference on every way out. If parsing throws halfway, the parts
        // made so far drop theirs too, and the helper still gets its Release.
        struct Builder {
            HeldImage* held;
            ~Builder() { HeldImage::drop(held); }
        } builder{held};
        auto image = std::make_unique<SDK::Image>();
        const std::uint32_t count = reader.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t segment = reader.u32();
            const std::uint64_t size = reader.u64();
            const std::shared_ptr<SDK::Object> detail = reader.object();
            // An empty part has no memory to look up, so its segment number is not checked.
            // Otherwise map() throws when the segment is unknown or smaller than the part, which
            // starts at the segment's base.
            std::uint8_t* data = size > 0 ? m_connection->map(segment, size) : nullptr;
            // Counted before the part exists, because from its construction on the part may call
            // releasePart.
            held->references.fetch_add(1);
            std::unique_ptr<SDK::ImageData> part;
            try {
                part = std::make_unique<SDK::ImageData>(data, size, &HeldImage::releasePart, held);
            } catch (...) {
                // No part was made that could give this reference back, so it is dropped here;
                // otherwise the count would never reach zero.
                HeldImage::drop(held);
                throw;
            }
            image->addImagePart(
                std::move(part),
                SDK::ImageDetail(detail ? detail : std::make_shared<SDK::Object>()));
        }
        const std::shared_ptr<SDK::Object> metadata = reader.object();
        reader.end();
        // Absent metadata leaves the image's own object as it was made; present metadata is copied
        // into that object.
        if (metadata) {
            *image->metadata().object() = *metadata;
        }
        return image;
    }

    // The number the helper gave this camera in its answer to Create; it has a meaning only on
    // m_connection.
    std::uint32_t m_handle;
    std::shared_ptr<Connection> m_connection;
};

/// Runs \p body, a plug-in-wide call to the helper: the plug-in's exception, the helper's death
/// and an answer that does not parse (\p answer names what was malformed) all become PluginError.
template <typename Body>
std::invoke_result_t<const Body&> asPluginError(const std::string& plugin, const char* answer,
                                                const Body& body) {
    try {
        return body();
    } catch (const RemoteFailure& failure) {
        throw PluginError(failure.what());
    } catch (const SDK::CameraException& failure) {
        // Connection::call reports a dead or timed-out helper as CameraException, for plug-in-wide
        // requests too.
        throw PluginError(failure.what());
    } catch (const Isolation::WireError& error) {
        throw PluginError("plug-in '" + plugin + "' sent a malformed " + answer + ": " +
                          error.what());
    }
}

} // namespace

IsolatedPlugin::IsolatedPlugin(std::string path, const IsolationLimits& limits,
                               IsolationLogCallback log)
    : m_path(std::move(path)), m_limits(limits), m_log(std::move(log)) {}

// Gives up only this object's reference: the helper runs on while a camera or an image part holds
// the Connection.
IsolatedPlugin::~IsolatedPlugin() = default;

std::shared_ptr<IsolatedPlugin> IsolatedPlugin::open(const std::string& path,
                                                     const IsolationLimits& limits,
                                                     IsolationLogCallback log) {
    // The constructor starts nothing. The connection() call below launches the helper, so a
    // plug-in that cannot load fails here, and the name and version are those of this first
    // helper.
    std::shared_ptr<IsolatedPlugin> plugin(new IsolatedPlugin(path, limits, std::move(log)));
    const std::shared_ptr<Connection> connection = plugin->connection();
    plugin->m_name = connection->name();
    plugin->m_version = connection->version();
    return plugin;
}

std::string IsolatedPlugin::helperProgram() {
    const char* configured = std::getenv("OSTREL_PLUGIN_HOST");
    // A variable that is set but empty counts as not set.
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    const std::filesystem::path library = detail::sdkLibraryFile();
    return (library.parent_path() / OSTREL_HOST_LIBRARY_TO_HELPER).string();
}

std::shared_ptr<Isolation::Connection> IsolatedPlugin::connection() {
    // Held while a new helper loads, so callers arriving together wait and then share one helper.
    // If the start throws, m_connection is unchanged and the next call tries again.
    const std::lock_guard<std::mutex> lock(m_mutex);
    // dead() turns true only once a call has met the helper's end. After a helper dies idle, the
    // next request fails, and the one after that gets a new helper.
    if (!m_connection || m_connection->dead()) {
        m_connection = std::make_shared<Connection>(helperProgram(), m_path, m_limits, m_log);
    }
    return m_connection;
}

std::vector<std::string> IsolatedPlugin::cameraIds() {
    const std::shared_ptr<Connection> helper = connection();
    return asPluginError(m_name, "list of cameras", [&] {
        const std::string answer =
            helper->call(Message::ListCameras, {}, "cameraIds", m_limits.call);
        Reader reader(answer);
        std::vector<std::string> ids(reader.u32());
        for (std::string& id : ids) {
            id = reader.text();
        }
        reader.end();
        return ids;
    });
}

std::shared_ptr<SDK::Camera> IsolatedPlugin::createCamera(const std::string& id) {
    // Outside asPluginError, since a helper that fails to start or load already throws
    // PluginError.
    const std::shared_ptr<Connection> helper = connection();
    Writer request;
    request.text(id);
    return asPluginError(m_name, "answer to createCamera", [&]() -> std::shared_ptr<SDK::Camera> {
        const std::string answer =
            helper->call(Message::Create, request.bytes(), "createCamera", m_limits.call);
        Reader reader(answer);
        const std::uint32_t handle = reader.u32();
        const std::string version = reader.text();
        reader.end();
        // The camera keeps this helper, not the plug-in object. When the helper ends, the camera
        // stays dead and has to be created again.
        return std::make_shared<IsolatedCamera>(id, version, handle, helper);
    });
}

bool IsolatedPlugin::helperStopped(const SDK::Camera& camera) noexcept {
    // A camera of another class gives null here and so false.
    const auto* isolated = dynamic_cast<const IsolatedCamera*>(&camera);
    return isolated != nullptr && isolated->helperStopped();
}

std::vector<std::string> IsolatedPlugin::lastLogLines() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    // These are the lines of the current helper only. A replacement starts with an empty log, so
    // read them before the next call that may start one.
    return m_connection ? m_connection->lastLogLines() : std::vector<std::string>{};
}

} // namespace Ostrel::Host
