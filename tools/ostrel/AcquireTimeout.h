#ifndef OSTREL_TOOL_ACQUIRETIMEOUT_H
#define OSTREL_TOOL_ACQUIRETIMEOUT_H

// Acquiring one image for grab and stream: its errors name the camera, and it has a time limit
// (`--timeout`).
//
// A plug-in whose acquireImage never returns cannot be stopped: its thread holds the camera's
// lock, so neither disconnecting nor destroying the camera nor unloading the plug-in is safe.
// When the limit passes, the tool therefore reports the hang in one line and ends the process at
// once (exit code 1), without running destructors that would wait for the camera forever.

#include <Ostrel/SDK/Camera.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace CLI {
class App;
}

namespace Ostrel::Tool {

/// Adds `-t,--timeout S` (the limit per image, 0: wait forever) to \p command.
void addTimeoutOption(CLI::App& command, double& seconds);

/// An acquisition that failed because the camera's stream ended (Common::isEndOfStream): no
/// failure of the camera's, but the end of what it has to give.
class EndOfStream : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AcquireTimeout {
public:
    /// \p seconds: the limit per image; 0 or less means no limit (no thread is started).
    /// \p what: what the message says did not deliver, for example "camera sim-0".
    AcquireTimeout(double seconds, std::string what);
    ~AcquireTimeout();
    AcquireTimeout(const AcquireTimeout&) = delete;
    AcquireTimeout& operator=(const AcquireTimeout&) = delete;

    /// camera.safeAcquireImage(), watched: returns its image, which has at least one part; when
    /// it has not returned within the limit, prints "ostrel: error: <what> did not deliver an
    /// image within <S> s (--timeout); giving up" and ends the process with exit code 1.
    /// \throws std::runtime_error "<what>: acquiring an image failed: <the plug-in's message>"
    ///         whatever the plug-in threw (std::bad_alloc is passed on as it is), and "<what>
    ///         returned no image" or "... an image without parts"; EndOfStream with that message
    ///         when the plug-in's says the stream ended.
    std::unique_ptr<Ostrel::SDK::Image> acquire(Ostrel::SDK::Camera& camera);

private:
    std::unique_ptr<Ostrel::SDK::Image> watched(Ostrel::SDK::Camera& camera);
    void watch();

    std::chrono::duration<double> m_limit;
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::thread m_thread;
};

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_ACQUIRETIMEOUT_H
