// ostrel-plugin-host: loads one camera plug-in and serves its calls to the host that started it,
// over the UNIX socket it inherits (see host/src/isolation/Wire.h). A plug-in that crashes or
// hangs takes only this process down. Image parts live in shared memory: the SDK's own ImageData
// allocations are directed into a pool of memfd segments, each sent to the host once, so a
// part's bytes are never copied; a part the plug-in hands over from its own memory is copied
// into the pool once.
//
// Usage: ostrel-plugin-host <socket descriptor> <plug-in file>

#include "../src/isolation/Wire.h"

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/ImageDataAllocator.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace {

using namespace Ostrel;
using Host::Isolation::Message;
using Host::Isolation::Reader;
using Host::Isolation::Writer;

int s_socket = -1;
std::mutex s_sendMutex;

/// Sends one frame to the host; every writer takes the same lock, so frames never interleave.
void send(Message type, const std::string& payload, int fd = -1) noexcept {
    const std::lock_guard<std::mutex> lock(s_sendMutex);
    if (!Host::Isolation::sendFrame(s_socket, type, payload, fd)) {
        std::_Exit(0); // the host is gone: nobody is left to serve
    }
}

// --- the shared pool -------------------------------------------------------------------------------

struct Buffer {
    std::uint32_t segment;
    std::uint8_t* base;
    std::uint64_t capacity;
};

/// Buffers in shared memory, one memfd segment each, reused by capacity (whole pages). A
/// segment is announced to the host (with its descriptor) when made, before any answer names it.
class SharedPool {
public:
    std::uint8_t* allocate(std::uint64_t size) noexcept {
        const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const std::uint64_t capacity = (size + page - 1) / page * page;
        const std::lock_guard<std::mutex> lock(m_mutex);
        try {
            Buffer buffer{};
            const auto spare = m_free.find(capacity);
            if (spare != m_free.end()) {
                buffer = spare->second;
                m_free.erase(spare);
            } else if (!make(capacity, buffer)) {
                return nullptr; // ImageData falls back to the heap; the part is copied later
            }
            m_lent.emplace(buffer.base, buffer);
            return buffer.base;
        } catch (...) {
            return nullptr;
        }
    }

    void deallocate(std::uint8_t* data) noexcept {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto lent = m_lent.find(data);
        if (lent != m_lent.end()) {
            try {
                m_free.emplace(lent->second.capacity, lent->second);
            } catch (...) {
                // Not kept for reuse: the segment stays mapped until the process ends.
            }
            m_lent.erase(lent);
        }
    }

    /// The segment of a lent buffer that starts at \p data and holds \p size bytes.
    bool locate(const std::uint8_t* data, std::uint64_t size, Buffer& found) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto lent = m_lent.find(const_cast<std::uint8_t*>(data));
        if (lent == m_lent.end() || size > lent->second.capacity) {
            return false;
        }
        found = lent->second;
        return true;
    }

private:
    bool make(std::uint64_t capacity, Buffer& buffer) {
        const int fd = memfd_create("ostrel-part", MFD_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        void* base = MAP_FAILED;
        if (ftruncate(fd, static_cast<off_t>(capacity)) == 0) {
            base = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (base == MAP_FAILED) {
            close(fd);
            return false;
        }
        buffer = {++m_lastSegment, static_cast<std::uint8_t*>(base), capacity};
        Writer writer;
        writer.u32(buffer.segment);
        writer.u64(capacity);
        send(Message::Segment, writer.bytes(), fd);
        close(fd); // the mapping stays
        return true;
    }

    std::mutex m_mutex;
    std::unordered_map<std::uint8_t*, Buffer> m_lent;
    std::multimap<std::uint64_t, Buffer> m_free;
    std::uint32_t m_lastSegment = 0;
};

SharedPool s_pool;

// --- serving -----------------------------------------------------------------------------------

/// An image the host holds: kept here until the host releases it, with copies of parts that
/// were not in the pool.
struct HeldImage {
    std::unique_ptr<SDK::Image> image;
    std::vector<std::unique_ptr<SDK::ImageData>> copies;
};

class Server {
public:
    explicit Server(std::shared_ptr<Host::Plugin> plugin) : m_plugin(std::move(plugin)) {}

    /// Answers one request; the reply is Ok with \p answer's bytes or Failed with a message.
    void serve(Message type, Reader& request) {
        if (type == Message::Release) {
            m_held.erase(request.u64());
            return;
        }
        Writer answer;
        try {
            handle(type, request, answer);
        } catch (const std::exception& error) {
            fail(error.what());
            return;
        } catch (...) {
            fail("unknown failure (an exception not derived from std::exception)");
            return;
        }
        send(Message::Ok, answer.bytes());
    }

private:
    static void fail(const char* message) {
        Writer writer;
        writer.text(message);
        send(Message::Failed, writer.bytes());
    }

    void handle(Message type, Reader& request, Writer& answer) {
        switch (type) {
        case Message::ListCameras: return list(answer);
        case Message::Create: return create(request.text(), answer);
        case Message::Destroy: m_cameras.erase(request.u32()); return;
        default: break;
        }
        SDK::Camera& camera = cameraOf(request.u32());
        switch (type) {
        case Message::Status: answer.u32(static_cast<std::uint32_t>(camera.getStatus().status())); return;
        case Message::Connect: camera.connect(); return;
        case Message::Disconnect: camera.disconnect(); return;
        case Message::Acquire: return acquire(camera, answer);
        case Message::GetConfig: return getConfig(camera, answer);
        case Message::SetConfig: return setConfig(camera, request, answer);
        default: throw std::runtime_error("a request of an unknown kind");
        }
    }

    void list(Writer& answer) {
        const std::vector<std::string> ids = m_plugin->cameraIds();
        answer.u32(static_cast<std::uint32_t>(ids.size()));
        for (const std::string& id : ids) {
            answer.text(id);
        }
    }

    void create(const std::string& id, Writer& answer) {
        std::shared_ptr<SDK::Camera> camera = m_plugin->createCamera(id);
        answer.u32(++m_lastCamera);
        answer.text(camera->getVersion());
        m_cameras.emplace(m_lastCamera, std::move(camera));
    }

    SDK::Camera& cameraOf(std::uint32_t handle) {
        const auto camera = m_cameras.find(handle);
        if (camera == m_cameras.end()) {
            throw std::runtime_error("no camera of handle " + std::to_string(handle));
        }
        return *camera->second;
    }

    void acquire(SDK::Camera& camera, Writer& answer) {
        HeldImage held;
        held.image = camera.safeAcquireImage();
        if (!held.image) {
            throw std::runtime_error("acquireImage returned no image");
        }
        const std::int32_t count = held.image->count();
        answer.u64(++m_lastImage);
        answer.u32(static_cast<std::uint32_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            writePart(held, i, answer);
        }
        answer.object(held.image->metadata().object());
        m_held.emplace(m_lastImage, std::move(held));
    }

    void writePart(HeldImage& held, std::int32_t index, Writer& answer) {
        const std::uint8_t* data = held.image->buffer(index);
        const std::uint64_t size = held.image->bufferSize(index);
        Buffer buffer{};
        if (size > 0 && !s_pool.locate(data, size, buffer)) {
            held.copies.push_back(std::make_unique<SDK::ImageData>(data, size));
            if (!s_pool.locate(held.copies.back()->data(), size, buffer)) {
                throw std::runtime_error("no shared memory left for a part of " +
                                         std::to_string(size) + " bytes");
            }
        }
        answer.u32(size > 0 ? buffer.segment : 0);
        answer.u64(size);
        answer.object(held.image->metadata().imageDetail(index).object());
    }

    void getConfig(SDK::Camera& camera, Writer& answer) {
        std::vector<SDK::CameraParameter> parameters = camera.safeGetConfig();
        // The host's Camera adds the version entry itself, from the version sent here.
        if (!parameters.empty()) {
            parameters.pop_back();
        }
        answer.text(camera.getVersion());
        answer.u32(static_cast<std::uint32_t>(parameters.size()));
        for (const SDK::CameraParameter& parameter : parameters) {
            answer.object(parameter.object());
        }
    }

    void setConfig(SDK::Camera& camera, Reader& request, Writer& answer) {
        std::vector<SDK::CameraParameter> parameters;
        const std::uint32_t count = request.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            parameters.emplace_back(request.object());
        }
        const std::vector<SDK::CameraParameterStatus> statuses = camera.safeSetConfig(parameters);
        answer.u32(static_cast<std::uint32_t>(statuses.size()));
        for (const SDK::CameraParameterStatus& status : statuses) {
            answer.text(status.name());
            answer.text(status.value());
            answer.u32(static_cast<std::uint32_t>(status.status()));
        }
    }

    std::shared_ptr<Host::Plugin> m_plugin;
    std::map<std::uint32_t, std::shared_ptr<SDK::Camera>> m_cameras;
    std::map<std::uint64_t, HeldImage> m_held;
    std::uint32_t m_lastCamera = 0;
    std::uint64_t m_lastImage = 0;
};

void forwardLog(SDK::PluginLogLevel level, const std::string& message, const std::string& file,
                std::int32_t line) {
    try {
        Writer writer;
        writer.u32(static_cast<std::uint32_t>(level));
        writer.text(message);
        writer.text(file);
        writer.u32(static_cast<std::uint32_t>(line));
        send(Message::Log, writer.bytes());
    } catch (...) {
        // A log line that cannot be sent is dropped: logging never fails the plug-in.
    }
}

/// Ends this process once the host is gone (it closed its end, ended or was killed), even while
/// the plug-in is stuck in a call and the serving loop never reads again. The loop gets a grace
/// period first, to destroy the cameras the ordinary way when it can.
void watchHost() {
    constexpr std::chrono::milliseconds s_grace{1000};
    pollfd watched{s_socket, POLLRDHUP, 0};
    while (poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(s_grace);
    std::_Exit(0);
}

std::shared_ptr<Host::Plugin> load(const char* path) {
    try {
        std::shared_ptr<Host::Plugin> plugin = Host::Plugin::open(path);
        plugin->logger().registerCallback("ostrel-plugin-host", &forwardLog);
        Writer writer;
        writer.text(plugin->name());
        writer.text(plugin->version());
        send(Message::Loaded, writer.bytes());
        return plugin;
    } catch (const std::exception& error) {
        Writer writer;
        writer.text(error.what());
        send(Message::LoadFailed, writer.bytes());
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ostrel-plugin-host <socket descriptor> <plug-in file>\n");
        return 2;
    }
    s_socket = std::atoi(argv[1]);
    // Only the socket and the standard streams stay open; what the plug-in prints goes to
    // standard error, so it never mixes into the host's standard output.
    close_range(static_cast<unsigned>(s_socket) + 1, ~0u, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);

    static const SDK::ImageDataAllocator allocator{
        [](void*, std::uint64_t size) noexcept { return s_pool.allocate(size); },
        [](void*, std::uint8_t* data, std::uint64_t) noexcept { s_pool.deallocate(data); },
        nullptr};
    SDK::setImageDataAllocator(allocator);
    std::thread(&watchHost).detach();

    std::shared_ptr<Host::Plugin> plugin = load(argv[2]);
    if (!plugin) {
        return 1;
    }
    {
        // Destroyed before the process ends: the held images, then the cameras (through the
        // plug-in, so a device is closed as in process).
        Server server(std::move(plugin));
        Host::Isolation::FrameReader reader(s_socket);
        Host::Isolation::FrameHeader header{};
        std::string payload;
        try {
            while (reader.read(header, payload, -1)) {
                Reader request(payload);
                server.serve(static_cast<Message>(header.type), request);
            }
        } catch (const Host::Isolation::WireError&) {
            // The host closed the socket (or sent what it never sends): stop serving.
        }
    }
    std::_Exit(0);
}
