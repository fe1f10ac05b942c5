#include "Endpoint.h"

#include <Ostrel/Transport/ImageSender.h>
#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Ostrel::Transport {

struct ImageSender::Shared {
    std::atomic<std::uint64_t> inFlight{0};
    std::atomic<std::uint64_t> peakInFlight{0};
};

namespace {

/// How long one blocking wait for room lasts before send() looks at its deadline and at
/// interrupt() again.
constexpr std::chrono::milliseconds waitSlice{100};

/// Keeps one image alive while ZeroMQ holds frames that refer to its memory. One reference per
/// frame handed to ZeroMQ, plus one that send() holds while it makes the frames; whoever drops
/// the last reference destroys the holder and with it the image.
struct ImageHold {
    std::shared_ptr<SDK::Image> image; // shared with the other carriers that send it
    const void* firstBuffer = nullptr;
    std::atomic<std::size_t> references{1};
    std::shared_ptr<ImageSender::Shared> shared;
    std::shared_ptr<SendObserver> observer;
};

void dropReference(ImageHold* hold) noexcept {
    if (hold->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    const void* firstBuffer = hold->firstBuffer;
    const std::shared_ptr<SendObserver> observer = std::move(hold->observer);
    const std::shared_ptr<ImageSender::Shared> shared = std::move(hold->shared);
    delete hold; // destroys the image and its buffers
    shared->inFlight.fetch_sub(1, std::memory_order_relaxed);
    if (observer) {
        observer->imageReleased(firstBuffer);
    }
}

/// The free function of every frame: ZeroMQ calls it once per frame, on its I/O thread once the
/// frame was transmitted, or on the sending thread for a frame that was never queued.
void releaseFrame(void* data, void* hint) noexcept {
    auto* hold = static_cast<ImageHold*>(hint);
    // Pairs with the release in frameOf: what send() stored in the holder before handing the
    // frame over is visible here through the holder's own atomic, not only through ZeroMQ's
    // internal queues (which ThreadSanitizer cannot see into, libzmq not being instrumented).
    static_cast<void>(hold->references.load(std::memory_order_acquire));
    // The observer is only moved out by the last reference, which this frame still holds.
    if (hold->observer) {
        hold->observer->frameReleased(data);
    }
    dropReference(hold);
}

/// A frame referring to \p size bytes at \p data, holding one reference to \p hold.
zmq::message_t frameOf(ImageHold* hold, const void* data, std::size_t size) {
    hold->references.fetch_add(1, std::memory_order_release); // see releaseFrame
    try {
        // ZeroMQ never writes through the pointer of a message it sends.
        return zmq::message_t(const_cast<void*>(data), size, releaseFrame, hold);
    } catch (...) {
        // zmq_msg_init_data failed: the free function will never run for this frame.
        hold->references.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

SenderOptions validated(SenderOptions options) {
    if (options.endpoint.empty()) {
        throw std::invalid_argument("ImageSender: the endpoint is empty");
    }
    if (options.highWaterMark < 1) {
        throw std::invalid_argument("ImageSender: the high-water mark must be at least 1, not " +
                                    std::to_string(options.highWaterMark));
    }
    return options;
}

zmq::socket_type socketTypeOf(SenderPattern pattern) {
    // XPUB is PUB that hands the receivers' subscriptions to its user: the sender counts them.
    return pattern == SenderPattern::Pub ? zmq::socket_type::xpub : zmq::socket_type::push;
}

} // namespace

ImageSender::ImageSender(zmq::context_t& context, SenderOptions options)
    : m_options(validated(std::move(options))), m_shared(std::make_shared<Shared>()),
      m_socket(context, socketTypeOf(m_options.pattern)) {
    m_socket.set(zmq::sockopt::sndhwm, m_options.highWaterMark);
    m_socket.set(zmq::sockopt::linger, static_cast<int>(m_options.linger.count()));
    m_socket.set(zmq::sockopt::sndtimeo, static_cast<int>(waitSlice.count()));
    if (m_options.pattern == SenderPattern::Pub) {
        // A full subscriber queue makes send() wait or drop (and count) instead of ZeroMQ
        // silently discarding the image for that subscriber.
        m_socket.set(zmq::sockopt::xpub_nodrop, 1);
        // Every subscription and every unsubscription, a receiver's going away included, even
        // when another receiver holds the same one: each counts.
        m_socket.set(zmq::sockopt::xpub_verboser, 1);
    }
    // Queue only to receivers that are really connected, so an image is not parked in the queue
    // of a connection that does not exist yet.
    m_socket.set(zmq::sockopt::immediate, 1);
    m_endpoint = internal::attach(m_socket, m_options.endpoint, m_options.bind);
}

ImageSender::~ImageSender() = default;

void ImageSender::interrupt() noexcept {
    m_interrupted.store(true, std::memory_order_relaxed);
}

void ImageSender::setObserver(std::shared_ptr<SendObserver> observer) {
    m_observer = std::move(observer);
}

std::uint64_t ImageSender::drain(std::chrono::steady_clock::time_point deadline) {
    constexpr std::chrono::milliseconds poll{2};
    std::uint64_t left = m_shared->inFlight.load(std::memory_order_acquire);
    for (auto now = std::chrono::steady_clock::now(); left > 0 && now < deadline;
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, poll));
        left = m_shared->inFlight.load(std::memory_order_acquire);
    }
    if (left > 0) {
        m_socket.set(zmq::sockopt::linger, 0);
    }
    return left;
}

void ImageSender::takeSubscriptions() {
    zmq::message_t message;
    while (m_socket.recv(message, zmq::recv_flags::dontwait)) {
        // A subscription starts with byte 1, an unsubscription with byte 0.
        const auto* bytes = static_cast<const unsigned char*>(message.data());
        if (message.size() > 0 && bytes[0] == 1) {
            ++m_stats.subscribers;
            m_stats.peakSubscribers = std::max(m_stats.peakSubscribers, m_stats.subscribers);
        } else if (message.size() > 0 && bytes[0] == 0 && m_stats.subscribers > 0) {
            --m_stats.subscribers;
        }
    }
}

bool ImageSender::awaitSubscriber(std::chrono::steady_clock::time_point deadline) {
    if (m_options.pattern != SenderPattern::Pub) {
        return true;
    }
    for (;;) {
        takeSubscriptions();
        const auto now = std::chrono::steady_clock::now();
        if (m_stats.subscribers > 0 || now >= deadline ||
            m_interrupted.load(std::memory_order_relaxed)) {
            return m_stats.subscribers > 0;
        }
        // Wait one slice at most, so that interrupt() is seen.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, std::min(left, waitSlice));
    }
}

SenderStats ImageSender::stats() const noexcept {
    SenderStats result = m_stats;
    result.inFlight = m_shared->inFlight.load(std::memory_order_relaxed);
    result.peakInFlight = m_shared->peakInFlight.load(std::memory_order_relaxed);
    return result;
}

SendResult ImageSender::send(std::unique_ptr<SDK::Image> image,
                             std::chrono::steady_clock::time_point deadline) {
    if (!image) {
        throw std::invalid_argument("ImageSender::send: the image is null");
    }
    image->zmqPayload();
    return sendShared(std::move(image), deadline);
}

SendResult ImageSender::send(std::shared_ptr<SDK::Image> image,
                             std::chrono::steady_clock::time_point deadline) {
    if (!image) {
        throw std::invalid_argument("ImageSender::send: the image is null");
    }
    return sendShared(std::move(image), deadline);
}

SendResult ImageSender::sendShared(std::shared_ptr<SDK::Image> image,
                                   std::chrono::steady_clock::time_point deadline) {
    // Made already when the image is shared (see Sender::send): then this only reads it.
    const SDK::ZmqPayload& payload = *image->zmqPayload();

    auto* hold = new ImageHold;
    hold->image = std::move(image);
    hold->firstBuffer = payload.buffers.empty() ? nullptr : payload.buffers.front().first;
    hold->shared = m_shared;
    hold->observer = m_observer;
    const std::uint64_t inFlight = m_shared->inFlight.fetch_add(1, std::memory_order_relaxed) + 1;
    if (inFlight > m_shared->peakInFlight.load(std::memory_order_relaxed)) {
        m_shared->peakInFlight.store(inFlight, std::memory_order_relaxed);
    }
    // send()'s own reference: dropped on every way out, after the frames took theirs.
    struct Reference {
        ImageHold* hold;
        ~Reference() { dropReference(hold); }
    } const reference{hold};

    const bool pub = m_options.pattern == SenderPattern::Pub;
    if (pub) {
        takeSubscriptions();
    }
    const std::size_t parts = payload.buffers.size();
    zmq::message_t metadata =
        frameOf(hold, payload.metadataJson.data(), payload.metadataJson.size());
    std::uint64_t bytes = payload.metadataJson.size();
    const SendResult first = sendFirstFrame(metadata, parts > 0, deadline);
    if (first != SendResult::Sent) {
        ++(first == SendResult::Dropped ? m_stats.dropped : m_stats.abandoned);
        return first; // frame 0 was not queued, so neither is anything else
    }
    // ZeroMQ queues a multipart message whole: once frame 0 is in, the rest is accepted.
    for (std::size_t i = 0; i < parts; ++i) {
        const auto& [address, size] = payload.buffers[i];
        zmq::message_t frame = frameOf(hold, address, static_cast<std::size_t>(size));
        sendFollowingFrame(frame, i + 1 < parts);
        bytes += size;
    }
    ++m_stats.sent;
    m_stats.sentBytes += bytes;
    if (pub && m_stats.subscribers == 0) {
        ++m_stats.unheard;
    }
    return SendResult::Sent;
}

SendResult ImageSender::sendFirstFrame(zmq::message_t& frame, bool more,
                                       std::chrono::steady_clock::time_point deadline) {
    const zmq::send_flags moreFlag = more ? zmq::send_flags::sndmore : zmq::send_flags::none;
    // Always one attempt without waiting, so an image with room in the queue is sent even when
    // the deadline has just passed; only a full queue makes the policy matter.
    try {
        if (m_socket.send(frame, moreFlag | zmq::send_flags::dontwait)) {
            return SendResult::Sent;
        }
    } catch (const zmq::error_t& error) {
        if (error.num() != EINTR) {
            throw;
        }
    }
    if (m_options.whenFull == QueueFullPolicy::Drop) {
        return SendResult::Dropped;
    }
    for (;;) {
        if (m_interrupted.load(std::memory_order_relaxed)) {
            return SendResult::Abandoned;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return SendResult::Abandoned;
        }
        // Wait one slice at most, less when the deadline is nearer.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        m_socket.set(zmq::sockopt::sndtimeo, static_cast<int>(std::min(left, waitSlice).count()));
        try {
            if (m_socket.send(frame, moreFlag)) {
                return SendResult::Sent;
            }
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

void ImageSender::sendFollowingFrame(zmq::message_t& frame, bool more) {
    const zmq::send_flags flags = more ? zmq::send_flags::sndmore : zmq::send_flags::none;
    m_socket.set(zmq::sockopt::sndtimeo, static_cast<int>(waitSlice.count()));
    // Giving up here would leave half a message in the socket, which the next image's frames
    // would complete; ZeroMQ does not refuse the frames of a started message, so keep going.
    for (;;) {
        try {
            if (m_socket.send(frame, flags)) {
                return;
            }
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

} // namespace Ostrel::Transport
