#ifndef OSTREL_TOOL_VIEW_VIEWSERVER_H
#define OSTREL_TOOL_VIEW_VIEWSERVER_H

// The HTTP server of `ostrel view`: the page and its API (see the README's "Live view in the
// browser"). It serves the page built into the tool and answers from the newest frame and the
// camera; it never serves a file of the machine.
//
// Requests are bounded: bodies up to s_maxBodyBytes (then 413), headers as the HTTP library
// limits them, a few seconds to send a request, a fixed pool of threads to serve connections and
// at most s_maxStreams MJPEG streams at once (then 503). Every error answer is JSON,
// {"error": "<what was wrong>"}, and a refused request changes nothing.

#include "FrameRenderings.h"
#include "LatestFrame.h"

#include <Ostrel/SDK/Camera.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
class Request;
class Response;
} // namespace httplib

namespace Ostrel::Tool::View {

class CameraTurns;

/// What is viewed.
struct ViewSource {
    std::string plugin; ///< the plug-in's name; "" for a stream
    std::string camera; ///< the camera id, or the endpoint of a stream
    /// The camera whose settings the page shows and changes; null for a stream (no settings).
    Ostrel::SDK::Camera* control = nullptr;
    /// Turns at `control` with the acquiring loop; set when `control` is.
    CameraTurns* turns = nullptr;
};

constexpr std::size_t s_maxBodyBytes = 64 * 1024;
constexpr int s_maxStreams = 8;
constexpr int s_serverThreads = 16;

class ViewServer {
public:
    ViewServer(LatestFrame& frames, ViewSource source);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    /// Binds \p host:\p port (0: any free port) and starts serving on a thread of its own.
    /// Returns the port. \throws std::runtime_error naming the address when it cannot be bound.
    int start(const std::string& host, int port);
    /// Stops serving: ends the streams, closes the connections and joins the thread.
    void stop();

private:
    void addRoutes();
    void getCamera(httplib::Response& response) const;
    void getConfig(httplib::Response& response) const;
    void postConfig(const httplib::Request& request, httplib::Response& response);
    void getStats(httplib::Response& response);
    void getPart(const httplib::Request& request, httplib::Response& response);
    void getStream(const httplib::Request& request, httplib::Response& response);
    void getSnapshot(const httplib::Request& request, httplib::Response& response);
    void getMetadata(httplib::Response& response) const;

    /// The newest frame and the index of its part named by the request's first match.
    /// \throws std::out_of_range (404) when there is no such part, std::runtime_error (503)
    ///         before the first frame.
    std::pair<std::shared_ptr<const Frame>, std::size_t> partOf(const httplib::Request& request);
    /// FrameRenderings::picture, a part that is gone being NotFound.
    Picture pictureOf(std::size_t index, std::uint64_t after, std::chrono::milliseconds wait);
    /// Frames per second acquired and shown over the last seconds.
    std::pair<double, double> rates(const FrameCounts& counts);

    LatestFrame& m_frames;
    ViewSource m_source;
    FrameRenderings m_renderings;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<int> m_streams{0};

    struct RateSample {
        std::chrono::steady_clock::time_point time;
        FrameCounts counts;
    };
    std::mutex m_rateMutex;
    std::deque<RateSample> m_rateSamples;
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_VIEWSERVER_H
