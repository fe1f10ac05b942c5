/*
 * Answers the browser's HTTP requests from the newest frame and, when there is one, the camera. A
 * request first passes m_guard in the pre-routing handler, then reaches a route whose handler
 * either fills the response or throws; guarded turns the exception's type into an HTTP status.
 * Frames come from m_frames as shared pointers, so a handler's frame stays valid while newer ones
 * arrive, and JPEG pictures and statistics come from m_renderings. Handlers may run on several
 * server threads at once, which is why the stream count is atomic and the rate samples have a
 * mutex. start must bind before the guard learns its port, and stop ends the frames before it
 * joins the server thread.
 */
#include "ViewServer.h"

#include "Common.h"
#include "HttpServer.h"
#include "Page.h"
#include "Settings.h"
#include "SettingsRequest.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/ImageFiles.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace Ostrel::Tool::View {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Separates the pictures of an MJPEG stream. The Content-Type header and the line before each
// picture must use the same text, or the client cannot find where a picture begins.
constexpr const char* s_boundary = "ostrelframe";

/// No frame has come yet (HTTP 503: try again shortly).
class NotReady : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Something that is not there (HTTP 404).
class NotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// no-store keeps the browser from answering a later poll out of its cache with an old state.
void answerJson(httplib::Response& response, const std::string& json, int status = 200) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(json, "application/json");
}

// Messages may quote text from the request, such as a bad 'after' value, which need not be valid
// UTF-8. With replace, dump does not throw on it; a throw here would leave guarded's catch block
// and escape the handler.
void answerError(httplib::Response& response, int status, const std::string& message) {
    answerJson(response,
               Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace),
               status);
}

/// Runs a route's handler and turns what it throws into an error answer.
template <typename Handler> httplib::Server::Handler guarded(Handler handler) {
    // The order of the catch blocks matters, as the first match wins: NotWritable derives from
    // BadRequest and would become a 400 if it came second, and std::exception has to stay last
    // because the others derive from it.
    return [handler](const httplib::Request& request, httplib::Response& response) {
        try {
            handler(request, response);
        } catch (const NotWritable& error) {
            answerError(response, 403, error.what());
        } catch (const BadRequest& error) {
            answerError(response, 400, error.what());
        } catch (const NotFound& error) {
            answerError(response, 404, error.what());
        } catch (const NotReady& error) {
            answerError(response, 503, error.what());
        } catch (const std::exception& error) {
            answerError(response, 500, error.what());
        }
    };
}

/// The body \p reader reads, however it is framed (a length or chunks) no more than
/// s_maxBodyBytes; nothing when it is larger or does not arrive whole (then \p response is the
/// error, 413 or 400, and the connection closes after it: the rest of the body is not read).
std::optional<std::string> limitedBody(const httplib::ContentReader& reader,
                                       httplib::Response& response) {
    std::string body;
    bool tooLarge = false;
    // The reader calls this for each piece that arrives, and returning false makes it stop and
    // report failure.
    const bool whole = reader([&](const char* data, std::size_t size) {
        // Tested before appending, so body never grows past the limit. With 65000 bytes held, a
        // piece of 1000 makes 66000, more than 65536, and is dropped; a body of exactly 65536
        // bytes passes.
        tooLarge = body.size() + size > s_maxBodyBytes;
        if (!tooLarge) {
            body.append(data, size);
        }
        return !tooLarge;
    });
    if (whole) {
        return body;
    }
    // Bytes of this body may still be on their way, and on a connection kept open they would be
    // read as the start of the next request.
    HttpServer::closeAfterAnswer();
    // The reader fails in both cases; tooLarge tells a body this function cut off from one that
    // broke off by itself.
    answerError(response, tooLarge ? 413 : 400,
                tooLarge ? tooLargeMessage(s_maxBodyBytes)
                         : "the request body did not arrive whole");
    return std::nullopt;
}

