// The check of a camera used from several threads at once, as hosts use it: the camera's
// wrappers from three threads while a fourth asks for the status all along.

#include "../Checks.h"
#include "../Support.h"

#include <Ostrel/Common/Text.h>
#include <atomic>
#include <mutex>
#include <thread>

namespace Ostrel::Conformance {

namespace {

using Text::decimal;

// Runs several workers and one poller against the same camera and turns the first fault they note
// into the outcome of the check. threadsWrappers picks the setting to write, starts pollStatus and
// then the workRounds threads, joins the workers, and only then tells the poller to stop. The
// threads return nothing: a failed expectation is thrown, caught in the same thread and stored in
// the shared FirstFault, which also makes the workers give up early.
constexpr int s_workerThreads = 3;
constexpr int s_workerRounds = 4;

/// The first fault any thread found.
class FirstFault {
public:
    void note(const std::string& fault) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Later faults leave the text alone, so the report names whichever thread took the mutex
        // first.
        if (m_fault.empty()) {
            m_fault = fault;
        }
        // Set after the text and under the same lock, so whoever sees true gets the stored fault
        // from text().
        m_found = true;
    }
    // Reads the atomic without the mutex, so workers can ask before each round without waiting for
    // each other.
    bool found() const { return m_found; }
    std::string text() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_fault;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_fault;
    std::atomic<bool> m_found{false};
};

/// One worker of threads.wrappers: rounds of every wrapper, each answer as the camera gave it
/// alone.
void workRounds(Context& context, int thread, const std::vector<SDK::CameraParameter>& settings,
                FirstFault& fault) {
    SDK::Camera& camera = context.device();
    const std::size_t records = context.camera->config.size();
    try {
        // A fault in any thread, the poller included, stops this worker before its next round; a
        // round already begun runs on.
        for (int round = 0; round < s_workerRounds && !fault.found(); ++round) {
            const auto config =
                call(context, "safeGetConfig", [&] { return camera.safeGetConfig(); });
            if (config.size() != records) {
                throw Fault("safeGetConfig gave " + counted(config.size(), "record") + ", not " +
                            decimal(records));
            }
            const auto statuses =
                call(context, "safeSetConfig", [&] { return camera.safeSetConfig(settings); });
            // One status is due per setting; with no writable parameter the list is empty and the
            // answer must be empty too.
            if (statuses.size() != settings.size()) {
                throw Fault("safeSetConfig answered " +
                            counted(statuses.size(), "status", "statuses") + " for " +
                            counted(settings.size(), "setting"));
            }
            const auto image =
                call(context, "safeAcquireImage", [&] { return camera.safeAcquireImage(); });
            if (!image || image->count() < 1) {
                throw Fault("safeAcquireImage gave no image or one without parts");
            }
        }
    } catch (const std::exception& error) {
        // Thread indices start at 0, so index 0 is reported as "thread 1".
        fault.note("thread " + decimal(thread + 1) + ": " + error.what());
    }
}

/// getStatus and isConnected, over and over while the workers run (the host calls getStatus
/// without the camera's mutex, so it meets the wrappers' operations half-way).
void pollStatus(Context& context, const std::atomic<bool>& done, FirstFault& fault) {
    SDK::Camera& camera = context.device();
    try {
        while (!done) {
            const std::string status = statusText(camera.getStatus());
            if (status != "ONLINE" || !camera.isConnected()) {
                throw Fault("answered " + Text::quoted(status) + " (isConnected() " +
                            (camera.isConnected() ? "true" : "false") +
                            ") while other threads used the connected camera");
            }
            std::this_thread::yield();
        }
    } catch (const std::exception& error) {
        fault.note("getStatus, called while other threads used the camera's wrappers: " +
                   std::string(error.what()));
    } catch (...) {
        // An exception leaving a thread's function would call std::terminate and end the whole
        // program, so it becomes a fault here.
        fault.note("getStatus, called while other threads used the camera's wrappers, threw an "
                   "exception not derived from std::exception");
    }
}

Outcome threadsWrappers(Context& context) {
    std::vector<SDK::CameraParameter> settings; // one writable parameter at its value, if any
    for (const Record& record : recordsOf(context.camera->config)) {
        // Takes the first writable record only and writes back the value it already holds, so the
        // workers all send the same setting.
        if (!record.readOnly && settings.empty()) {
            settings.push_back(setting(record.name, record.value));
        }
    }
    // The threads hold references to fault, done and settings, so these must outlive both joins
    // below.
    FirstFault fault;
    std::atomic<bool> done{false};
    std::thread poller([&] { pollStatus(context, done, fault); });
    std::vector<std::thread> workers;
    for (int thread = 0; thread < s_workerThreads; ++thread) {
        // The index is captured by value because the loop changes it while the workers run.
        workers.emplace_back([&, thread] { workRounds(context, thread, settings, fault); });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Must follow the workers' joins, so that polling spans their work, and precede the poller's,
    // which would otherwise wait forever.
    done = true;
    poller.join();
    if (fault.found()) {
        return fail(fault.text());
    }
    return pass(decimal(s_workerThreads) + " threads, " + decimal(s_workerRounds) +
                " rounds each of safeGetConfig, safeSetConfig and safeAcquireImage, while "
                "another polled getStatus");
}

} // namespace

// The description's "three threads" and "four times" are fixed text: change them together with
// s_workerThreads and s_workerRounds, which the pass message reads itself.
Area threadChecks() {
    return {
        "threads",
        {
            {"threads.wrappers",
             Scope::Camera,
             {"config.answers", "image.parts", "camera.status-online"},
             threadsWrappers,
             "three threads run `safeGetConfig`, `safeSetConfig` and `safeAcquireImage` four "
             "times each on the camera while a fourth calls `getStatus` and `isConnected` all "
             "along (the host calls `getStatus` without the camera's mutex): nothing throws and "
             "every answer is whole",
             "a camera whose state breaks or whose answers tear when hosts call it from several "
             "threads, as they do"},
        }};
}

} // namespace Ostrel::Conformance
