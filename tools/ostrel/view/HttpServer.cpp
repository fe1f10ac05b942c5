#include "HttpServer.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Ostrel::Tool::View {

namespace {

using Clock = std::chrono::steady_clock;

/// Milliseconds from now to \p deadline for poll(2), never negative.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

/// Whether \p sock gets \p events within \p timeoutMs (EINTR waits on).
bool awaitSocket(int sock, short events, int timeoutMs) {
    pollfd entry{sock, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void addressOf(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(sock, generic, &length) : ::getsockname(sock, generic, &length)) !=
        0) {
        return;
    }
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(generic, length, host.data(), host.size(), service.data(), service.size(),
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host.data();
        port = Text::wholeNumber<int>(service.data()).value_or(0);
    }
}

} // namespace

/// One connection as the watchdog sees it.
struct Connection {
    enum class State { Idle, Arriving, Answering };
    explicit Connection(socket_t socket) : sock(socket) {}
    socket_t sock;
    // Guarded by the table's mutex:
    State state = State::Idle;
    Clock::time_point since = Clock::now(); ///< Idle: since when; Arriving: its request's start
    bool evicted = false;
    // The connection's own thread only:
    bool closeAfter = false;
};

/// The open connections, and which of them to close when others wait for a thread.
class ConnectionTable {
public:
    void add(Connection& connection) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(&connection);
        if (m_closing) {
            shutDown(connection);
        }
    }

    /// Removed before its socket is closed, so the watchdog never shuts down a reused number.
    void remove(Connection& connection) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.erase(std::find(m_connections.begin(), m_connections.end(), &connection));
    }

    void setState(Connection& connection, Connection::State state, Clock::time_point since) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        connection.state = state;
        connection.since = since;
    }

    bool evicted(const Connection& connection) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return connection.evicted;
    }

    /// Closes connections until \p wanted threads are (or are about to be) free: idle ones
    /// first, then those whose request has been arriving longest, for at least \p after.
    void evict(std::size_t wanted, Clock::duration after) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Connection*> candidates;
        std::size_t freeing = 0;
        const Clock::time_point now = Clock::now();
        for (Connection* connection : m_connections) {
            if (connection->evicted) {
                ++freeing;
            } else if (connection->state == Connection::State::Idle ||
                       (connection->state == Connection::State::Arriving &&
                        now - connection->since >= after)) {
                candidates.push_back(connection);
            }
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const Connection* a, const Connection* b) {
                      return std::make_pair(a->state != Connection::State::Idle, a->since) <
                             std::make_pair(b->state != Connection::State::Idle, b->since);
                  });
        for (Connection* connection : candidates) {
            if (freeing >= wanted) {
                break;
            }
            shutDown(*connection);
            ++freeing;
        }
    }

    void closeAll() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        for (Connection* connection : m_connections) {
            shutDown(*connection);
        }
    }

private:
    static void shutDown(Connection& connection) {
        connection.evicted = true;
        ::shutdown(connection.sock, SHUT_RDWR); // its poll and recv return at once
    }

    std::mutex m_mutex;
    std::vector<Connection*> m_connections;
    bool m_closing = false;
};

namespace {

thread_local Connection* t_connection = nullptr; // the connection this thread answers
thread_local bool t_refusing = false;            // the queue is full: close the new one
constexpr std::chrono::milliseconds s_watchInterval{50};

/// A connection's socket for the HTTP library, its reads bounded by the request's deadline.
class SocketStream final : public httplib::Stream {
public:
    SocketStream(Connection& connection, ConnectionTable& table, const ConnectionLimits& limits)
        : m_connection(connection), m_table(table), m_limits(limits) {}

    /// Waits, idle, for the next request's first byte; false when it does not come in time or
    /// the connection was closed meanwhile.
    bool awaitRequest(const std::function<bool()>& running) {
        if (m_begin < m_end) {
            return true; // already read with the last request
        }
        m_table.setState(m_connection, Connection::State::Idle, Clock::now());
        const Clock::time_point until = Clock::now() + m_limits.idleTimeout;
        while (running() && !m_table.evicted(m_connection) && Clock::now() < until) {
            // In slices, so that a stopping server is noticed.
            if (awaitSocket(m_connection.sock, POLLIN, std::min(100, millisecondsUntil(until)))) {
                return running() && !m_table.evicted(m_connection);
            }
        }
        return false;
    }

