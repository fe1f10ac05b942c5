#ifndef OSTREL_HOST_CAMERASESSION_H
#define OSTREL_HOST_CAMERASESSION_H

/// \file
/// A configured camera for the length of a task: created by its plug-in, connected, configured,
/// acquired from (image by image, or in a run that hands each image to an ImageSink), and torn
/// down in the one right order however the task ends: disconnect, then the camera, then the
/// plug-in.
///
/// \code
/// std::shared_ptr<Ostrel::Host::PluginHandle> plugin = Ostrel::Host::PluginHandle::open("simcam");
/// Ostrel::Host::CameraSession session(plugin, "sim-0", settings);
/// if (!session.settings().accepted()) { /* the refusals name each setting */ }
/// Ostrel::Host::FileSink files("out", "sim-0");
/// Ostrel::Host::RunLimits limits;
/// limits.count = 10;
/// const Ostrel::Host::ImageAccount account = session.run(files, limits);
/// \endcode

#include <Ostrel/Host/ImageSink.h>
#include <Ostrel/Host/PluginHandle.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Ostrel::Host {

/// An acquisition that failed; the message names the camera ("camera <id>: acquiring an image
/// failed: <the plug-in's message>", "camera <id> returned no image", "camera <id> returned an
/// image without parts"). Copying it throws nothing.
class AcquireError : public std::runtime_error {
public:
    /// What went wrong.
    enum class Fault {
        Threw,   ///< the plug-in threw: pluginMessage() says what
        NoImage, ///< the plug-in returned no image
        NoParts, ///< the plug-in returned an image without parts
    };

    /// \p message is the whole text (what()), \p pluginMessage the plug-in's own part of it
    /// (empty unless \p fault is Fault::Threw; empty too for an error made of a message alone,
    /// such as the end of a run passed on). \throws std::bad_alloc.
    explicit AcquireError(const std::string& message, Fault fault = Fault::Threw,
                          const std::string& pluginMessage = {});

    /// What went wrong.
    Fault fault() const noexcept { return m_fault; }
    /// The plug-in's own message, as what() gives it after "acquiring an image failed: " (for an
    /// exception not derived from std::exception: "unknown failure (...)"); empty for
    /// Fault::NoImage and Fault::NoParts, where the plug-in said nothing, and for an error made
    /// of a message alone. Valid as long as the error (or a copy of it).
    const std::string& pluginMessage() const noexcept { return *m_pluginMessage; }

private:
    Fault m_fault;
    std::shared_ptr<const std::string> m_pluginMessage; // shared: copies throw nothing
};

/// An acquisition that failed because the camera's stream ended (a video file, a pipeline with
/// an end): no fault of the camera's, but the end of what it has to give. The message is that of
/// AcquireError, the plug-in's part beginning with "end of stream"; the fault is Fault::Threw.
class EndOfStream : public AcquireError {
public:
    /// \p message is the whole text, \p pluginMessage the plug-in's part. \throws std::bad_alloc.
    explicit EndOfStream(const std::string& message, const std::string& pluginMessage = {})
        : AcquireError(message, Fault::Threw, pluginMessage) {}
};

/// One refused setting of a SettingsAnswer.
struct SettingRefusal {
    std::size_t index = 0; ///< the status's place in SettingsAnswer::statuses
    std::string name;      ///< the status's parameter name
    std::string message;   ///< the camera's reason
    /// " (did you mean '<closest>'?)" when \p name is none of the camera's parameters and one is
    /// close to it, else "".
    std::string hint;
};

/// A camera's answer to a list of settings.
struct SettingsAnswer {
    std::size_t settings = 0;                         ///< how many settings were given
    std::vector<SDK::CameraParameterStatus> statuses; ///< the camera's answer, in its order
    std::vector<SettingRefusal> refusals;             ///< the statuses other than Ok, in order
    /// The camera's parameters (Camera::safeGetConfig) when a hint needed them or they were
    /// asked for, and the camera could give them; empty otherwise.
    std::vector<SDK::CameraParameter> parameters;

    /// Whether the camera answered one status per setting (a status left out says nothing of
    /// its setting).
    bool complete() const noexcept { return statuses.size() == settings; }
    /// Whether the camera took every setting: complete, and nothing refused.
    bool accepted() const noexcept { return complete() && refusals.empty(); }
    /// The refusal of status \p index, or null when that status is Ok (logarithmic in the
    /// refusals, which are kept in status order).
    const SettingRefusal* refusalOf(std::size_t index) const noexcept;
};