// The mask keeps the low 24 bits, so the text is always '#' and six digits and fills the 8-byte
// buffer exactly with its end mark: 255 gives "#0000ff".
std::string colourText(std::uint32_t colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(colour & 0xffffff));
    return text;
}

Json statsJson(const FramePart& part, std::size_t index, const PartStats& stats) {
    Json json{{"index", index},
              {"label", part.label},
              {"width", part.width},
              {"height", part.height},
              {"format", part.format},
              {"picture", stats.picture},
              {"false_colour", stats.falseColour}};
    // Without known statistics these keys are left out rather than sent as zeros, so a reader of
    // the JSON must expect them to be absent.
    if (stats.known) {
        json["min"] = stats.minimum;
        json["max"] = stats.maximum;
        json["mean"] = stats.mean;
        json["histogram"] = stats.histogram;
        json["histogram_low"] = stats.histogramLow;
        json["histogram_top"] = stats.histogramTop;
    }
    return json;
}

/// "<camera>-<frame>-<index>-<label>": the download name of a part, as grab names its files.
std::string downloadName(const ViewSource& source, const Frame& frame, std::size_t index) {
    // An empty plugin marks a stream, whose camera field holds an endpoint instead of an id, so
    // the fixed word "stream" takes its place in the name. The index must already be checked
    // against frame.parts, as partOf does.
    const std::string base =
        Host::imageFileBaseOf(source.plugin.empty() ? "stream" : source.camera, frame.sequence);
    return Host::partFileName(base, static_cast<int>(index), frame.parts[index].label);
}

} // namespace

// The HTTP server takes its limits when it is constructed, so a lambda called on the spot fills
// them in within the initializer list. Routes are added here, but nothing is served until start.
ViewServer::ViewServer(LatestFrame& frames, ViewSource source, std::string token)
    : m_frames(frames), m_source(std::move(source)), m_renderings(frames),
      m_guard(std::move(token), s_maxBodyBytes), m_server(std::make_unique<HttpServer>([] {
          ConnectionLimits limits;
          limits.threads = s_serverThreads;
          limits.requestDeadline = s_requestDeadline;
          return limits;
      }())) {
    // The library's own limit on a body; the route that takes one also counts the bytes itself in
    // limitedBody.
    m_server->set_payload_max_length(s_maxBodyBytes);
    addRoutes();
}

// A std::thread destroyed while joinable ends the program, so the thread is joined here if the
// owner has not called stop.
ViewServer::~ViewServer() {
    stop();
}

