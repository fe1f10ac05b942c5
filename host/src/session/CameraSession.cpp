/*
 * Runs one camera from connection to release: opens and configures it, fetches images under an
 * optional time limit, and passes them to a sink until a limit, a stop request, the stream's end
 * or a failure ends the run. open() connects and applies the settings; run() then loops over
 * attempt(), which wraps acquire(), and handOver(), which gives the image to the sink. The loop's
 * steps share m_account, and an exception that ends the run is held until the sink has finished.
 * teardown() serves both a failed opening and a normal close.
 */
#include "AcquireWatch.h"

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/PluginKit/EndOfStream.h>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <new>
#include <thread>
#include <utility>
#include <variant>

namespace Ostrel::Host {

namespace {

using Clock = std::chrono::steady_clock;

/// \p from + \p span, or the clock's end when that lies beyond it.
Clock::time_point later(Clock::time_point from, Clock::duration span) {
    // Compares against the room left instead of adding first, since the sum could overflow. With
    // the clock's end at 1000 and from at 900, a span of 50 gives 950, while 100 or more gives
    // 1000.
    return span >= Clock::time_point::max() - from ? Clock::time_point::max() : from + span;
}

/// Calls \p callback with \p arguments when it is set; what it throws goes no further.
template <typename Callback, typename... Arguments>
void tell(const Callback& callback, const Arguments&... arguments) noexcept {
    if (!callback) {
        return;
    }
    // The function is noexcept, so without this try a throwing callback would end the process.
    try {
        callback(arguments...);
    } catch (...) {
        // A callback never throws into the session.
    }
}

/// The message of the exception in flight, for ImageAccount::endMessage.
std::string messageOf(const std::exception_ptr& failure) {
    // An exception_ptr can only be looked into by throwing it again. The pointer must not be null;
    // the callers pass the exception they have just caught.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure (an exception not derived from std::exception)";
    }
}

} // namespace

// --- Errors ---------------------------------------------------------------------------------

AcquireError::AcquireError(const std::string& message, Fault fault,
                           const std::string& pluginMessage)
    : std::runtime_error(message), m_fault(fault),
      m_pluginMessage(std::make_shared<const std::string>(pluginMessage)) {}

// --- Settings -------------------------------------------------------------------------------

const SettingRefusal* SettingsAnswer::refusalOf(std::size_t index) const noexcept {
    // The refusals are in status order, so a lookup per status stays logarithmic: a list of
    // many refused settings is answered in n log n, not n squared.
    const auto found = std::lower_bound(
        refusals.begin(), refusals.end(), index,
        [](const SettingRefusal& refusal, std::size_t wanted) { return refusal.index < wanted; });
    // lower_bound gives the first refusal at or after the index, so equality is still to be
    // checked: with refusals at 1 and 4, asking for 3 lands on 4 and answers null. The pointer is
    // valid only while refusals is unchanged.
    return found != refusals.end() && found->index == index ? &*found : nullptr;
}

// A missing key and a value that is not text both give an empty string, so callers cannot tell
// these from a field that is empty.
std::string textField(const SDK::ObjectContainer& record, const std::string& key) {
    const SDK::Object& object = *record.object();
    if (!object.contains(key)) {
        return {};
    }
    const auto* text = std::get_if<std::string>(&object.at(key));
    return text != nullptr ? *text : std::string();
}

std::vector<SDK::CameraParameter>
settingsOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<SDK::CameraParameter> settings;
    settings.reserve(pairs.size());
    for (const auto& [name, value] : pairs) {
        SDK::CameraParameter setting;
        setting.setName(name);
        setting.setValue(value);
        settings.push_back(setting);
    }
    return settings;
}

std::vector<SDK::CameraParameter> parametersIfReadable(SDK::Camera& camera) {
    try {
        return camera.safeGetConfig();
    } catch (const std::bad_alloc&) {
        // Passed on ahead of the catch-all, or running out of memory would look like a camera
        // whose parameters cannot be read.
        throw;
    } catch (...) {
        // Only hints and typing depend on them: without them the answers are given as they are.
        return {};
    }
}

