#include <Ostrel/SDK/Camera.h>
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

Camera::Camera(const std::string& cameraUniqueId)
    : m_reserved(0), m_version("Not Defined"), m_cameraUniqueId(cameraUniqueId), m_connected(false),
      m_imageSequenceCounter(0) {
    // Reserved for later use without changing the class layout; named here (not read) so the
    // compiler does not flag it as unused.
    static_cast<void>(m_reserved);
}

Camera::~Camera() = default;

// Each wrapper holds the mutex for its whole run; the guard releases it on every way out, so an
// exception from the plug-in reaches the caller unchanged and the next call does not block.
// The connected flag changes only after the plug-in's operation has returned normally.

void Camera::connect() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    connectCamera();
    m_connected.store(true);
}

void Camera::disconnect() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    disconnectCamera();
    m_connected.store(false);
}

std::unique_ptr<Image> Camera::safeAcquireImage() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected.load()) {
        throw CameraException("Cannot collect image from disconnected camera: " + m_cameraUniqueId);
    }
    return acquireImage();
}

std::vector<CameraParameter> Camera::safeGetConfig() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CameraParameter> parameters = getConfig();
    parameters.push_back(CameraParameter::CreateParameter(
        ParameterType::String, "Version", getVersion(), "Camera plugin version", true));
    return parameters;
}

std::vector<CameraParameterStatus>
Camera::safeSetConfig(const std::vector<CameraParameter>& parameters) {
    const std::lock_guard<std::mutex> lock(m_mutex);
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
