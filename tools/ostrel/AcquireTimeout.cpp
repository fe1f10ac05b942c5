/*
 * Bounds how long a camera may take to deliver an image by ending the process once the limit
 * passes. The acquiring thread arms a deadline under m_mutex, calls the camera and disarms on the
 * way out, while a watcher thread sleeps until armed and then waits for that deadline. Without a
 * positive limit no watcher exists and the camera is called directly.
 */
#include "AcquireTimeout.h"

#include "Common.h"
#include "Options.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Common/EndOfStream.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <utility>

namespace Ostrel::Tool {

void addTimeoutOption(CLI::App& command, double& seconds) {
    addNumberOption(command, "-t,--timeout", seconds, Number::Seconds,
                    "Give up (exit code 1) when the camera takes longer than this many seconds to "
                    "deliver one image (0: wait forever)");
}

AcquireTimeout::AcquireTimeout(double seconds, std::string what)
    : m_limit(std::min(seconds, s_foreverSeconds)), m_what(std::move(what)) {
    if (seconds > 0) {
        m_thread = std::thread([this] { watch(); });
    }
}

AcquireTimeout::~AcquireTimeout() {
    if (m_thread.joinable()) {
        {
            // Setting the flag under the mutex keeps it from slipping between the watcher's test
            // and its wait, which would lose the wake-up and hang join().
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
}

std::unique_ptr<Ostrel::SDK::Image> AcquireTimeout::acquire(Ostrel::SDK::Camera& camera) {
    std::unique_ptr<Ostrel::SDK::Image> image;
    try {
        image = watched(camera);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        const std::string message = m_what + ": acquiring an image failed: " + error.what();
        // End of stream is recognised by the error's text and keeps its own type, so callers can
        // tell it from a failure.
        if (Common::isEndOfStream(error.what())) {
            throw EndOfStream(message);
        }
        throw std::runtime_error(message);
    } catch (...) {
        throw std::runtime_error(m_what +
                                 ": acquiring an image failed: unknown failure (an exception not "
                                 "derived from std::exception)");
    }
    if (!image || image->count() == 0) {
        throw std::runtime_error(
            m_what + (image ? " returned an image without parts" : " returned no image"));
    }
    return image;
}

std::unique_ptr<Ostrel::SDK::Image> AcquireTimeout::watched(Ostrel::SDK::Camera& camera) {
    if (!m_thread.joinable()) {
        return camera.safeAcquireImage();
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
        m_deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_limit);
    }
    m_changed.notify_all();
    // Disarms on return and on throw alike. It need not notify: the watcher wakes at the old
    // deadline, finds m_armed false and waits again.
    struct Disarm {
        AcquireTimeout& self;
        ~Disarm() {
            const std::lock_guard<std::mutex> lock(self.m_mutex);
            self.m_armed = false;
        }
    } disarm{*this};
    return camera.safeAcquireImage();
}

void AcquireTimeout::watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (!m_armed) {
            m_changed.wait(lock);
            continue;
        }
        // The wait releases the mutex, so another image may be armed meanwhile. With a 5 s limit,
        // a deadline of 5 re-armed at 4.9 becomes 9.9, and the timeout at 5 is ignored.
        const auto deadline = m_deadline;
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && m_armed &&
            m_deadline == deadline) {
            // The acquiring thread is inside the plug-in and holds the camera's lock: nothing
            // may wait for it. Report and end the process here.
            std::cout.flush();
            printError(m_what + " did not deliver an image within " + secondsText(m_limit.count()) +
                       " s (--timeout); giving up");
            // _Exit flushes no streams, hence this call.
            std::fflush(nullptr);
            std::_Exit(s_exitFailure);
        }
    }
}

} // namespace Ostrel::Tool