// Keeps one entry per parameter, in order; a parameter without a text name adds an empty string.
std::vector<std::string> parameterNamesOf(const std::vector<SDK::CameraParameter>& parameters) {
    std::vector<std::string> names;
    names.reserve(parameters.size());
    for (const SDK::CameraParameter& parameter : parameters) {
        names.push_back(textField(parameter, "parameter_name"));
    }
    return names;
}

SettingsAnswer applySettings(SDK::Camera& camera, const std::vector<SDK::CameraParameter>& settings,
                             bool readParameters) {
    SettingsAnswer answer;
    answer.settings = settings.size();
    // With nothing to set, the camera is not called at all, so parameters stays empty even when
    // readParameters is true.
    if (settings.empty()) {
        return answer;
    }
    answer.statuses = camera.safeSetConfig(settings);
    bool read = false;
    std::vector<std::string> known;
    // A separate flag records the read because a failed one also leaves the list empty; testing
    // for emptiness would ask the camera again at each refusal.
    const auto readOnce = [&] {
        if (!read) {
            answer.parameters = parametersIfReadable(camera);
            known = parameterNamesOf(answer.parameters);
            read = true;
        }
    };
    if (readParameters) {
        readOnce();
    }
    for (std::size_t index = 0; index < answer.statuses.size(); ++index) {
        const SDK::CameraParameterStatus& status = answer.statuses[index];
        if (status.status() == SDK::CameraParameterStatus::Status::Ok) {
            continue;
        }
        readOnce();
        SettingRefusal refusal{
            index, textField(status, "parameter_name"), textField(status, "error_message"), {}};
        // A hint is looked for only when the name is not among the camera's own; a known name was
        // refused for something other than its spelling.
        if (std::find(known.begin(), known.end(), refusal.name) == known.end()) {
            refusal.hint = didYouMean(refusal.name, known);
        }
        // Added in status order, which the binary search in refusalOf() relies on: statuses Ok,
        // refused, Ok, refused give indexes 1 and 3.
        answer.refusals.push_back(std::move(refusal));
    }
    return answer;
}

// --- Opening and closing --------------------------------------------------------------------

CameraSession::CameraSession(std::shared_ptr<PluginHandle> plugin, const std::string& cameraId,
                             const std::vector<SDK::CameraParameter>& settings,
                             SessionOptions options)
    : m_plugin(std::move(plugin)), m_cameraId(cameraId), m_options(std::move(options)),
      m_exceptions(std::uncaught_exceptions()) {
    if (!m_plugin) {
        throw std::invalid_argument("CameraSession: no plug-in");
    }
    m_camera = m_plugin->createCamera(cameraId);
    open(settings);
}

CameraSession::CameraSession(std::shared_ptr<SDK::Camera> camera,
                             std::shared_ptr<const void> keeper,
                             const std::vector<SDK::CameraParameter>& settings,
                             SessionOptions options)
    : m_keeper(std::move(keeper)), m_camera(std::move(camera)), m_options(std::move(options)),
      m_exceptions(std::uncaught_exceptions()) {
    if (!m_camera) {
        throw std::invalid_argument("CameraSession: no camera");
    }
    // Kept as a copy because messages still name the camera after close() has released it.
    m_cameraId = m_camera->cameraUniqueId();
    open(settings);
}

CameraSession::~CameraSession() {
    close();
}

void CameraSession::open(const std::vector<SDK::CameraParameter>& settings) {
    // Connect, then configure: a device takes settings only once it is open.
    m_camera->connect();
    // Set only after connect() returns, so a failed connection is not followed by a disconnect.
    m_connected = true;
    try {
        m_settings = applySettings(*m_camera, settings);
        // Without both a positive limit and a handler no watch thread is started, and watched()
        // calls the camera directly.
        if (m_options.acquireLimit > Clock::duration::zero() && m_options.onAcquireOverdue) {
            m_watch = std::make_unique<Watch>(m_options.acquireLimit, m_options.onAcquireOverdue);
        }
    } catch (...) {
        // Called here because a constructor that throws does not run the destructor, which would
        // leave the camera connected.
        teardown(false); // the failure in flight is the one to tell
        throw;
    }
}

