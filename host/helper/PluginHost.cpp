// ostrel-plugin-host: loads one camera plug-in and serves its calls to the host that started it,
// over the UNIX socket it inherits (see host/src/isolation/Wire.h). A plug-in that crashes or
// hangs takes only this process down. Image parts live in shared memory: the SDK's own ImageData
// allocations are directed into a pool of memfd segments, each sent to the host once, so a
// part's bytes are never copied; a part the plug-in hands over from its own memory is copied
// into the pool once.
//
// Usage: ostrel-plugin-host <socket descriptor> <plug-in file>

#include "../src/isolation/Wire.h"
#include "../src/shm/SegmentPool.h"

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/ImageDataAllocator.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// --- the shared pool
// -------------------------------------------------------------------------------

/// Tells the host of a new segment, with its descriptor, before any answer names it.
bool announceSegment(const Host::Shm::Segment& segment, int fd) noexcept {
    try {
        Writer writer;
        writer.u32(segment.id);
        writer.u64(segment.capacity);
        send(Message::Segment, writer.bytes(), fd);
        return true;
    } catch (...) {
        return false; // out of memory for twelve bytes: the segment is not made
    }
}

/// Tells the host that a segment is gone here, so that it unmaps its view too.
void announceDrop(const Host::Shm::Segment& segment) noexcept {
    try {
        Writer writer;
        writer.u32(segment.id);
        send(Message::DropSegment, writer.bytes());
    } catch (...) {
        // Out of memory for four bytes: the host keeps its view until the helper ends.
    }
}

/// The pool the SDK's ImageData allocations go to. A buffer named in an answer is pinned until
/// the host's Release for that image, which the host sends once the last of the image's parts
/// is gone; so on the one socket the host reads a segment's DropSegment only after no host part
/// refers to it, and a plug-in that frees (or reuses) memory it handed over before the host let
/// go of it cannot make the host's part change or vanish. Never destroyed: images may be freed
/// until the process ends.
Host::Shm::SegmentPool& s_pool = *new Host::Shm::SegmentPool(&announceSegment, &announceDrop);

// --- serving -----------------------------------------------------------------------------------

/// An image the host holds: kept here until the host releases it, with copies of parts that
/// were not in the pool.
struct HeldImage {
    /// The pool buffers its answer named, unpinned when the image is let go (after the image and
    /// the copies, declared below, are gone).
    struct Pins {
        std::vector<std::uint8_t*> bases;
        Pins() = default;
        Pins(Pins&&) noexcept = default;
        Pins& operator=(Pins&&) = delete;
        ~Pins() {
            for (std::uint8_t* base : bases) {
                s_pool.unpin(base);
            }
        }
    };
    Pins pins;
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
            requireFits(answer);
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
        writer.text(Host::Isolation::cutToFit(message, sizeof(std::uint32_t)));
        send(Message::Failed, writer.bytes());
    }

    /// \throws std::runtime_error naming the frame limit when \p answer is over it: such a frame
    /// would end the connection, so the call fails instead.
    static void requireFits(const Writer& answer) {
        if (!Host::Isolation::fitsFrame(answer.bytes().size())) {
            throw std::runtime_error(
                Host::Isolation::overFrameLimit("the plug-in's answer", answer.bytes().size()));
        }
    }

    void handle(Message type, Reader& request, Writer& answer) {
        switch (type) {
        case Message::ListCameras:
            return list(answer);
        case Message::Create:
            return create(request.text(), answer);
        case Message::Destroy:
            m_cameras.erase(request.u32());
            return;
        default:
            break;
        }
        SDK::Camera& camera = cameraOf(request.u32());
        switch (type) {
        case Message::Status:
            answer.u32(static_cast<std::uint32_t>(camera.getStatus().status()));
            return;
        case Message::Connect:
            camera.connect();
            return;
        case Message::Disconnect:
            camera.disconnect();
            return;
        case Message::Acquire:
            return acquire(camera, answer);
        case Message::GetConfig:
            return getConfig(camera, answer);
        case Message::SetConfig:
            return setConfig(camera, request, answer);
        default:
            throw std::runtime_error("a request of an unknown kind");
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
        requireFits(answer); // before the image is held: no Release would ever come for it
        m_held.emplace(m_lastImage, std::move(held));
    }

    void writePart(HeldImage& held, std::int32_t index, Writer& answer) {
        const std::uint8_t* data = held.image->buffer(index);
        const std::uint64_t size = held.image->bufferSize(index);
        Host::Shm::Segment buffer{};
        held.pins.bases.reserve(held.pins.bases.size() + 1);
        if (size > 0 && !s_pool.pin(data, size, buffer)) {
            held.copies.push_back(std::make_unique<SDK::ImageData>(data, size));
            if (!s_pool.pin(held.copies.back()->data(), size, buffer)) {
                const std::string why = s_pool.lastFailure();
                throw std::runtime_error("no shared memory for a part of " + std::to_string(size) +
                                         " bytes" + (why.empty() ? "" : ": " + why));
            }
        }
        if (size > 0) {
            held.pins.bases.push_back(buffer.base);
        }
        answer.u32(size > 0 ? buffer.id : 0);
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
        // Beside the text: the level, both lengths, the file and the line.
        writer.text(Host::Isolation::cutToFit(message, 4 * sizeof(std::uint32_t) + file.size()));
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
        writer.text(Host::Isolation::cutToFit(error.what(), sizeof(std::uint32_t)));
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
    // The socket came through exec, so it is not close-on-exec: it is made so, lest a program
    // the plug-in starts inherit it, keep it open after this process ended, and speak on it.
    if (s_socket < 0 || fcntl(s_socket, F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "ostrel-plugin-host: '%s' is no open descriptor\n", argv[1]);
        return 2;
    }
    // Only the socket and the standard streams stay open; what the plug-in prints goes to
    // standard error, so it never mixes into the host's standard output.
    close_range(static_cast<unsigned>(s_socket) + 1, ~0u, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);

    static const SDK::ImageDataAllocator allocator{
        // Null when no segment can be made: ImageData falls back to the heap, the part is copied.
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
