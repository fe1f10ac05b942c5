// Streaming images through Ostrel::Transport: ImageSender (zero copy: every buffer frame refers
// to the image's own bytes) against a copying send (every frame a copy that ZeroMQ makes), both
// received and checked by ImageReceiver, over inproc:// and over TCP on 127.0.0.1; beside them the
// anchors of the same run: a memcpy of the same bytes, a plain TCP socket pair and bare ZeroMQ.
//
//   stream/inproc/zero-copy            ImageSender::send of one image, then ImageReceiver::receive
//                                      (which checks the message: JSON parse, sizes, sequence),
//                                      on one thread: the cost of handing one image over
//   stream/inproc/zero-copy-unchecked  the same, the frames taken off a plain PULL socket: the
//                                      transport alone, without the check
//   stream/inproc/copying              the same message sent as copies of the image's frames
//   stream/tcp/zero-copy               a stream: ImageSender sends image after image while a
//                                      receiving thread takes them with ImageReceiver, checks and
//                                      drops them; time per image, so bytes per second
//   stream/tcp/zero-copy-crc           the same with a "crc32" in every part's metadata, which the
//                                      receiver checks too: the full check
//   stream/tcp/zero-copy-unchecked     the same stream, received from a plain PULL socket
//   stream/tcp/copying                 the same stream of copies
//   stream/tcp/zmq-bare                bare ZeroMQ: a PUSH socket sends the same five frames
//                                      (zmq_msg_init_data, no copy) of one image again and again,
//                                      a plain PULL socket takes them; no check, no image handling
//   stream/tcp/socket-pair             a plain TCP connection: the same bytes written with send()
//                                      and read with recv() into one buffer that already exists
//   stream/check/4-part                checkMessage alone on the frames of one image: the JSON
//                                      check of frame 0 and of each detail's metadata, sizes
//   stream/check/4-part-crc            the same with a "crc32" per part: the full check
//   stream/memcpy/4x8MiB               copying the four parts into buffers that already exist
//
// Images are the 4 x 8 MiB Mono8 images of a simulated camera, built eight at a time before they
// are sent (generating and copying 32 MiB is not what is measured). On inproc the received
// messages, and with them the sent images, are released outside the timed region, a batch at a
// time; in the TCP stream the receiving thread drops each message as it goes, as a receiver does,
// and every batch is timed until its last image has arrived. Every message must arrive whole
// before it counts. Over TCP the two sides have separate contexts (I/O threads), as two processes
// would. Counts are fixed and small, and every endpoint is inproc:// or 127.0.0.1.
#include "documents.h"

#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

using namespace ostrel_bench;
namespace transport = Ostrel::Transport;

constexpr int kParts = 4;
constexpr std::int64_t kImageBytes = kParts * static_cast<std::int64_t>(kPartBytes);
constexpr std::chrono::seconds kReceiveTimeout{10};

// One part's worth of test pattern, generated once.
const std::vector<std::uint8_t>& pattern() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> built(kPartBytes);
        for (std::uint64_t i = 0; i < kPartBytes; ++i) {
            const std::uint64_t x = i % kPartWidth;
            const std::uint64_t y = i / kPartWidth;
            built[i] = static_cast<std::uint8_t>((x + y) ^ (y >> 3));
        }
        return built;
    }();
    return bytes;
}

// The CRC-32 of a part, as a "crc32" metadata field.
const std::vector<Field>& crcField() {
    static const std::vector<Field> field{
        {"crc32", static_cast<std::uint32_t>(crc32_z(0, pattern().data(), pattern().size()))}};
    return field;
}

// What the receiver checks of each message.
enum class Check {
    None,    // a plain PULL socket: frame count and sizes only
    Message, // ImageReceiver: JSON of frame 0 and of each detail's metadata, sizes, sequence
    Full,    // the same, and each part's "crc32", which these images carry
};

std::unique_ptr<sdk::Image> cameraImage(std::uint32_t sequence, Check check = Check::Message) {
    return makeImage(kParts, sequence, pattern().data(), kPartBytes,
                     check == Check::Full ? crcField() : std::vector<Field>{});
}

// Images are built, and received messages released, a batch at a time outside the timed region,
// so the timed loop sends one pre-built image after the other.
constexpr std::size_t kBatch = 8;