void CameraSession::close() noexcept {
    // Equal counts mean no further exception is unwinding since construction. A session made at
    // count 0 and destroyed by unwinding sees 1 and stays silent; one made and closed while the
    // count is 1 still reports.
    teardown(std::uncaught_exceptions() == m_exceptions);
}

void CameraSession::teardown(bool tellFailure) noexcept {
    // Goes first: its destructor joins the thread, so the overdue handler cannot run during or
    // after the disconnect. A second teardown finds everything reset and does nothing.
    m_watch.reset();
    if (m_connected) {
        m_connected = false;
        try {
            m_camera->disconnect();
        } catch (...) {
            if (tellFailure) {
                try {
                    tell(m_options.onDisconnectFailure, messageOf(std::current_exception()));
                } catch (...) {
                    // Out of memory for the message: nothing more can be told.
                }
            }
        }
    }
    // The camera is released before the keeper and the plug-in handle, so that if these are the
    // last owners, its destructor runs while what it depends on still exists.
    m_camera.reset();
    m_keeper.reset();
    m_plugin.reset();
}

SDK::Camera& CameraSession::camera() const {
    if (!m_camera) {
        throw std::logic_error("CameraSession: the camera of " + m_cameraId + " is closed");
    }
    return *m_camera;
}

// --- Acquiring ------------------------------------------------------------------------------

std::unique_ptr<SDK::Image> CameraSession::acquire() {
    SDK::Camera& source = camera();
    std::unique_ptr<SDK::Image> image;
    try {
        image = watched(source);
    } catch (const std::bad_alloc&) {
        // Left unwrapped, so attempt() does not take it for an AcquireError and ends the run even
        // under Retry.
        throw;
    } catch (...) {
        const std::string said = messageOf(std::current_exception());
        const std::string message = "camera " + m_cameraId + ": acquiring an image failed: " + said;
        // The end of a stream is recognised by the camera's own message alone, so the test gets
        // that text without the prefix added above.
        if (PluginKit::isEndOfStream(said)) {
            throw EndOfStream(message, said);
        }
        throw AcquireError(message, AcquireError::Fault::Threw, said);
    }
    if (!image) {
        throw AcquireError("camera " + m_cameraId + " returned no image",
                           AcquireError::Fault::NoImage);
    }
    if (image->count() == 0) {
        throw AcquireError("camera " + m_cameraId + " returned an image without parts",
                           AcquireError::Fault::NoParts);
    }
    return image;
}

std::unique_ptr<SDK::Image> CameraSession::watched(SDK::Camera& source) {
    if (!m_watch) {
        return source.safeAcquireImage();
    }
    m_watch->arm();
    // Disarms on return and on throw alike. With a limit of 5 s, a 1 s acquisition and a sink that
    // takes 10 s, a watch left armed would report a hang that is not there.
    struct Disarm {
        Watch& watch;
        ~Disarm() { watch.disarm(); }
    } const disarm{*m_watch};
    return source.safeAcquireImage();
}

void CameraSession::requestStop() noexcept {
    // Relaxed order is enough because the flag guards no other data. It does not interrupt an
    // acquisition under way; run() sees it before the next one.
    m_stop.store(true, std::memory_order_relaxed);
}

bool CameraSession::stopRequested() const noexcept {
    return m_stop.load(std::memory_order_relaxed);
}

// --- Running --------------------------------------------------------------------------------

