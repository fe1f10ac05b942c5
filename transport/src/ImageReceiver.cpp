/*
 * Receives multipart image messages from a ZeroMQ SUB or PULL socket and hands them out checked,
 * with views into the received frames. receive() waits in slices for a first frame, gathers the
 * rest of its message, has it checked and, under the Latest policy, goes on through the queue for
 * a newer one. Between slices a connecting receiver also reads its socket's events and renews a
 * connection that was lost without a retry. interrupt() touches only an atomic flag; the
 * statistics and the drop time are changed without a lock.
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

// Runs in the initializer of m_options, so unusable options throw before the socket is configured
// or attached. Zero is accepted for the buffer and frame sizes and means no setting of one's own.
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
    // Atomic because receivers may be constructed on several threads; two monitors in one context
    // cannot share an inproc address.
    static std::atomic<unsigned long> next{0};
    return "inproc://ostrel-receiver-events-" + std::to_string(next.fetch_add(1));
}

/// A socket that receives \p socket's disconnections and reconnection attempts. Its queue has no
/// limit: ZeroMQ's I/O thread would wait on a full one.
zmq::socket_t watchEvents(zmq::context_t& context, zmq::socket_t& socket) {
    const std::string address = eventAddress();
    if (zmq_socket_monitor(socket.handle(), address.c_str(),
                           ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0) {
        // error_t picks up ZeroMQ's errno when constructed, so no other call may come between the
        // failure and this line.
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

ImageReceiver::ImageReceiver(zmq::context_t& context, ReceiverOptions options)
    : m_options(validated(std::move(options))), m_socket(context, socketTypeOf(m_options.pattern)) {
    // ZeroMQ applies the queue, buffer and frame limits only to connections made afterwards, so
    // they are set before attach().
    m_socket.set(zmq::sockopt::rcvhwm, m_options.highWaterMark);
    m_socket.set(zmq::sockopt::linger, 0);
    if (m_options.socketBufferBytes > 0) {
        m_socket.set(zmq::sockopt::rcvbuf, m_options.socketBufferBytes);
    }
    // ZeroMQ takes -1 as no limit. With a limit, it disconnects a peer that sends a larger frame.
    m_socket.set(zmq::sockopt::maxmsgsize,
                 m_options.maxFrameBytes > 0 ? m_options.maxFrameBytes : std::int64_t{-1});
    if (m_options.pattern == ReceiverPattern::Sub) {
        m_socket.set(zmq::sockopt::subscribe, "");
    }
    // Watching starts before the connection is made, so its first events are not missed. A bound
    // receiver leaves m_events empty, which turns watchConnection() off.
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
        // An event's first frame starts with its 16-bit id; memcpy reads it whatever the alignment
        // of the data.
        if (event.size() >= sizeof id && event.more()) {
            std::memcpy(&id, event.data(), sizeof id);
        }
        // Uses up the event's address frame, which the outer loop would otherwise take for the
        // start of another event.
        while (event.more() && m_events.recv(event, zmq::recv_flags::dontwait)) {
        }
        if (id == ZMQ_EVENT_DISCONNECTED) {
            m_droppedAt = std::chrono::steady_clock::now();
        } else if (id == ZMQ_EVENT_CONNECT_RETRIED) {
            m_droppedAt.reset();
        }
    }
    // The time counts from when the event was read: one read at 300 ms leads to a new connection
    // at 400 ms at the earliest, unless a retry event clears it first.
    if (!m_droppedAt || std::chrono::steady_clock::now() - *m_droppedAt < waitSlice) {
        return;
    }
    // Cleared first, so that one drop is counted and acted on once.
    m_droppedAt.reset();
    ++m_stats.droppedConnections;
    try {
        m_socket.disconnect(m_endpoint); // ZeroMQ still lists the endpoint it gave up on
    } catch (const zmq::error_t&) {
    }
    m_socket.connect(m_endpoint);
}

void ImageReceiver::takeRest(zmq::message_t first, std::vector<zmq::message_t>& frames) {
    // Read before the move, which leaves first empty and without its more flag.
    bool more = first.more();
    frames.push_back(std::move(first));
    // ZeroMQ delivers a multipart message whole: the other frames are already here.
    while (more) {
        zmq::message_t frame;
        try {
            // A timeout or a signal only repeats the wait: leaving early would make the next
            // receive start in the middle of this message.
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
        frames.push_back(std::move(frame));
    }
}

bool ImageReceiver::receiveFrames(std::vector<zmq::message_t>& frames,
                                  std::chrono::steady_clock::time_point deadline) {
    zmq::message_t first;
    for (;;) {
        if (m_interrupted.load(std::memory_order_relaxed)) {
            return false;
        }
        // Rounded up, so 0.4 ms left becomes a 1 ms wait; rounded down to 0 it would end the wait
        // early. A 250 ms timeout is waited out as roughly 100, 100 and 50 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::min(left, waitSlice).count()));
        try {
            if (m_socket.recv(first)) {
                break;
            }
            // Reached only when a slice passed without a message, so a busy connection costs no
            // event reads.
            watchConnection();
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
    takeRest(std::move(first), frames);
    return true;
}

bool ImageReceiver::receiveQueued(std::vector<zmq::message_t>& frames) {
    zmq::message_t first;
    try {
        if (!m_socket.recv(first, zmq::recv_flags::dontwait)) {
            return false;
        }
    } catch (const zmq::error_t& error) {
        // A signal counts as an empty queue here; what is queued stays there for the next
        // receive().
        if (error.num() != EINTR) {
            throw;
        }
        return false;
    }
    takeRest(std::move(first), frames);
    return true;
}

ReceivedMessage ImageReceiver::checked(std::vector<zmq::message_t> frames) {
    // The frames move to their final place before the views are made: ZeroMQ keeps a short frame's
    // bytes inside the message_t itself, so moving one later would leave its view dangling. The
    // keeper then holds them for as long as the views are needed.
    auto owned = std::make_shared<std::vector<zmq::message_t>>(std::move(frames));
    ReceivedMessage message;
    message.frames.reserve(owned->size());
    for (const zmq::message_t& frame : *owned) {
        message.frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    }
    message.keeper = std::move(owned);
    message.check = checkMessage(message.frames);
    // Returns before the sequence tracking, so numbers from a faulty message cannot distort the
    // loss count.
    if (!message.check.ok()) {
        ++m_stats.badMessages;
        return message;
    }
    // Frame loss is tracked on detail 0, the image's leading part.
    if (!message.check.parts.empty()) {
        const PartInfo& lead = message.check.parts.front();
        message.missing = m_sequences.observe(lead.source, lead.sequence);
        m_stats.missing += message.missing;
    }
    return message;
}

std::optional<ReceivedMessage> ImageReceiver::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<ReceivedMessage> newest;
    std::vector<zmq::message_t> frames;
    if (!receiveFrames(frames, deadline)) {
        return std::nullopt;
    }
    newest = checked(std::move(frames));
    // Latest: what is queued behind it replaces it; only valid messages count as skipped.
    while (m_options.policy == ConsumerPolicy::Latest) {
        frames.clear();
        if (!receiveQueued(frames)) {
            break;
        }
        ReceivedMessage next = checked(std::move(frames));
        // A faulty message never replaces the one held; checked() has already counted it as bad.
        if (!next.check.ok()) {
            continue;
        }
        if (newest->check.ok()) {
            ++m_stats.skipped;
            // Carries the loss over to the message returned: if one with 2 missing is replaced by
            // one with 0, the caller still sees 2. m_stats.missing already includes them.
            next.missing += newest->missing;
        }
        newest = std::move(next);
    }
    // A faulty message can be returned too, when no valid one was queued behind it, so the caller
    // has to look at check. Images and bytes count only a valid message that is returned, not the
    // skipped ones.
    if (newest->check.ok()) {
        ++m_stats.images;
        for (const std::string_view frame : newest->frames) {
            m_stats.bytes += frame.size();
        }
    }
    return newest;
}

} // namespace Ostrel::Transport
