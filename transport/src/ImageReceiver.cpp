#include "Endpoint.h"

#include <Ostrel/Transport/ImageReceiver.h>
#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace Ostrel::Transport {

namespace {

/// How long one blocking wait lasts before receive() looks at its timeout and at interrupt().
constexpr std::chrono::milliseconds waitSlice{100};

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
    return options;
}

zmq::socket_type socketTypeOf(ReceiverPattern pattern) {
    return pattern == ReceiverPattern::Sub ? zmq::socket_type::sub : zmq::socket_type::pull;
}

} // namespace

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
    if (m_options.pattern == ReceiverPattern::Sub) {
        m_socket.set(zmq::sockopt::subscribe, "");
    }
    m_endpoint = internal::attach(m_socket, m_options.endpoint, m_options.bind);
}

ImageReceiver::~ImageReceiver() = default;

void ImageReceiver::interrupt() noexcept {
    m_interrupted.store(true, std::memory_order_relaxed);
}

std::optional<ReceivedMessage> ImageReceiver::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    zmq::message_t first;
    for (;;) {
        if (m_interrupted.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::min(left, waitSlice).count()));
        try {
            if (m_socket.recv(first)) {
                break;
            }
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
    ++m_stats.images;
    for (const zmq::message_t& frame : message.frames) {
        m_stats.bytes += frame.size();
    }
    return message;
}

} // namespace Ostrel::Transport