class ImageBatch {
public:
    explicit ImageBatch(Check check = Check::Message) : m_check(check) {}

    // The next pre-built image; builds a new batch (timing paused) when the last one is used up,
    // after \p release has let go of what the previous batch left behind.
    template <typename Release>
    std::unique_ptr<sdk::Image> next(benchmark::State& state, Release&& release) {
        if (m_next == m_images.size()) {
            state.PauseTiming();
            release();
            refill();
            state.ResumeTiming();
        }
        return take();
    }

    // Builds the next batch in place of the images left over.
    void refill() {
        m_images.clear();
        for (std::size_t i = 0; i < kBatch; ++i) {
            m_images.push_back(cameraImage(++m_sequence, m_check));
        }
        m_next = 0;
    }

    // The next image of the batch; there must be one.
    std::unique_ptr<sdk::Image> take() { return std::move(m_images[m_next++]); }

private:
    Check m_check;
    std::vector<std::unique_ptr<sdk::Image>> m_images;
    std::size_t m_next = 0;
    std::uint32_t m_sequence = 0;
};

std::string endpointFor(const std::string& kind) {
    if (kind == "inproc") {
        static std::atomic<int> next{0};
        return "inproc://ostrel-bench-" + std::to_string(next++);
    }
    return "tcp://127.0.0.1:*"; // the sender binds and the system picks a free port
}

transport::SenderOptions senderOptions(const std::string& endpoint) {
    transport::SenderOptions options;
    options.endpoint = endpoint;
    options.linger = std::chrono::milliseconds(0);
    return options;
}

transport::ReceiverOptions receiverOptions(const std::string& endpoint) {
    transport::ReceiverOptions options;
    options.endpoint = endpoint;
    return options;
}

// The bytes of all frames after the metadata frame (ZeroMQ's messages or a received message's
// views).
template <typename Frame> std::int64_t bodyBytes(const std::vector<Frame>& frames) {
    std::int64_t bytes = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        bytes += static_cast<std::int64_t>(frames[i].size());
    }
    return bytes;
}

enum class Sending {
    ZeroCopy, // ImageSender
    Copying,  // a PUSH socket sending copies of the image's frames
    Bare,     // a PUSH socket sending frames that refer to one image kept for the whole run
};

// The free function of a bare ZeroMQ frame: the image it refers to outlives the socket.
void keepFrame(void* /*data*/, void* /*hint*/) noexcept {}

// The sending side: ImageSender, whose frames refer to the image's own bytes, or a PUSH socket
// (with ImageSender's high-water mark) that sends a copy of every frame, or bare ZeroMQ.
class ImageSource {
public:
    ImageSource(zmq::context_t& context, Sending sending, const std::string& endpoint) {
        if (sending == Sending::ZeroCopy) {
            m_sender.emplace(context, senderOptions(endpoint));
            m_endpoint = m_sender->endpoint();
        } else {
            m_socket.emplace(context, zmq::socket_type::push);
            m_socket->set(zmq::sockopt::sndhwm, 4);
            m_socket->set(zmq::sockopt::linger, 0);
            m_socket->bind(endpoint);
            m_endpoint = m_socket->get(zmq::sockopt::last_endpoint);
        }
        if (sending == Sending::Bare) {
            m_fixed = cameraImage(0);
        }
    }

    // The endpoint it is bound to, with the port the system picked.
    const std::string& endpoint() const { return m_endpoint; }

    // Sends \p image. ImageSender takes it (\p image is null afterwards); the copying side
    // leaves it with the caller, who decides when it is released. False when ImageSender does
    // not take it.
    bool send(std::unique_ptr<sdk::Image>& image) {
        if (m_sender) {
            return m_sender->send(std::move(image)) == transport::SendResult::Sent;
        }
        if (m_fixed) {
            sendFixed(*m_fixed);
        } else {
            sendCopies(*image);
        }
        return true;
    }

private:
    // Sends \p image in the wire format, every frame a copy of the image's bytes.
    void sendCopies(sdk::Image& image) {
        const auto& payload = *image.zmqPayload();
        zmq::message_t metadata(payload.metadataJson.data(), payload.metadataJson.size());
        m_socket->send(metadata, zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < payload.buffers.size(); ++i) {
            zmq::message_t frame(payload.buffers[i].first, payload.buffers[i].second);
            m_socket->send(frame, i + 1 < payload.buffers.size() ? zmq::send_flags::sndmore
                                                                 : zmq::send_flags::none);
        }
    }

