#ifndef OSTREL_SDK_CAMERA_H
#define OSTREL_SDK_CAMERA_H

/// \file
/// The camera plug-in contract: the abstract base Camera with its guarded wrappers, and the
/// library's own exception type CameraException.

#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Export.h>
#include <Ostrel/SDK/Image.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrel::SDK {
inline namespace v1 {

/// The exception with which the library refuses an operation (for example acquiring from a
/// disconnected camera). A std::runtime_error; what() is the message given at construction.
class OSTREL_SDK_API CameraException : public std::runtime_error {
public:
    /// An exception whose what() is \p message.
    ///@{
    explicit CameraException(const char* message);
    explicit CameraException(const std::string& message);
    ///@}
    ~CameraException() override;
};

/// Base class of every camera plug-in.
///
/// A plug-in derives from Camera and implements the six pure virtual operations; the host calls
/// getStatus() directly and reaches the others only through the non-virtual wrappers, which run
/// each operation under the camera's own lock:
///
/// | wrapper              | runs               | and                                            |
/// |----------------------|--------------------|------------------------------------------------|
/// | connect()            | connectCamera()    | sets isConnected() when it returns normally    |
/// | disconnect()         | disconnectCamera() | clears isConnected() when it returns normally  |
/// | safeAcquireImage()   | acquireImage()     | refuses while disconnected (CameraException)   |
/// | safeGetConfig()      | getConfig()        | appends the read-only "Version" parameter      |
/// | safeSetConfig(list)  | setConfig(list)    | passes list and result through unchanged       |
///
/// Exceptions thrown by a plug-in operation reach the caller of the wrapper unchanged; the lock
/// is released on every way out, so the next wrapper call does not block.
///
/// \par Lifecycle
/// create -> connect -> configure -> acquire -> disconnect -> destroy. What a plug-in may expect
/// and what a host must do in each state:
/// 1. Create: the plug-in's factory constructs the camera, disconnected. It opens no device:
///    listing and creating cameras stays cheap and claims nothing. getStatus() may be called from
///    here on, in any state.
/// 2. Connect: connect() opens the device; a failure (a throw) leaves the camera disconnected,
///    and the host may try again.
/// 3. Configure: the host reads and writes the configuration once connected. The wrappers also
///    run while disconnected; a plug-in whose device cannot be read or written then may throw
///    from getConfig() and answer each parameter of setConfig() with Status::Error and the
///    message "not connected" (it may also keep such settings and apply them at connect).
/// 4. Acquire: safeAcquireImage() any number of times; settings may change between images, and a
///    plug-in refuses, parameter by parameter, what it cannot change while acquiring.
/// 5. Disconnect: disconnect() closes the device. connect() may follow again, any number of
///    times; settings need not survive a disconnect, so a host configures again after connecting.
/// 6. Destroy: the host destroys the camera disconnected, through the plug-in that made it, before
///    it unloads the plug-in. The plug-in's destructor still closes a device left open (a host
///    that ended on an error may not have disconnected).
///
/// A host therefore connects before it configures, applies its settings before the first image,
/// takes a safeSetConfig() answer only when it holds one status per parameter in order (any
/// Status::Error refuses that parameter alone), and disconnects before it destroys.
///
/// \par Thread safety
/// The wrappers of one camera are serialised, and served first come, first served: a call waits
/// for the wrapper running and for the calls that arrived before it, never for a caller that
/// comes back for another turn, so a thread looping on safeAcquireImage() cannot starve a
/// settings call of another thread (that call waits at most for the acquisition in progress and
/// those queued before it). The turns are not recursive: a plug-in operation must not call a
/// wrapper of its own camera. Different cameras do not wait for each other.
/// isConnected() may be read from any thread. The other accessors take no lock: call them from
/// within the plug-in's operations, or where the caller serialises them with the wrappers.
class OSTREL_SDK_API Camera {
public:
    /// \p cameraUniqueId identifies the camera; the version starts as "Not Defined", the camera
    /// disconnected, the image sequence counter at 0.
    explicit Camera(const std::string& cameraUniqueId);
    virtual ~Camera();

    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    /// The camera's current state, as the plug-in reports it. Called by the host directly,
    /// without the camera's lock.
    virtual CameraStatus getStatus() = 0;

    /// Runs connectCamera(); the camera counts as connected when it returns normally.
    void connect();
    /// Runs disconnectCamera(); the camera counts as disconnected when it returns normally.
    void disconnect();
    /// Runs acquireImage() and returns its image.
    /// \throws CameraException "Cannot collect image from disconnected camera: " + id while the
    ///         camera is disconnected; acquireImage() is not called then.
    std::unique_ptr<Image> safeAcquireImage();
    /// Runs getConfig() and appends the read-only string parameter "Version" holding
    /// getVersion(), described as "Camera plugin version". Runs while disconnected too, but a
    /// plug-in may then fail (see Lifecycle): hosts read the configuration once connected.
    std::vector<CameraParameter> safeGetConfig();
    /// Runs setConfig(\p parameters) and returns its statuses. Runs while disconnected too, but a
    /// plug-in may then refuse each parameter (see Lifecycle): hosts configure once connected.
    std::vector<CameraParameterStatus>
    safeSetConfig(const std::vector<CameraParameter>& parameters);

    /// The plug-in's version text ("Not Defined" until set); safeGetConfig() reports it.
    ///@{
    void setVersion(const std::string& version);
    const std::string& getVersion() const;
    ///@}
    /// Whether the last successful connect() was not followed by a successful disconnect().
    /// Safe to read from any thread.
    bool isConnected() const;
    /// The id given at construction.
    const std::string& cameraUniqueId() const;
    /// A counter for the plug-in's own use (for example image sequence numbers); the base never
    /// advances it. increaseImageSequenceCounter() adds 1 and returns the new value (1 on the
    /// first call); a plain increment, neither locked nor atomic.
    ///@{
    std::uint32_t imageSequenceCounter() const;
    std::uint32_t increaseImageSequenceCounter();
    ///@}

protected:
    /// Acquires one image; run by safeAcquireImage() under the camera's lock, only while the
    /// camera is connected. The image goes to the caller unchanged. Report failure by throwing.
    virtual std::unique_ptr<Image> acquireImage() = 0;
    /// The plug-in's parameters; run by safeGetConfig() under the camera's lock, which appends
    /// the "Version" parameter. Report failure by throwing.
    virtual std::vector<CameraParameter> getConfig() = 0;
    /// Applies \p parameters (the caller's list, unchanged: the base enforces no read-only
    /// flag); run by safeSetConfig() under the camera's lock. One status per parameter is the
    /// expected answer.
    virtual std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) = 0;
    /// Opens and closes the device; run by connect() and disconnect() under the camera's lock.
    /// A normal return is success; report failure by throwing, which leaves isConnected() as it
    /// was.
    ///@{
    virtual void connectCamera() = 0;
    virtual void disconnectCamera() = 0;
    ///@}

private:
    std::mutex m_mutex;
    std::uint64_t m_reserved;
    std::string m_version;
    std::string m_cameraUniqueId;
    std::atomic<bool> m_connected;
    std::uint32_t m_imageSequenceCounter;
};

} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_CAMERA_H