void ViewServer::addRoutes() {
    httplib::Server& server = *m_server;
    // Before any route, and before a body is read.
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            // Unhandled lets the library go on to the routes; Handled ends the request with the
            // refusal already written.
            const std::optional<Refusal> refusal = m_guard.refusal(request);
            if (!refusal) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            answerError(response, refusal->status, refusal->message);
            HttpServer::closeAfterAnswer(); // a body it may have is not read
            return httplib::Server::HandlerResponse::Handled;
        });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(viewPage(), "text/html; charset=utf-8");
    });
    server.Get("/api/camera",
               guarded([this](const httplib::Request&, httplib::Response& r) { getCamera(r); }));
    server.Get("/api/config",
               guarded([this](const httplib::Request&, httplib::Response& r) { getConfig(r); }));
    // Taking a ContentReader makes the library hand over the body as it arrives instead of
    // collecting it first. limitedBody writes its own error answer, so an empty result needs
    // nothing more. Capturing body by reference is fine because the guarded handler is called at
    // once, within its lifetime.
    server.Post("/api/config", [this](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader) {
        if (const std::optional<std::string> body = limitedBody(reader, response)) {
            guarded([this, &body](const httplib::Request&, httplib::Response& r) {
                postConfig(*body, r);
            })(request, response);
        }
    });
    server.Get("/api/stats",
               guarded([this](const httplib::Request&, httplib::Response& r) { getStats(r); }));
    // The digits captured by the parentheses become request.matches[1], which partOf reads; a
    // numbered route without that group would break it. /api/parts/2.jpg asks for part 2.
    server.Get(R"(/api/parts/(\d+)\.jpg)",
               guarded([this](const httplib::Request& q, httplib::Response& r) { getPart(q, r); }));
    server.Get(R"(/api/stream/(\d+))", guarded([this](const httplib::Request& q,
                                                      httplib::Response& r) { getStream(q, r); }));
    server.Get(
        R"(/api/snapshot/(\d+)\.png)",
        guarded([this](const httplib::Request& q, httplib::Response& r) { getSnapshot(q, r); }));
    server.Get("/api/metadata",
               guarded([this](const httplib::Request&, httplib::Response& r) { getMetadata(r); }));
    // Whatever no route answered (an unknown path or method, a body too large): a JSON error.
    server.set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
        // Tested first, so a request that ran out of time gets a 408 whatever status or body the
        // response holds by then.
        if (HttpServer::requestTimedOut()) {
            answerError(response, 408, m_server->timeoutMessage());
            return;
        }
        // The library calls this handler for error statuses set by the routes and the guard too.
        // Those already have a JSON body with a more exact message, which must not be overwritten.
        if (!response.body.empty()) {
            return;
        }
        const std::string what =
            response.status == 413 ? tooLargeMessage(s_maxBodyBytes)
            : response.status == 404
                ? noSuchResourceMessage(request)
                : "the request was refused (" + Text::decimal(response.status) + ")";
        answerError(response, response.status, what);
    });
}

int ViewServer::start(const std::string& host, int port) {
    // The two library calls report differently: one returns the port or a negative number, the
    // other true or false. Both are brought to one form, the port or -1.
    const int bound = port == 0 ? m_server->bind_to_any_port(host)
                                : (m_server->bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
        throw std::runtime_error("cannot listen on " + host + " port " + Text::decimal(port) +
                                 ": the address is taken or not this machine's");
    }
    m_server->widenAcceptQueue();
    // Has to come after binding, since with port 0 the real port is known only then and the Host
    // header must name it. It also has to come before the thread starts, because the guard's host
    // list is read by request threads without a lock.
    m_guard.listenOn(host, bound);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return bound;
}

// The frames are stopped first so that an open stream, which checks stopped() after each wait,
// ends itself. Then the server is told to stop, and join waits for listen_after_bind to return.
// Without a running thread, before start or on a second call, only the frames are stopped.
void ViewServer::stop() {
    m_frames.stop();
    if (m_thread.joinable()) {
        m_server->stop();
        m_server->closeAll();
        m_thread.join();
    }
}

void ViewServer::getCamera(httplib::Response& response) const {
    Json palette = Json::array();
    for (const std::uint32_t colour : falseColourStops()) {
        palette.push_back(colourText(colour));
    }
    // A null control means a stream, which has no camera to ask for a status. One is made up from
    // the frames instead: WAITING until the first has come, RECEIVING from then on.
    const bool isCamera = m_source.control != nullptr;
    const std::string status = isCamera ? textField(m_source.control->getStatus(), "camera_status")
                               : m_frames.latest() ? "RECEIVING"
                                                   : "WAITING";
    answerJson(response, Json{{"plugin", m_source.plugin},
                              {"camera", m_source.camera},
                              {"source", isCamera ? "camera" : "stream"},
                              {"status", status},
                              {"settings", isCamera},
                              {"palette", palette},
                              {"histogram_bins", s_histogramBins}}
                             .dump(-1, ' ', false, Json::error_handler_t::replace));
}

