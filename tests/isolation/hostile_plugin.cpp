// The "hostile" test plug-in, libostrel-test-hostile.so, run in its own process by the isolation
// tests: it misuses what it shares with its helper process. Its cameras:
//   spawn     acquireImage starts /bin/sleep 30, logs "child <pid>" and dies of SIGSEGV
//   fork      acquireImage forks a child that sleeps 30 s (no exec), logs "child <pid>" and
//             dies of SIGSEGV
//   idlefork  connect forks a child that sleeps 30 s (no exec), logs "child <pid>" and answers;
//             a thread of the plug-in then dies of SIGSEGV while no call runs
//   shrink    acquireImage hands over, each time, the same 64 KiB part (bytes 0x5A) of a buffer
//   grow      it keeps; from the second image on it first tries to cut that buffer's shared
//             segment to nothing (shrink) or to double it (grow), and logs "ftruncate: <result>"
//   unsealed  acquireImage writes a Segment message of its own to the helper's socket (a memfd
//   short     without seals; a sealed one of one page that claims two), then returns an image
//   hugeconfig   getConfig answers a parameter value one byte over the frame limit
//   hugelog      getConfig logs a line one byte over the frame limit, then answers as usual
//   hugethrow    getConfig throws a message one byte over the frame limit

#include "../../host/src/isolation/Wire.h"

#include <Ostrel/SDK/Plugin.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace Ostrel::SDK;
namespace Wire = Ostrel::Host::Isolation;

constexpr std::uint64_t s_partSize = 64 * 1024;
/// The helper's end of the socket to its host.
constexpr int s_helperSocket = 3;

PluginLogger& hostileLogger() {
    static PluginLogger s_logger("hostile");
    return s_logger;
}

void log(const std::string& text) {
    OSTREL_SDK_LOG(hostileLogger(), PluginLogLevel::Warning, text);
}

[[noreturn]] void crash() {
    // An address in the never-mapped first page: a genuine SIGSEGV in every build.
    volatile int* volatile nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{16});
    *nowhere = 1;
    std::abort();
}

/// Leaves a child behind that outlives this process for 30 s, and logs its process id.
void leaveChild(bool exec) {
    pid_t child = -1;
    if (exec) {
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {program, seconds, nullptr};
        if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) {
            child = -1;
        }
    } else {
        child = fork();
        if (child == 0) {
            timespec pause{30, 0};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
            _exit(0);
        }
    }
    log("child " + std::to_string(child));
}

/// A descriptor of the shared segment that \p data lies in, read-write, or -1.
int segmentOf(const void* data) {
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> begin >> dash >> end;
        if (at >= begin && at < end) {
            return open(("/proc/self/map_files/" + line.substr(0, line.find(' '))).c_str(), O_RDWR);
        }
    }
    return -1;
}

/// Announces a segment the helper never made, \p claimed bytes of a memfd of \p size.
void forgeSegment(bool sealed, std::uint64_t size, std::uint64_t claimed) {
    const int fd = memfd_create("ostrel-part", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error(std::string("no memfd: ") + std::strerror(errno));
    }
    if (sealed) {
        fcntl(fd, F_ADD_SEALS, Wire::s_segmentSeals);
    }
    Wire::Writer payload;
    payload.u32(0xFFFF0000u); // far above the helper's own segment ids
    payload.u64(claimed);
    const bool sent = Wire::sendFrame(s_helperSocket, Wire::Message::Segment, payload.bytes(), fd);
    close(fd);
    if (!sent) {
        throw std::runtime_error("the forged segment was not sent");
    }
}

ImageDetail detailOf(const std::string& id, std::uint32_t sequence) {
    return ImageDetail(CameraInformation(id, "part"), ImageInformation(sequence, 256, 256, "Mono8"),
                       PTPInformation("Disabled", "0"));
}

class HostileCamera final : public Camera {
public:
    explicit HostileCamera(const std::string& id) : Camera(id) { setVersion("hostile-1"); }

    CameraStatus getStatus() override { return CameraStatus(CameraStatus::Status::Online); }

protected:
    std::unique_ptr<Image> acquireImage() override {
        const std::string& id = cameraUniqueId();
        if (id == "spawn" || id == "fork") {
            leaveChild(id == "spawn");
            crash();
        }
        if (id == "unsealed" || id == "short") {
            forgeSegment(id == "short", 4096, id == "short" ? 8192 : 4096);
        }
        const std::uint32_t sequence = increaseImageSequenceCounter();
        if (!m_kept) {
            m_kept = std::make_unique<ImageData>(s_partSize);
            std::memset(m_kept->data(), 0x5A, s_partSize);
        } else if (id == "shrink" || id == "grow") {
            resizeKept(id == "shrink" ? 0 : 2 * s_partSize);
        }
        auto image = std::make_unique<Image>();
        image->addImagePart(std::make_unique<ImageData>(
                                m_kept->data(), s_partSize,
                                [](void*, std::uint8_t*, std::uint64_t) noexcept {}, nullptr),
                            detailOf(id, sequence));
        return image;
    }

    std::vector<CameraParameter> getConfig() override {
        const std::string& id = cameraUniqueId();
        const std::string huge(Wire::s_maxPayload + 1, 'x');
        if (id == "hugeconfig") {
            return {
                CameraParameter::CreateParameter(ParameterType::String, "blob", huge, "", false)};
        }
        if (id == "hugelog") {
            log(huge);
        } else if (id == "hugethrow") {
            throw std::runtime_error(huge);
        }
        return {
            CameraParameter::CreateParameter(ParameterType::String, "blob", "small", "", false)};
    }

    std::vector<CameraParameterStatus> setConfig(const std::vector<CameraParameter>&) override {
        return {};
    }

    void connectCamera() override {
        if (cameraUniqueId() == "idlefork") {
            leaveChild(false);
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // after the answer
                crash();
            }).detach();
        }
    }
    void disconnectCamera() override {}

private:
    /// Tries to resize the segment of the kept buffer, which the host has mapped already.
    void resizeKept(std::uint64_t size) {
        const int fd = segmentOf(m_kept->data());
        const bool done = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
        log(std::string("ftruncate: ") + (done ? "done" : std::strerror(errno)));
        if (fd >= 0) {
            close(fd);
        }
    }

    std::unique_ptr<ImageData> m_kept; // the buffer every image's part lies in
};

std::vector<std::string> hostileCameraIds() {
    return {"spawn",    "fork",  "idlefork",   "shrink",  "grow",
            "unsealed", "short", "hugeconfig", "hugelog", "hugethrow"};
}

std::unique_ptr<Camera> createHostileCamera(const std::string& id) {
    return std::make_unique<HostileCamera>(id);
}

} // namespace

OSTREL_SDK_PLUGIN("hostile", "0.1", hostileCameraIds, createHostileCamera, hostileLogger());
