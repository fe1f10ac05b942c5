/*
 * Receives images as multipart ZeroMQ messages, checks each against the wire format and counts the
 * frame numbers lost between them. The constructor validates the options, configures the socket
 * and attaches it last. receive() then waits in short slices, so that interrupt() and the deadline
 * are noticed, and uses each slice that ends without a message to let watchConnection() repair a
 * dropped connection. Once a first frame arrives, the rest of its message is collected before
 * checkMessage() and the sequence tracker see it.
 */
#include "Endpoint.h"

#include <Ostrel/Transport/ImageReceiver.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Ostrel::Transport {

namespace {

/// How long one blocking wait lasts before receive() looks at its timeout and at interrupt().
constexpr std::chrono::milliseconds waitSlice{100};

// Throws std::invalid_argument before a socket is made. Zero passes for the socket buffer and
// frame size, where the constructor takes it as "not set".
ReceiverOptions validated(ReceiverOptions options) {
    if (options.endpoint.empty()) {
        throw std::invalid_argument("ImageReceiver: the endpoint is empty");
    }
    if (options.highWaterMark < 1) {
        throw std::invalid_argument("ImageReceiver: the high-water mark must be at least 1, not " +
                                    std::to_string(options.highWaterMark));
    }
    if (options.socketBufferBytes < 0) {
        throw std::invalid_argument(
            "ImageReceiver: the socket buffer size must not be negative, not " +
            std::to_string(options.socketBufferBytes));
    }
    if (options.maxFrameBytes < 0) {
        throw std::invalid_argument(
            "ImageReceiver: the maximum frame size must not be negative, not " +
            std::to_string(options.maxFrameBytes));
    }
    return options;
}

/// An inproc address for the events of one more socket.
std::string eventAddress() {
    // Atomic because receivers may be made on several threads, and two monitors cannot bind the
    // same inproc address.
    static std::atomic<unsigned long> next{0};
    return "inproc://ostrel-receiver-events-" + std::to_string(next.fetch_add(1));
}

/// A socket that receives \p socket's disconnections and reconnection attempts. Its queue has no
/// limit: ZeroMQ's I/O thread would wait on a full one.
zmq::socket_t watchEvents(zmq::context_t& context, zmq::socket_t& socket) {
    const std::string address = eventAddress();
    if (zmq_socket_monitor(socket.handle(), address.c_str(),
                           ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0) {
        throw zmq::error_t();
    }
    zmq::socket_t events(context, zmq::socket_type::pair);
    events.set(zmq::sockopt::rcvhwm, 0);
    events.set(zmq::sockopt::linger, 0);
    events.connect(address);
    return events;
}

zmq::socket_type socketTypeOf(ReceiverPattern pattern) {
    return pattern == ReceiverPattern::Sub ? zmq::socket_type::sub : zmq::socket_type::pull;
}

} // namespace

// The views point into frames. A small message keeps its bytes inside the message_t itself, so
// adding a frame afterwards can leave earlier views dangling; receive() calls this after the last
// one is stored.
std::vector<std::string_view> ReceivedMessage::views() const {
    std::vector<std::string_view> result;
    result.reserve(frames.size());
    for (const zmq::message_t& frame : frames) {
        result.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    }
    return result;
}

ImageReceiver::ImageReceiver(zmq::context_t& context, ReceiverOptions options)
    : m_options(validated(std::move(options))), m_socket(context, socketTypeOf(m_options.pattern)) {
    m_socket.set(zmq::sockopt::rcvhwm, m_options.highWaterMark);
    m_socket.set(zmq::sockopt::linger, 0);
    if (m_options.socketBufferBytes > 0) {
        m_socket.set(zmq::sockopt::rcvbuf, m_options.socketBufferBytes);
    }
    // ZeroMQ writes "no limit" as -1, so an option of 0 is translated.
    m_socket.set(zmq::sockopt::maxmsgsize,
                 m_options.maxFrameBytes > 0 ? m_options.maxFrameBytes : std::int64_t{-1});
    if (m_options.pattern == ReceiverPattern::Sub) {
        m_socket.set(zmq::sockopt::subscribe, "");
    }
    // Watching starts before connecting, so that an early disconnection is not missed. A bound
    // socket has no endpoint to reconnect to; its empty m_events turns watchConnection() off.
    if (!m_options.bind) {
        m_events = watchEvents(context, m_socket);
    }
    m_endpoint = internal::attach(m_socket, m_options.endpoint, m_options.bind);
}

ImageReceiver::~ImageReceiver() = default;

void ImageReceiver::interrupt() noexcept {
    m_interrupted.store(true, std::memory_order_relaxed);
}

// A lost connection shows as DISCONNECTED followed at once by CONNECT_RETRIED; one that ZeroMQ
// gave up on as DISCONNECTED alone. A wait slice after the disconnection, without a retry, the
// receiver connects again itself.
void ImageReceiver::watchConnection() {
    if (!m_events) {
        return;
    }
    zmq::message_t event;
    while (m_events.recv(event, zmq::recv_flags::dontwait)) {
        std::uint16_t id = 0;
        if (event.size() >= sizeof id && event.more()) {
            std::memcpy(&id, event.data(), sizeof id);
        }
        // Takes the event's remaining frame, the address, so that the next recv starts at a new
        // event.
        while (event.more() && m_events.recv(event, zmq::recv_flags::dontwait)) {
        }
        if (id == ZMQ_EVENT_DISCONNECTED) {
            m_droppedAt = std::chrono::steady_clock::now();
        } else if (id == ZMQ_EVENT_CONNECT_RETRIED) {
            m_droppedAt.reset();
        }
    }
    // m_droppedAt is when the event was read, not when the connection broke. A disconnection read
    // at the end of one 100 ms slice is therefore acted on after the next full one, unless a retry
    // event clears it first.
    if (!m_droppedAt || std::chrono::steady_clock::now() - *m_droppedAt < waitSlice) {
        return;
    }
    m_droppedAt.reset();
    ++m_stats.droppedConnections;
    try {
        m_socket.disconnect(m_endpoint); // ZeroMQ still lists the endpoint it gave up on
    } catch (const zmq::error_t&) {
    }
    m_socket.connect(m_endpoint);
}

std::optional<ReceivedMessage> ImageReceiver::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    zmq::message_t first;
    for (;;) {
        if (m_interrupted.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        // Rounded up, so that a remaining 0.4 ms still waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // A timeout of 250 ms is waited as about 100, 100 and 50 ms, and interrupt() is noticed
        // within a slice.
        m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::min(left, waitSlice).count()));
        try {
            if (m_socket.recv(first)) {
                break;
            }
            watchConnection();
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }

    ReceivedMessage message;
    bool more = first.more();
    message.frames.push_back(std::move(first));
    // ZeroMQ delivers a multipart message whole: the other frames are already here.
    while (more) {
        zmq::message_t frame;
        // A timeout or a signal must not end this loop: the next receive() would take the leftover
        // frames for a new message.
        try {
            if (!m_socket.recv(frame)) {
                continue;
            }
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
            continue;
        }
        more = frame.more();
        message.frames.push_back(std::move(frame));
    }

    message.check = checkMessage(message.views());
    // A bad message is handed back with its error but skips the tracker. If number 6 is bad
    // between 5 and 7, the 7 reports one missing.
    if (!message.check.ok()) {
        ++m_stats.badMessages;
        return message;
    }
    // Frame loss is tracked on detail 0, the image's leading part.
    if (!message.check.parts.empty()) {
        // With 41 as the source's last number, a 45 gives 3 missing.
        const PartInfo& lead = message.check.parts.front();
        message.missing = m_sequences.observe(lead.source, lead.sequence);
        m_stats.missing += message.missing;
    }
    ++m_stats.images;
    for (const zmq::message_t& frame : message.frames) {
        m_stats.bytes += frame.size();
    }
    return message;
}

} // namespace Ostrel::Transport