ImageAccount CameraSession::run(ImageSink& sink, const RunLimits& limits) {
    // Called for its check alone: a closed session throws here, before the account is reset or the
    // sink is touched.
    camera();
    m_account = ImageAccount();
    std::exception_ptr failure;
    std::uint64_t taken = 0;
    for (;;) {
        // Counts images acquired, not taken: with a limit of 10 and 3 dropped, the run ends with 7
        // taken. Zero means no limit.
        if (limits.count > 0 && m_account.acquired >= limits.count) {
            m_account.ended = RunEnd::Count;
            break;
        }
        if (stopRequested()) {
            m_account.ended = RunEnd::Stop;
            break;
        }
        if (Clock::now() >= limits.deadline) {
            m_account.ended = RunEnd::Deadline;
            break;
        }
        std::unique_ptr<SDK::Image> image;
        const Attempt step = attempt(image, limits, failure);
        if (step == Attempt::Again) {
            continue;
        }
        if (step == Attempt::End || !handOver(sink, std::move(image), taken, failure)) {
            break;
        }
    }
    std::uint64_t undelivered = 0;
    try {
        // Reached however the loop ended, a failure included, so that the sink can complete what
        // it already holds.
        undelivered = sink.finish(later(Clock::now(), limits.finishWithin));
    } catch (...) {
        // The failure that ended the loop came first and is the one rethrown; one from finish()
        // counts only when there was none.
        if (!failure) {
            failure = std::current_exception();
        }
    }
    // The cap keeps the unsigned subtraction below from wrapping: of 5 taken, 2 undelivered leave
    // 3, and a reported 7 is cut to 5 and leaves 0.
    m_account.notCompleted = std::min(undelivered, taken);
    m_account.taken = taken - m_account.notCompleted;
    if (failure) {
        std::rethrow_exception(failure);
    }
    return m_account;
}

CameraSession::Attempt CameraSession::attempt(std::unique_ptr<SDK::Image>& image,
                                              const RunLimits& limits,
                                              std::exception_ptr& failure) {
    const bool retry = limits.onFailure == OnAcquireFailure::Retry;
    try {
        image = acquire();
        ++m_account.acquired;
        return Attempt::Image;
    } catch (const EndOfStream& end) {
        // Without Retry this is a normal end: failure stays null and run() returns its account.
        // Under Retry it counts as a failed acquisition and is tried again.
        if (!retry) {
            m_account.ended = RunEnd::EndOfStream;
            m_account.endMessage = end.what();
            return Attempt::End;
        }
        ++m_account.failedAcquisitions;
        tell(limits.retrying, end);
    } catch (const AcquireError& error) {
        ++m_account.failedAcquisitions;
        if (!retry) {
            failure = std::current_exception();
            m_account.ended = RunEnd::Failure;
            m_account.endMessage = error.what();
            return Attempt::End;
        }
        tell(limits.retrying, error);
    } catch (...) {
        // Anything other than the two errors above ends the run, whatever limits.onFailure says.
        ++m_account.failedAcquisitions;
        failure = std::current_exception();
        m_account.ended = RunEnd::Failure;
        m_account.endMessage = messageOf(failure);
        return Attempt::End;
    }
    // Only the two retry paths come here. Retries are not counted against a maximum, so a camera
    // that keeps failing is tried until a stop request or the deadline.
    pauseBeforeRetry(limits);
    return Attempt::Again;
}

bool CameraSession::handOver(ImageSink& sink, std::unique_ptr<SDK::Image> image,
                             std::uint64_t& taken, std::exception_ptr& failure) {
    SinkResult result;
    try {
        result = sink.consume(std::move(image));
    } catch (...) {
        // The image has already been moved to the sink, so it is counted as dropped and cannot be
        // offered again.
        ++m_account.droppedFor[static_cast<std::size_t>(DropReason::Failed)];
        failure = std::current_exception();
        m_account.ended = RunEnd::Failure;
        m_account.endMessage = messageOf(failure);
        return false;
    }
    if (result.taken) {
        ++taken;
    } else {
        // A reason outside the enumeration counts as a failure of the sink's.
        const auto reason = static_cast<std::size_t>(result.reason);
        ++m_account.droppedFor[reason < s_dropReasons ? reason : s_dropReasons - 1];
    }
    // Looked at after the counting, so an image taken together with the sink's wish to end is
    // still counted.
    if (!result.more) {
        m_account.ended = RunEnd::SinkDone;
        return false;
    }
    return true;
}

void CameraSession::pauseBeforeRetry(const RunLimits& limits) const {
    const Clock::time_point until =
        std::min(limits.deadline, later(Clock::now(), limits.retryPause));
    // Sleeps in short steps so that a stop request is noticed within about 20 ms. A pause of 50 ms
    // takes three steps, roughly 60 ms; a pause of zero does not sleep.
    while (!stopRequested() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace Ostrel::Host