    // Sends \p image in the wire format, every frame made by zmq_msg_init_data on its bytes.
    void sendFixed(sdk::Image& image) {
        const auto& payload = *image.zmqPayload();
        zmq::message_t metadata(const_cast<char*>(payload.metadataJson.data()),
                                payload.metadataJson.size(), keepFrame);
        m_socket->send(metadata, zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < payload.buffers.size(); ++i) {
            zmq::message_t frame(payload.buffers[i].first,
                                 static_cast<std::size_t>(payload.buffers[i].second), keepFrame);
            m_socket->send(frame, i + 1 < payload.buffers.size() ? zmq::send_flags::sndmore
                                                                 : zmq::send_flags::none);
        }
    }

    std::optional<transport::ImageSender> m_sender;
    std::optional<zmq::socket_t> m_socket;
    std::unique_ptr<sdk::Image> m_fixed; // the one image bare ZeroMQ sends
    std::string m_endpoint;
};

// The receiving side: ImageReceiver, which checks every message (JSON parse, sizes, sequence,
// and with Check::Full the CRC-32 of every part), or a plain PULL socket, of whose messages only
// the frame count and sizes are checked: the transport alone. Received messages are kept until
// release().
class ImageSink {
public:
    ImageSink(zmq::context_t& context, const std::string& endpoint, Check check,
              std::chrono::milliseconds timeout)
        : m_check(check), m_timeout(timeout) {
        if (check != Check::None) {
            m_checked.emplace(context, receiverOptions(endpoint));
        } else {
            m_plain.emplace(context, zmq::socket_type::pull);
            m_plain->set(zmq::sockopt::rcvhwm, 4);
            m_plain->set(zmq::sockopt::linger, 0);
            m_plain->set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
            m_plain->connect(endpoint);
        }
    }

    // Takes the next message and keeps it: nothing when none arrived within the timeout, else
    // "" when it holds the whole image, or what is wrong with it.
    std::optional<std::string> receive() {
        if (m_checked) {
            auto message = m_checked->receive(m_timeout);
            if (!message) {
                return std::nullopt;
            }
            std::string problem;
            if (!message->check.ok()) {
                problem = "bad message: " + message->check.error;
            } else if (bodyBytes(message->frames) != kImageBytes) {
                problem = "the message does not hold the image's bytes";
            } else if (m_check == Check::Full && !message->check.parts.back().crc32) {
                problem = "the message has no CRC-32 to check";
            }
            m_checkedMessages.push_back(std::move(*message));
            return problem;
        }
        auto& frames = m_plainMessages.emplace_back();
        frames.reserve(kParts + 1);
        if (!receivePlain(frames)) {
            m_plainMessages.pop_back();
            return std::nullopt;
        }
        if (frames.size() != kParts + 1 || bodyBytes(frames) != kImageBytes) {
            return std::string("the message does not hold the image");
        }
        return std::string();
    }

    // Lets go of the messages received so far.
    void release() {
        m_checkedMessages.clear();
        m_plainMessages.clear();
    }

    // Makes a waiting receive() of ImageReceiver return at once (from any thread).
    void interrupt() {
        if (m_checked) {
            m_checked->interrupt();
        }
    }

private:
    // All frames of one message; false when none arrived within the socket's timeout.
    bool receivePlain(std::vector<zmq::message_t>& frames) {
        zmq::message_t first;
        if (!m_plain->recv(first)) {
            return false;
        }
        bool more = first.more();
        frames.push_back(std::move(first));
        while (more) {
            zmq::message_t frame;
            if (!m_plain->recv(frame)) {
                continue; // the rest of a multipart message is already here
            }
            more = frame.more();
            frames.push_back(std::move(frame));
        }
        return true;
    }

    Check m_check;
    std::chrono::milliseconds m_timeout;
    std::optional<transport::ImageReceiver> m_checked;
    std::optional<zmq::socket_t> m_plain;
    std::vector<transport::ReceivedMessage> m_checkedMessages;
    std::vector<std::vector<zmq::message_t>> m_plainMessages;
};