void ViewServer::getConfig(httplib::Response& response) const {
    if (m_source.control == nullptr) {
        throw NotFound("a stream has no settings to show: view the camera itself to change them");
    }
    SDK::Camera& camera = *m_source.control;
    // The camera serves its calls in the order they come: this waits at most for the acquisition
    // in progress and the calls queued before it.
    std::vector<SDK::CameraParameter> parameters = camera.safeGetConfig();
    // The marks go on the list fetched for this answer, to show the page what it cannot change.
    // The refusal itself happens in settingsFromRequest, which checks the same locked names.
    for (SDK::CameraParameter& parameter : parameters) {
        if (std::count(m_source.locked.begin(), m_source.locked.end(), parameter.name()) > 0) {
            parameter.setReadOnly(true);
            parameter.setDescription(parameter.description() + " (" +
                                     notWritableReason(parameter.name()) + ")");
        }
    }
    answerJson(response,
               configurationJson(m_source.plugin, m_source.camera,
                                 textField(camera.getStatus(), "camera_status"), parameters));
}

void ViewServer::postConfig(const std::string& body, httplib::Response& response) {
    if (m_source.control == nullptr) {
        throw NotFound("a stream has no settings to change: view the camera itself to change them");
    }
    SDK::Camera& camera = *m_source.control;
    // Throws before safeSetConfig is reached, so one bad entry in the body keeps the good ones
    // from the camera as well.
    const std::vector<SDK::CameraParameter> settings =
        settingsFromRequest(body, camera.safeGetConfig(), m_source.locked);
    const std::vector<SDK::CameraParameterStatus> statuses = camera.safeSetConfig(settings);
    // With a different count the statuses cannot be matched to the settings sent. The camera has
    // already been given the settings at this point, so this 502 does not mean that nothing
    // changed.
    if (statuses.size() != settings.size()) {
        answerError(response, 502,
                    "the camera answered " + Text::decimal(statuses.size()) + " statuses for " +
                        Text::decimal(settings.size()) + " settings");
        return;
    }
    // The status is 200 even when the camera refused some settings; the outcome of each is in its
    // own entry.
    answerJson(response, statusesJson(statuses));
}

// Each call adds a sample and compares it with the oldest one kept. All clients that poll the
// statistics share these samples, hence the lock.
std::pair<double, double> ViewServer::rates(const FrameCounts& counts) {
    const std::lock_guard<std::mutex> lock(m_rateMutex);
    const Clock::time_point now = Clock::now();
    m_rateSamples.push_back({now, counts});
    // Drops the front while the sample behind it is itself over 2 seconds old, so the span
    // measured stays just above 2 seconds. With samples at 0, 1, 2, 3 and 4.5 s and now at 4.5,
    // those at 0 and 1 go and 2 stays: 75 frames more since then give 75 / 2.5 = 30 per second.
    // Two samples are always kept, so after a long pause the rate is the average over that pause.
    while (m_rateSamples.size() > 2 && now - m_rateSamples[1].time > std::chrono::seconds(2)) {
        m_rateSamples.pop_front();
    }
    const RateSample& first = m_rateSamples.front();
    const double seconds = std::chrono::duration<double>(now - first.time).count();
    // On the first call the front is the sample just added and the span is 0. Returning zeros
    // avoids dividing by it, and by spans too short to give a steady rate.
    if (seconds < 0.2) {
        return {0.0, 0.0};
    }
    return {static_cast<double>(counts.acquired - first.counts.acquired) / seconds,
            static_cast<double>(counts.shown - first.counts.shown) / seconds};
}