/// Settings from (name, value text) pairs, in their order, as applySettings takes them.
/// \throws std::bad_alloc only.
std::vector<SDK::CameraParameter>
settingsOf(const std::vector<std::pair<std::string, std::string>>& pairs);

/// Applies \p settings to \p camera in order (nothing at all when there are none) and reads its
/// answer; the camera's parameters are read once, when a refusal needs them for its hint or
/// \p readParameters asks for them.
/// \throws what Camera::safeSetConfig throws.
SettingsAnswer applySettings(SDK::Camera& camera, const std::vector<SDK::CameraParameter>& settings,
                             bool readParameters = false);

/// The camera's parameters (Camera::safeGetConfig), for what does without them (hints, the
/// types of values): none when it cannot give them. Throws nothing but std::bad_alloc.
std::vector<SDK::CameraParameter> parametersIfReadable(SDK::Camera& camera);

/// The names of \p parameters, in order ("" for a record without one).
std::vector<std::string> parameterNamesOf(const std::vector<SDK::CameraParameter>& parameters);

/// The text under \p key of a record's Object (a parameter, a status), or "" when it is missing
/// or not a text: a plug-in's record is read without trusting its shape.
std::string textField(const SDK::ObjectContainer& record, const std::string& key);

/// How a CameraSession watches its camera and reports what it cannot throw.
struct SessionOptions {
    /// The longest one acquisition may take; 0 or less: no limit (and no watching thread).
    std::chrono::steady_clock::duration acquireLimit{0};
    /// Called once for an acquisition that has not returned within acquireLimit, on the
    /// session's watching thread, while the acquiring thread is still inside the plug-in. The
    /// camera cannot be disconnected or destroyed while the plug-in holds that call, so a host
    /// that will not wait ends the process here; when it returns, the acquisition goes on
    /// waiting. Must not throw (what it throws is dropped). Without it no limit is watched.
    std::function<void()> onAcquireOverdue;
    /// Told of a disconnect that failed while the session closed, with the reason alone (the
    /// disconnect's own message: "unknown failure (...)" for an exception not derived from
    /// std::exception), unless the session is being destroyed by an exception in flight, which
    /// is then the one error worth telling. Must not throw (what it throws is dropped).
    std::function<void(const std::string& reason)> onDisconnectFailure;
};

/// What a failing acquisition does to a run.
enum class OnAcquireFailure {
    EndRun, ///< the run ends (RunEnd::Failure) and run() passes the AcquireError on; the end of
            ///< the stream ends it too, as RunEnd::EndOfStream, without an exception
    Retry,  ///< counted (ImageAccount::failedAcquisitions), told to RunLimits::retrying, and
            ///< tried again after RunLimits::retryPause; the end of the stream included (a
            ///< live view keeps showing why, and a setting that broke the camera can be undone)
};

/// When a run (CameraSession::run) ends; without a count or a deadline, at a stop, the end of
/// the stream, a failure or the sink's last image.
struct RunLimits {
    std::uint64_t count = 0; ///< images handed to the sink; 0: no limit
    /// No acquisition starts from then on (one under way is waited for).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    /// How long the sink's finish() may complete queued work once the acquisitions ended.
    std::chrono::milliseconds finishWithin{2000};
    /// What a failing acquisition does to the run.
    OnAcquireFailure onFailure = OnAcquireFailure::EndRun;
    /// The pause before the next try (OnAcquireFailure::Retry); a stop or the deadline cuts it.
    std::chrono::milliseconds retryPause{500};
    /// Told of each failure to be retried, before the pause, on the run's thread. Must not
    /// throw (what it throws is dropped).
    std::function<void(const AcquireError& failure)> retrying;
};