// Sending and receiving on inproc://, on one thread (inproc:// works only within one context):
// the cost of handing one image over. Received messages, and with them the images sent without a
// copy, are released a batch at a time with the timing paused; an image sent as copies is
// released within its iteration, once it has been received.
void BM_StreamInproc(benchmark::State& state, Sending sending, Check check) {
    zmq::context_t context;
    ImageSource source(context, sending, endpointFor("inproc"));
    ImageSink sink(context, source.endpoint(), check, kReceiveTimeout);
    ImageBatch batch(check);
    for (auto _ : state) {
        auto image = batch.next(state, [&] { sink.release(); });
        if (!source.send(image)) {
            state.SkipWithError("the image was not sent");
            break;
        }
        const std::optional<std::string> problem = sink.receive();
        if (!problem || !problem->empty()) {
            state.SkipWithError(problem ? problem->c_str() : "no message within the timeout");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

// The images that have arrived at the receiving end of a stream, counted by its receiving thread
// and waited for by the sending one.
class Arrivals {
public:
    // One more image arrived; \p problem is "" when it is whole, else what is wrong with it.
    void arrived(const std::string& problem) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!problem.empty() && m_error.empty()) {
                m_error = problem;
            }
            ++m_count;
        }
        m_changed.notify_all();
    }

    // The receiving end failed: what waits for images stops waiting.
    void fail(const std::string& problem) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_error.empty()) {
                m_error = problem;
            }
        }
        m_changed.notify_all();
    }

    // Waits until \p count images in all have arrived whole; false with a reason in error() on a
    // bad message or when the stream stalls for kReceiveTimeout.
    bool waitFor(std::int64_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kReceiveTimeout,
                           [&] { return m_count >= count || !m_error.empty(); });
        if (m_error.empty() && m_count < count) {
            m_error = "the stream stalled";
        }
        return m_error.empty();
    }

    std::string error() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::int64_t m_count = 0;
    std::string m_error;
};

// The receiving end of a stream: a thread that takes messages until it is stopped, checks each
// one (see ImageSink) and drops it, as a receiver does.
class StreamReceiver {
public:
    StreamReceiver(zmq::context_t& context, const std::string& endpoint, Check check)
        : m_sink(context, endpoint, check, std::chrono::milliseconds(100)) {
        m_thread = std::thread([this] { run(); });
    }

    ~StreamReceiver() {
        m_stop.store(true);
        m_sink.interrupt();
        m_thread.join();
    }

    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    Arrivals& arrivals() { return m_arrivals; }

private:
    void run() {
        while (!m_stop.load()) {
            const std::optional<std::string> problem = m_sink.receive();
            if (problem) {
                m_sink.release();
                m_arrivals.arrived(*problem);
            }
        }
    }

    ImageSink m_sink;
    std::atomic<bool> m_stop{false};
    Arrivals m_arrivals;
    std::thread m_thread;
};

// A plain TCP connection on 127.0.0.1 made with the system's sockets: the sending end, and a
// thread at the receiving end that reads everything into one buffer that already exists and
// counts every kImageBytes bytes as an image.
class SocketPair {
public:
    SocketPair() {
        const int listener = checked(::socket(AF_INET, SOCK_STREAM, 0), "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        try {
            checked(::bind(listener, generic, length), "bind");
            checked(::listen(listener, 1), "listen");
            checked(::getsockname(listener, generic, &length), "getsockname");
            m_sending = checked(::socket(AF_INET, SOCK_STREAM, 0), "socket");
            checked(::connect(m_sending, generic, length), "connect");
            m_receiving = checked(::accept(listener, nullptr, nullptr), "accept");
        } catch (...) {
            ::close(listener);
            closeBoth();
            throw;
        }
        ::close(listener);
        m_thread = std::thread([this] { run(); });
    }

    ~SocketPair() {
        ::shutdown(m_sending, SHUT_WR); // the receiving thread reads the end and stops
        m_thread.join();
        closeBoth();
    }

    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Writes \p size bytes; false when the connection failed.
    bool send(const std::uint8_t* data, std::uint64_t size) {
        for (std::uint64_t at = 0; at < size;) {
            const ssize_t written = ::send(m_sending, data + at, size - at, MSG_NOSIGNAL);
            if (written < 0 && errno != EINTR) {
                return false;
            }
            at += written > 0 ? static_cast<std::uint64_t>(written) : 0;
        }
        return true;
    }

