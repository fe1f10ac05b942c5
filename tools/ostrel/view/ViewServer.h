#ifndef OSTREL_TOOL_VIEW_VIEWSERVER_H
#define OSTREL_TOOL_VIEW_VIEWSERVER_H

// The HTTP server of `ostrel view`: the page and its API (see the README's "Live view in the
// browser"). It serves the page built into the tool and answers from the newest frame and the
// camera; it never serves a file of the machine.
//
// Only requests RequestGuard lets through reach a route: the right Host, the run's token under
// /api/, and changes only as JSON from no foreign Origin. Requests are bounded: bodies up to
// s_maxBodyBytes however they are framed (then 413, as soon as that much has come), headers as
// the HTTP library limits them, one deadline for each request's head and body, a fixed pool of
// threads to serve connections (see HttpServer.h) and at most s_maxStreams MJPEG streams at once
// (then 503). Every error answer is JSON, {"error": "<what was wrong>"}, and a refused request
// changes nothing.

#include "FrameRenderings.h"
#include "LatestFrame.h"
#include "RequestGuard.h"

#include <Ostrel/SDK/Camera.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace Ostrel::Tool::View {

class HttpServer;

/// What is viewed.
struct ViewSource {
    std::string plugin; ///< the plug-in's name; "" for a stream
    std::string camera; ///< the camera id, or the endpoint of a stream
    /// The camera whose settings the page shows and changes; null for a stream (no settings).
    Ostrel::SDK::Camera* control = nullptr;
    /// Parameters of `control` the page may not change (see lockedParameters in cmd_view.cpp):
    /// shown read-only, and a change of one is refused with 403.
    std::vector<std::string> locked;
};

constexpr std::size_t s_maxBodyBytes = 64 * 1024;
constexpr int s_maxStreams = 8;
constexpr int s_serverThreads = 16;
constexpr std::chrono::milliseconds s_requestDeadline{5000}; ///< each request's head and body

class ViewServer {
public:
    /// \p token: the secret of this run every /api/ request must carry (see RequestGuard.h).
    ViewServer(LatestFrame& frames, ViewSource source, std::string token);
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
    void postConfig(const std::string& body, httplib::Response& response);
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
    RequestGuard m_guard;
    std::unique_ptr<HttpServer> m_server;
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