void ViewServer::getStats(httplib::Response& response) {
    // The frame, the counts and the failure are read by separate calls, so a frame arriving in
    // between can make them differ slightly.
    const std::shared_ptr<const Frame> frame = m_frames.latest();
    const FrameCounts counts = m_frames.counts();
    const auto [acquiredRate, shownRate] = rates(counts);
    const std::string failure = m_frames.failure();
    Json json{{"acquired", counts.acquired},  {"shown", counts.shown},
              {"dropped", counts.dropped},    {"failed", counts.failed},
              {"fps_acquired", acquiredRate}, {"fps_shown", shownRate},
              {"parts", Json::array()}};
    // Why no new frame comes, until one does.
    json["acquisition_error"] = failure.empty() ? Json() : Json(failure);
    // Before the first frame this still answers 200, with the counters and an empty "parts" list,
    // where the picture and metadata routes answer 503. The page can thus show a failing
    // acquisition that never delivered an image.
    if (frame) {
        json["frame"] = frame->sequence;
        json["number"] = frame->number;
        for (std::size_t i = 0; i < frame->parts.size(); ++i) {
            json["parts"].push_back(statsJson(frame->parts[i], i, m_renderings.stats(frame, i)));
        }
    }
    answerJson(response, json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::pair<std::shared_ptr<const Frame>, std::size_t>
ViewServer::partOf(const httplib::Request& request) {
    // The returned pair shares ownership of this frame, so the index stays valid for it even when
    // a newer frame with fewer parts replaces it.
    std::shared_ptr<const Frame> frame = m_frames.latest();
    if (!frame) {
        throw NotReady("no image has arrived yet");
    }
    const std::string text = request.matches[1];
    std::size_t index = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), index);
    // The route's pattern lets only digits through, so the parse can fail only by overflow. It
    // then leaves index at 0, and without the test of ec a huge number would be answered with part
    // 0.
    if (parsed.ec != std::errc() || index >= frame->parts.size()) {
        throw NotFound("part " + text + " does not exist: the image has " +
                       Text::decimal(frame->parts.size()) +
                       (frame->parts.size() == 1
                            ? " part (0)"
                            : " parts (0 to " + Text::decimal(frame->parts.size() - 1) + ")"));
    }
    return {std::move(frame), index};
}

namespace {

/// The frame number in the query parameter "after" (0 when absent).
/// \throws BadRequest when it is not a whole number.
std::uint64_t afterOf(const httplib::Request& request) {
    if (!request.has_param("after")) {
        return 0;
    }
    const std::string text = request.get_param_value("after");
    std::uint64_t after = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), after);
    // The second test refuses trailing characters: "12abc" parses as 12 but stops before the end.
    // An empty value, a minus sign and a number too large for 64 bits fail the first.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        throw BadRequest("'after' must be a frame number (a whole number), not '" + text + "'");
    }
    return after;
}

} // namespace

Picture ViewServer::pictureOf(std::size_t index, std::uint64_t after,
                              std::chrono::milliseconds wait) {
    // The caller checked the index against an earlier frame, but the picture may come from a newer
    // one with fewer parts. That is an ordinary 404, not the 500 guarded would make of
    // out_of_range.
    try {
        return m_renderings.picture(index, after, wait);
    } catch (const std::out_of_range&) {
        throw NotFound("part " + Text::decimal(index) + " no longer exists");
    }
}

void ViewServer::getPart(const httplib::Request& request, httplib::Response& response) {
    // Parsed before the frame is looked up, so a malformed 'after' is a 400 even while no image
    // has arrived.
    const std::uint64_t after = afterOf(request);
    const auto [frame, index] = partOf(request);
    // Formats without a picture are turned away here, before the wait for one begins.
    if (!m_renderings.stats(frame, index).picture) {
        throw NotFound("part " + Text::decimal(index) + " is in pixel format '" +
                       frame->parts[index].format + "', which has no picture");
    }
    // Waits up to 2 seconds for a picture newer than 'after', so a client can ask again at once
    // without a busy loop.
    const Picture picture = pictureOf(index, after, std::chrono::seconds(2));
    response.set_header("Cache-Control", "no-store");
    // Taken from the picture and not from frame, since the wait may have brought a later one.
    // X-Frame-Number is the value a client sends back as 'after', the same number getStream keeps
    // in last.
    response.set_header("X-Frame", Text::decimal(picture.sequence));
    response.set_header("X-Frame-Number", Text::decimal(picture.number));
    response.set_content(*picture.jpeg, "image/jpeg");
}