    void beginRequest() {
        m_start = Clock::now();
        m_deadline = m_start + m_limits.requestDeadline;
        m_timedOut = false;
        m_wrote = false;
        m_table.setState(m_connection, Connection::State::Answering, m_start);
    }

    bool timedOut() const { return m_timedOut; }
    bool wrote() const { return m_wrote; }

    bool is_readable() const override {
        return m_begin < m_end ||
               awaitSocket(m_connection.sock, POLLIN, millisecondsUntil(m_deadline));
    }

    bool is_writable() const override {
        return awaitSocket(m_connection.sock, POLLOUT,
                           static_cast<int>(m_limits.writeTimeout.count()));
    }

    /// As recv(2): the bytes read, 0 at the end of the stream, -1 for an error or the deadline.
    ssize_t read(char* data, size_t size) override {
        if (m_begin == m_end) {
            const ssize_t filled = fill();
            if (filled <= 0) {
                return filled;
            }
        }
        const std::size_t count = std::min(size, m_end - m_begin);
        std::copy_n(m_buffer.data() + m_begin, count, data);
        m_begin += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* data, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        ssize_t sent = 0;
        do {
            sent = ::send(m_connection.sock, data, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        m_wrote = m_wrote || sent > 0;
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        addressOf(m_connection.sock, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        addressOf(m_connection.sock, false, ip, port);
    }
    socket_t socket() const override { return m_connection.sock; }

private:
    /// Reads what has come into the buffer, waiting (as a request still arriving) until the
    /// deadline at most; returns as read() does.
    ssize_t fill() {
        m_table.setState(m_connection, Connection::State::Arriving, m_start);
        const bool ready = awaitSocket(m_connection.sock, POLLIN, millisecondsUntil(m_deadline));
        m_table.setState(m_connection, Connection::State::Answering, m_start);
        if (!ready) {
            m_timedOut = Clock::now() >= m_deadline;
            return -1;
        }
        ssize_t got = 0;
        do {
            got = ::recv(m_connection.sock, m_buffer.data(), m_buffer.size(), 0);
        } while (got < 0 && errno == EINTR);
        m_begin = 0;
        m_end = got > 0 ? static_cast<std::size_t>(got) : 0;
        return got;
    }

    Connection& m_connection;
    ConnectionTable& m_table;
    const ConnectionLimits& m_limits;
    std::array<char, 4096> m_buffer{};
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    bool m_timedOut = false;
    bool m_wrote = false;
};

thread_local const SocketStream* t_stream = nullptr; // the stream of the request answered

/// The threads that serve connections, with a bounded queue and the watchdog that frees a
/// thread for a waiting connection (see ConnectionTable::evict).
class ServingPool final : public httplib::TaskQueue {
public:
    ServingPool(const ConnectionLimits& limits, std::shared_ptr<ConnectionTable> table)
        : m_limits(limits), m_table(std::move(table)) {
        for (int i = 0; i < m_limits.threads; ++i) {
            m_threads.emplace_back([this] { work(); });
        }
        m_watchdog = std::thread([this] { watch(); });
    }
    ~ServingPool() override = default;
    ServingPool(const ServingPool&) = delete;
    ServingPool& operator=(const ServingPool&) = delete;

    void enqueue(std::function<void()> job) override {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_jobs.size() < static_cast<std::size_t>(m_limits.maxQueued)) {
                m_jobs.push_back({Clock::now(), std::move(job)});
                m_changed.notify_one();
                return;
            }
        }
        // The job closes its connection at once (see HttpServer::process_and_close_socket).
        t_refusing = true;
        job();
        t_refusing = false;
    }

    void shutdown() override {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_shutdown = true;
        }
        m_changed.notify_all();
        m_watchdogWake.notify_all();
        for (std::thread& thread : m_threads) {
            thread.join();
        }
        m_watchdog.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_shutdown || !m_jobs.empty(); });
                if (m_jobs.empty()) {
                    return; // shut down, nothing left
                }
                job = std::move(m_jobs.front().second);
                m_jobs.pop_front();
            }
            job();
        }
    }

    /// Every s_watchInterval: frees a thread for each connection waiting longer than that.
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_shutdown) {
            m_watchdogWake.wait_for(lock, s_watchInterval);
            const Clock::time_point now = Clock::now();
            const auto waiting = static_cast<std::size_t>(
                std::count_if(m_jobs.begin(), m_jobs.end(),
                              [&](const auto& job) { return now - job.first >= s_watchInterval; }));
            if (waiting > 0) {
                lock.unlock();
                m_table->evict(waiting, m_limits.evictableAfter);
                lock.lock();
            }
        }
    }

    const ConnectionLimits& m_limits;
    std::shared_ptr<ConnectionTable> m_table;
    std::mutex m_mutex;
    std::condition_variable m_changed;      ///< for the workers
    std::condition_variable m_watchdogWake; ///< for the watchdog: shutting down
    std::deque<std::pair<Clock::time_point, std::function<void()>>> m_jobs; ///< and when queued
    bool m_shutdown = false;
    std::vector<std::thread> m_threads;
    std::thread m_watchdog;
};