/// A plug-in's camera, connected and configured for as long as the session lives.
///
/// \par Ownership
/// The session owns the camera and holds the plug-in (or what else keeps the camera's code
/// loaded) until the camera is gone. Images it hands out keep what their buffers need: they may
/// outlive the session.
///
/// \par Thread safety
/// One thread at a time makes, uses and destroys the session (acquire, run, close).
/// requestStop() and stopRequested() may be called from any thread and from a signal handler.
/// camera() may be used from other threads as far as the camera's own calls allow (the wrappers
/// of SDK::Camera serialise them), for example to change settings while a run acquires.
class CameraSession {
public:
    /// Creates camera \p cameraId of \p plugin, connects it, then applies \p settings in order
    /// (settings()). A setting the camera refuses is no error here: settings() says which.
    /// \throws std::invalid_argument for a null \p plugin; PluginError as
    ///         PluginHandle::createCamera throws it (with its hint for an unknown id); what
    ///         Camera::connect and Camera::safeSetConfig throw; std::system_error when the
    ///         watching thread of SessionOptions::acquireLimit cannot start. A camera that was
    ///         connected is disconnected again first (a failing disconnect is then not told).
    CameraSession(std::shared_ptr<PluginHandle> plugin, const std::string& cameraId,
                  const std::vector<SDK::CameraParameter>& settings, SessionOptions options = {});
    /// The same for a camera made elsewhere (one that no single plug-in makes, such as a group
    /// of cameras); \p keeper, which may be null, is released right after the camera.
    /// \throws std::invalid_argument for a null \p camera; otherwise as the constructor above.
    CameraSession(std::shared_ptr<SDK::Camera> camera, std::shared_ptr<const void> keeper,
                  const std::vector<SDK::CameraParameter>& settings, SessionOptions options = {});
    /// close().
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    /// The camera's id: as asked for, or the camera's own for a camera made elsewhere.
    const std::string& cameraId() const noexcept { return m_cameraId; }
    /// The camera, connected until close(). \throws std::logic_error after close().
    SDK::Camera& camera() const;
    /// The plug-in; null for a camera made elsewhere and after close().
    const std::shared_ptr<PluginHandle>& plugin() const noexcept { return m_plugin; }
    /// The camera's answer to the settings it was opened with.
    const SettingsAnswer& settings() const noexcept { return m_settings; }

    /// One image of the camera (Camera::safeAcquireImage), with at least one part, watched by
    /// SessionOptions::acquireLimit.
    /// \throws EndOfStream when the plug-in says that its stream ended; AcquireError naming the
    ///         camera for whatever else it threw (AcquireError::Fault::Threw, with the plug-in's
    ///         message), for no image (Fault::NoImage) and for an image without parts
    ///         (Fault::NoParts);
    ///         std::bad_alloc as it is; std::logic_error after close().
    std::unique_ptr<SDK::Image> acquire();

    /// Acquires images and hands each to \p sink until \p limits' count or deadline, a stop
    /// request, the end of the stream, a failure or the sink's last image; then calls
    /// sink.finish() once, however the run ended, and returns the account (also account()).
    /// The stop request is looked at before each acquisition (and during a retry's pause): an
    /// acquisition under way is waited for.
    /// \throws the AcquireError of a failing acquisition under OnAcquireFailure::EndRun,
    ///         std::bad_alloc, or what the sink's consume() threw, each after finish();
    ///         then what finish() threw; std::logic_error after close().
    ImageAccount run(ImageSink& sink, const RunLimits& limits);
    /// The account of the last run, also when it threw.
    const ImageAccount& account() const noexcept { return m_account; }

    /// Asks the run to stop before its next acquisition; it stays asked (a later run returns at
    /// once). Async-signal-safe: sets an atomic flag.
    void requestStop() noexcept;
    /// Whether requestStop() was called. Async-signal-safe.
    bool stopRequested() const noexcept;

    /// Tears the session down now: disconnects (a failure is told to
    /// SessionOptions::onDisconnectFailure), destroys the camera, then releases the plug-in.
    /// Nothing happens a second time.
    void close() noexcept;

    /// Watches acquisitions against SessionOptions::acquireLimit (CameraSession.cpp).
    class Watch;

private:
    enum class Attempt { Image, Again, End };

    void open(const std::vector<SDK::CameraParameter>& settings);
    void teardown(bool tell) noexcept;
    std::unique_ptr<SDK::Image> watched(SDK::Camera& camera);
    Attempt attempt(std::unique_ptr<SDK::Image>& image, const RunLimits& limits,
                    std::exception_ptr& failure);
    bool handOver(ImageSink& sink, std::unique_ptr<SDK::Image> image, std::uint64_t& taken,
                  std::exception_ptr& failure);
    void pauseBeforeRetry(const RunLimits& limits) const;

    std::shared_ptr<PluginHandle> m_plugin;
    std::shared_ptr<const void> m_keeper;
    std::shared_ptr<SDK::Camera> m_camera;
    std::string m_cameraId;
    SessionOptions m_options;
    SettingsAnswer m_settings;
    ImageAccount m_account;
    std::unique_ptr<Watch> m_watch;
    bool m_connected = false;
    int m_exceptions; // in flight when the session was made
    std::atomic<bool> m_stop{false};
};

} // namespace Ostrel::Host

#endif // OSTREL_HOST_CAMERASESSION_H
