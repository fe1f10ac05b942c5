#include <Ostrel/SDK/Camera.h>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel::SDK {
inline namespace v1 {

// Defined here, out of line, so that this file is the one home of CameraException's vtable and
// type information: hosts catch it by type across the library boundary.
CameraException::CameraException(const char* message) : std::runtime_error(message) {}

CameraException::CameraException(const std::string& message) : std::runtime_error(message) {}

CameraException::~CameraException() = default;

namespace {

// The turns of one camera's wrappers: a ticket lock, so that calls run in the order they arrive.
// A plain mutex lets the thread that just released it take it again at once, and a host looping
// on safeAcquireImage() would then starve a settings call of another thread for as long as the
// loop runs. The camera's mutex guards the two counters; a caller waits on `served` until the
// ticket it drew is the one being served.
struct Turns {
    std::condition_variable served;
    std::uint64_t next = 0;    // the ticket the next caller draws
    std::uint64_t serving = 0; // the ticket whose holder may run
};

// The class layout is part of the library's binary interface, so the turns live on the heap and
// the reserved 64-bit member holds their address.
Turns& turnsOf(std::uint64_t reserved) {
    return *reinterpret_cast<Turns*>(static_cast<std::uintptr_t>(reserved));
}

// Holds the camera for one wrapper's run: waits for its turn, and passes the turn on when it goes
// out of scope, an exception included.
class Turn {
public:
    Turn(std::mutex& mutex, Turns& turns) : m_mutex(mutex), m_turns(turns) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const std::uint64_t ticket = m_turns.next++;
        m_turns.served.wait(lock, [&] { return m_turns.serving == ticket; });
    }
    ~Turn() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            ++m_turns.serving;
        }
        // Every waiter looks at its own ticket; only the one served next goes on.
        m_turns.served.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    std::mutex& m_mutex;
    Turns& m_turns;
};

} // namespace

Camera::Camera(const std::string& cameraUniqueId)
    : m_reserved(0), m_version("Not Defined"), m_cameraUniqueId(cameraUniqueId), m_connected(false),
      m_imageSequenceCounter(0) {
    // Made last, so that nothing can throw after it and leave it without an owner.
    m_reserved = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(new Turns));
}

Camera::~Camera() {
    delete &turnsOf(m_reserved);
}

// Each wrapper holds the camera's turn for its whole run; the turn passes on on every way out, so
// an exception from the plug-in reaches the caller unchanged and the next call does not block.
// The connected flag changes only after the plug-in's operation has returned normally.

void Camera::connect() {
    const Turn turn(m_mutex, turnsOf(m_reserved));
    connectCamera();
    m_connected.store(true);
}

void Camera::disconnect() {
    const Turn turn(m_mutex, turnsOf(m_reserved));
    disconnectCamera();
    m_connected.store(false);
}

std::unique_ptr<Image> Camera::safeAcquireImage() {
    const Turn turn(m_mutex, turnsOf(m_reserved));
    if (!m_connected.load()) {
        throw CameraException("Cannot collect image from disconnected camera: " + m_cameraUniqueId);
    }
    return acquireImage();
}

std::vector<CameraParameter> Camera::safeGetConfig() {
    const Turn turn(m_mutex, turnsOf(m_reserved));
    std::vector<CameraParameter> parameters = getConfig();
    parameters.push_back(CameraParameter::CreateParameter(
        ParameterType::String, "Version", getVersion(), "Camera plugin version", true));
    return parameters;
}

std::vector<CameraParameterStatus>
Camera::safeSetConfig(const std::vector<CameraParameter>& parameters) {
    const Turn turn(m_mutex, turnsOf(m_reserved));
    return setConfig(parameters);
}

void Camera::setVersion(const std::string& version) {
    m_version = version;
}

const std::string& Camera::getVersion() const {
    return m_version;
}

bool Camera::isConnected() const {
    return m_connected.load();
}

const std::string& Camera::cameraUniqueId() const {
    return m_cameraUniqueId;
}

std::uint32_t Camera::imageSequenceCounter() const {
    return m_imageSequenceCounter;
}

std::uint32_t Camera::increaseImageSequenceCounter() {
    return ++m_imageSequenceCounter;
}

} // namespace v1
} // namespace Ostrel::SDK