    Arrivals& arrivals() { return m_arrivals; }

private:
    static int checked(int result, const char* call) {
        if (result < 0) {
            throw std::system_error(errno, std::generic_category(), call);
        }
        return result;
    }

    void closeBoth() {
        for (const int socket : {m_sending, m_receiving}) {
            if (socket >= 0) {
                ::close(socket);
            }
        }
    }

    void run() {
        std::vector<std::uint8_t> buffer(kPartBytes);
        std::int64_t pending = 0; // bytes of the image being received
        for (;;) {
            const ssize_t got = ::recv(m_receiving, buffer.data(), buffer.size(), 0);
            if (got == 0) {
                return;
            }
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                m_arrivals.fail(std::string("recv: ") + std::strerror(errno));
                return;
            }
            for (pending += got; pending >= kImageBytes; pending -= kImageBytes) {
                m_arrivals.arrived("");
            }
        }
    }

    int m_sending = -1;
    int m_receiving = -1;
    Arrivals m_arrivals;
    std::thread m_thread;
};

// The floor: copying an image's four parts into buffers that already exist.
class CopyFloor {
public:
    CopyFloor() : m_image(cameraImage(1)) {
        for (auto& target : m_targets) {
            target.assign(kPartBytes, 0); // touched, so no page faults while copying
        }
    }

    // Copies the image's bytes once.
    void copy() {
        for (int part = 0; part < kParts; ++part) {
            std::memcpy(m_targets[part].data(), m_image->buffer(part), kPartBytes);
        }
        benchmark::DoNotOptimize(m_targets[kParts - 1].data());
        benchmark::ClobberMemory();
    }

    // Copies the image's bytes \p times times; returns the wall-clock seconds per copy.
    double timeCopies(std::size_t times) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < times; ++i) {
            copy();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count() / static_cast<double>(times);
    }

private:
    std::unique_ptr<sdk::Image> m_image;
    std::array<std::vector<std::uint8_t>, kParts> m_targets;
};

// The CPU time of the whole process so far (all threads, user and system), in seconds.
double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times a stream over TCP on 127.0.0.1: before each batch, with the timing paused, \p prepare
// gets it ready; \p sendOne sends the next image (false when it could not), and every batch is
// timed until its last image has arrived (\p arrivals). After each batch, with the timing
// paused, the same bytes are copied with memcpy as often as images were sent (counter memcpy_ns,
// per image): the floor measured in turns with the stream, so that the memory bandwidth that
// other tenants of a shared machine leave over is the same for both. Counter cpu_ns: the CPU time
// of all threads of the process (both ends, ZeroMQ's I/O threads, the kernel's copies on their
// behalf) per image over the timed batches, which other tenants of the machine change less
// than the wall clock.
template <typename Prepare, typename SendOne>
void timeStream(benchmark::State& state, Arrivals& arrivals, Prepare&& prepare, SendOne&& sendOne) {
    constexpr auto batch = static_cast<std::int64_t>(kBatch);
    CopyFloor floor;
    double floorSeconds = 0;
    double cpuSeconds = 0;
    double batchStart = 0;
    std::int64_t sent = 0;
    for (auto _ : state) {
        if (sent % batch == 0) {
            state.PauseTiming();
            prepare();
            batchStart = processSeconds();
            state.ResumeTiming();
        }
        if (!sendOne()) {
            state.SkipWithError("the image was not sent");
            break;
        }
        if (++sent % batch == 0) {
            if (!arrivals.waitFor(sent)) {
                state.SkipWithError(arrivals.error().c_str());
                break;
            }
            state.PauseTiming();
            cpuSeconds += processSeconds() - batchStart;
            floorSeconds += floor.timeCopies(kBatch) * kBatch;
            state.ResumeTiming();
        }
    }
    const double images = static_cast<double>(sent - sent % batch);
    state.SetBytesProcessed(sent * kImageBytes);
    state.counters["memcpy_ns"] = images > 0 ? floorSeconds * 1e9 / images : 0.0;
    state.counters["cpu_ns"] = images > 0 ? cpuSeconds * 1e9 / images : 0.0;
}

