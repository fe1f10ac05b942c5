#ifndef OSTREL_TOOL_VIEW_HTTPSERVER_H
#define OSTREL_TOOL_VIEW_HTTPSERVER_H

// The HTTP server under `ostrel view`: the HTTP library's request handling on connections
// served the view's own way, so that slow or idle clients cannot take every thread.
//
// The library gives each read of a request its own time limit, so a client that sends a header
// line every few seconds holds a thread for ever, and its pool queues connections without limit.
// Here instead:
//   - each request has one deadline for its whole head and body (requestDeadline from its first
//     byte; then 408 and the connection is closed);
//   - connections are served by a fixed number of threads; while connections wait for a thread,
//     a watchdog closes, to free one, first a connection idle between requests, then the one
//     whose request has been arriving the longest (at least evictableAfter), never one whose
//     request is being answered;
//   - at most maxQueued connections wait; one more is closed at once.

#include <chrono>
#include <httplib.h>
#include <memory>
#include <string>

namespace Ostrel::Tool::View {

struct ConnectionLimits {
    int threads = 16;
    int maxQueued = 64;
    std::chrono::milliseconds requestDeadline{5000}; ///< head and body of one request
    std::chrono::milliseconds writeTimeout{5000};    ///< each write of an answer
    std::chrono::milliseconds idleTimeout{2000};     ///< the wait for a connection's next request
    std::chrono::milliseconds evictableAfter{1000};  ///< a request arriving this long may be cut
    int maxRequestsPerConnection = 100;
};

class ConnectionTable;

class HttpServer : public httplib::Server {
public:
    explicit HttpServer(ConnectionLimits limits);
    ~HttpServer() override;

    /// Widens the bound socket's queue of connections not yet accepted from the library's 5 to
    /// the system's limit: a burst of connections (a page opening many at once, or idle clients)
    /// would otherwise have its handshakes dropped and retried a second or more later.
    /// Call after binding, before listening.
    void widenAcceptQueue();

    /// Shuts every open connection down (their threads end soon after): the server is stopping.
    void closeAll();

    /// Called from a handler: the connection of the request being answered closes after its
    /// answer (a body that was refused unread must not be taken for the next request).
    static void closeAfterAnswer();

    /// Called from the error handler: whether the request being answered failed because it did
    /// not arrive whole before its deadline (it is then answered 408 with timeoutMessage()).
    static bool requestTimedOut();
    std::string timeoutMessage() const;

private:
    bool process_and_close_socket(socket_t sock) override;
    bool running() const;

    ConnectionLimits m_limits;
    std::shared_ptr<ConnectionTable> m_table;
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_HTTPSERVER_H