void ViewServer::getStream(const httplib::Request& request, httplib::Response& response) {
    const auto [first, index] = partOf(request);
    if (!m_renderings.stats(first, index).picture) {
        throw NotFound("part " + Text::decimal(index) + " is in pixel format '" +
                       first->parts[index].format + "', which has no picture");
    }
    // fetch_add returns the count before this stream, so 0 to 7 pass and a ninth stream sees 8 and
    // takes its addition back. Adding first makes the claim one atomic step: two requests cannot
    // both get the last place. A stream that passes gives its place back in the release callback
    // below, which runs however the stream ends.
    if (m_streams.fetch_add(1) >= s_maxStreams) {
        m_streams.fetch_sub(1);
        answerError(response, 503,
                    "already " + Text::decimal(s_maxStreams) + " streams open: close one first");
        return;
    }
    response.set_header("Cache-Control", "no-store");
    // The library calls the provider again and again until it returns false. last belongs to the
    // lambda, which is mutable so that each stream remembers the frame it sent between calls. The
    // first frame is not captured, so a long stream does not keep it in memory.
    response.set_content_provider(
        std::string("multipart/x-mixed-replace; boundary=") + s_boundary,
        [this, index = index, last = std::uint64_t{0}](std::size_t,
                                                       httplib::DataSink& sink) mutable {
            // This runs after getStream has returned, outside guarded, and the headers may already
            // be sent, so an exception can only end the stream and not become an error answer.
            try {
                // Each newer frame once, no faster than pictures are made, so a slow client
                // gets fewer.
                const Picture picture = pictureOf(index, last, std::chrono::milliseconds(500));
                // The wait above lasts at most half a second when no new picture comes, so an idle
                // stream still notices the stop soon.
                if (m_frames.stopped()) {
                    return false;
                }
                if (picture.number == last) {
                    return true; // nothing newer yet
                }
                // Passed as 'after' in the next call, which then waits for a newer picture instead
                // of returning this one again.
                last = picture.number;
                const std::string header = std::string("--") + s_boundary +
                                           "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                           Text::decimal(picture.jpeg->size()) + "\r\n\r\n";
                // The writes stop at the first that fails, and the false result ends the stream.
                // The closing line break belongs to the multipart form: the next boundary must
                // start on a line of its own.
                return sink.write(header.data(), header.size()) &&
                       sink.write(picture.jpeg->data(), picture.jpeg->size()) &&
                       sink.write("\r\n", 2);
            } catch (const std::exception&) {
                return false; // the part is gone or has no picture any more
            }
        },
        [this](bool) { m_streams.fetch_sub(1); });
}

void ViewServer::getSnapshot(const httplib::Request& request, httplib::Response& response) {
    const auto [frame, index] = partOf(request);
    const FramePart& part = frame->parts[index];
    // PNG has its own test of the format, apart from the one for JPEG pictures, because the file
    // is made from the frame's pixel data and not from m_renderings.
    if (!Host::isPngFormat(part.format)) {
        throw NotFound("part " + Text::decimal(index) + " is in pixel format '" + part.format +
                       "', which has no PNG form");
    }
    const std::string name = downloadName(m_source, *frame, index) + ".png";
    // Encoded anew for each request from the frame partOf returned; holding that frame keeps
    // part.data valid while the encoder reads it.
    const std::string png =
        Host::pngBytes(name, part.data, part.size, part.width, part.height, part.format);
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Frame", Text::decimal(frame->sequence));
    // attachment makes the browser save the image under this name instead of showing it.
    response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.set_content(png, "image/png");
}

void ViewServer::getMetadata(httplib::Response& response) const {
    const std::shared_ptr<const Frame> frame = m_frames.latest();
    if (!frame) {
        throw NotReady("no image has arrived yet");
    }
    // The same sequence number the picture and snapshot routes send in X-Frame, so a client can
    // tell whether the metadata belongs to the image it has.
    response.set_header("X-Frame", Text::decimal(frame->sequence));
    answerJson(response, frame->metadataJson);
}

} // namespace Ostrel::Tool::View