// A stream of images over TCP: image after image from the sending thread while StreamReceiver
// takes them.
void BM_StreamTcp(benchmark::State& state, Sending sending, Check check) {
    // Each side has a context (and so an I/O thread) of its own, as two processes would.
    zmq::context_t sendingContext;
    zmq::context_t receivingContext;
    ImageSource source(sendingContext, sending, endpointFor("tcp"));
    StreamReceiver receiver(receivingContext, source.endpoint(), check);
    ImageBatch batch(check);
    std::vector<std::unique_ptr<sdk::Image>> kept; // what ImageSender does not take
    const auto prepare = [&] {
        kept.clear();
        batch.refill();
    };
    timeStream(state, receiver.arrivals(), prepare, [&] {
        auto image = batch.take();
        if (!source.send(image)) {
            return false;
        }
        if (image) {
            kept.push_back(std::move(image));
        }
        return true;
    });
}

// The same bytes over a plain TCP connection: the four parts of an image written one after the
// other, read by a thread into one buffer.
void BM_SocketPair(benchmark::State& state) {
    std::optional<SocketPair> pair;
    try {
        pair.emplace();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const std::uint8_t* part = pattern().data();
    timeStream(
        state, pair->arrivals(), [] {},
        [&] {
            for (int i = 0; i < kParts; ++i) {
                if (!pair->send(part, kPartBytes)) {
                    return false;
                }
            }
            return true;
        });
}

// The receiver's check alone: checkMessage on the frames of one image as ImageSender sends them,
// without (Check::Message) or with (Check::Full) every part's CRC-32 to compute. The bytes are
// read where they are, as the receiver reads the frames ZeroMQ filled.
void BM_CheckMessage(benchmark::State& state, Check check) {
    const auto image = cameraImage(1, check);
    const auto& payload = *image->zmqPayload();
    std::vector<std::string_view> frames{payload.metadataJson};
    for (const auto& [address, size] : payload.buffers) {
        frames.emplace_back(reinterpret_cast<const char*>(address), size);
    }
    const transport::MessageCheck verdict = transport::checkMessage(frames);
    if (!verdict.ok() || verdict.parts.size() != kParts ||
        (check == Check::Full && !verdict.parts.back().crc32)) {
        state.SkipWithError(("the check does not pass the image: " + verdict.error).c_str());
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport::checkMessage(frames));
    }
    state.counters["frame0_bytes"] = static_cast<double>(payload.metadataJson.size());
}

void BM_StreamMemcpy(benchmark::State& state) {
    CopyFloor floor;
    for (auto _ : state) {
        floor.copy();
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

} // namespace

// The inproc benchmarks run on one thread (inproc:// hands messages over without an I/O
// thread), so they are timed by its CPU clock; the TCP streams involve ZeroMQ's I/O threads and
// the receiving thread, so they are timed by the wall clock. Iteration counts are multiples of
// kBatch: every batch ends with its last image received.
BENCHMARK_CAPTURE(BM_StreamInproc, zero_copy, Sending::ZeroCopy, Check::Message)
    ->Name("stream/inproc/zero-copy")
    ->Iterations(256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamInproc, zero_copy_unchecked, Sending::ZeroCopy, Check::None)
    ->Name("stream/inproc/zero-copy-unchecked")
    ->Iterations(256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamInproc, copying, Sending::Copying, Check::Message)
    ->Name("stream/inproc/copying")
    ->Iterations(128)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, zero_copy, Sending::ZeroCopy, Check::Message)
    ->Name("stream/tcp/zero-copy")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, zero_copy_crc, Sending::ZeroCopy, Check::Full)
    ->Name("stream/tcp/zero-copy-crc")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, zero_copy_unchecked, Sending::ZeroCopy, Check::None)
    ->Name("stream/tcp/zero-copy-unchecked")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, copying, Sending::Copying, Check::Message)
    ->Name("stream/tcp/copying")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, zmq_bare, Sending::Bare, Check::None)
    ->Name("stream/tcp/zmq-bare")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketPair)
    ->Name("stream/tcp/socket-pair")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckMessage, message, Check::Message)
    ->Name("stream/check/4-part")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CheckMessage, message_crc, Check::Full)
    ->Name("stream/check/4-part-crc")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamMemcpy)
    ->Name("stream/memcpy/4x8MiB")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