std::string timeoutText(std::chrono::milliseconds limit) {
    return "the request did not arrive within " +
           Text::fixed(std::chrono::duration<double>(limit).count(), 1) + " s";
}

/// The 408 answer when the request's head did not come whole (the library answers nothing).
void writeTimeoutAnswer(SocketStream& stream, std::chrono::milliseconds limit) {
    const std::string body = "{\"error\": \"" + timeoutText(limit) + "\"}";
    const std::string answer = "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\n"
                               "Connection: close\r\nContent-Length: " +
                               Text::decimal(body.size()) + "\r\n\r\n" + body;
    stream.write(answer.data(), answer.size()); // the client may be gone: nothing to do then
}

/// Closes a connection whose client may still be sending (a refused body): the answer is sent
/// and what comes after it is read and thrown away for a short while, so that the client reads
/// the answer before the connection is reset.
void lingeringClose(socket_t sock) {
    ::shutdown(sock, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    std::array<char, 16384> discard{};
    std::size_t left = std::size_t{4} << 20;
    while (left > 0 && awaitSocket(sock, POLLIN, millisecondsUntil(until))) {
        const ssize_t got = ::recv(sock, discard.data(), discard.size(), 0);
        if (got <= 0) {
            return;
        }
        left -= std::min(left, static_cast<std::size_t>(got));
    }
}

} // namespace

HttpServer::HttpServer(ConnectionLimits limits)
    : m_limits(limits), m_table(std::make_shared<ConnectionTable>()) {
    new_task_queue = [this] { return new ServingPool(m_limits, m_table); };
}

HttpServer::~HttpServer() = default;

void HttpServer::widenAcceptQueue() {
    if (svr_sock_ != INVALID_SOCKET) {
        ::listen(svr_sock_, SOMAXCONN); // listening again only changes the queue's length
    }
}

void HttpServer::closeAll() {
    m_table->closeAll();
}

void HttpServer::closeAfterAnswer() {
    if (t_connection != nullptr) {
        t_connection->closeAfter = true;
    }
}

bool HttpServer::requestTimedOut() {
    return t_stream != nullptr && t_stream->timedOut();
}

std::string HttpServer::timeoutMessage() const {
    return timeoutText(m_limits.requestDeadline);
}

bool HttpServer::running() const {
    return svr_sock_ != INVALID_SOCKET;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    bool ok = false;
    if (!t_refusing) {
        const int on = 1; // a picture goes out as soon as it is written
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Connection connection(sock);
        m_table->add(connection);
        SocketStream stream(connection, *m_table, m_limits);
        for (int left = m_limits.maxRequestsPerConnection;
             left > 0 && stream.awaitRequest([this] { return running(); }); --left) {
            stream.beginRequest();
            bool closed = false;
            t_connection = &connection;
            t_stream = &stream;
            ok = process_request(stream, left == 1, closed, nullptr);
            t_connection = nullptr;
            t_stream = nullptr;
            if (!ok && stream.timedOut() && !stream.wrote()) {
                writeTimeoutAnswer(stream, m_limits.requestDeadline);
            }
            if (connection.closeAfter) {
                // Idle meanwhile: the watchdog may cut it short for a waiting connection.
                m_table->setState(connection, Connection::State::Idle, Clock::now());
                lingeringClose(sock);
            }
            if (!ok || closed || connection.closeAfter) {
                break;
            }
        }
        m_table->remove(connection);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

} // namespace Ostrel::Tool::View
