// Streaming images through Ostrel::Transport: ImageSender (zero copy: every buffer frame refers
// to the image's own bytes) against a copying send (every frame a copy that ZeroMQ makes), both
// received and checked by ImageReceiver, over inproc:// and over TCP on 127.0.0.1; and a memcpy of
// the same bytes (the floor).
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
//   stream/tcp/zero-copy-unchecked     the same stream, received from a plain PULL socket
//   stream/tcp/copying                 the same stream of copies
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
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

std::unique_ptr<sdk::Image> cameraImage(std::uint32_t sequence) {
    return makeImage(kParts, sequence, pattern().data(), kPartBytes);
}

// Images are built, and received messages released, a batch at a time outside the timed region,
// so the timed loop sends one pre-built image after the other.
constexpr std::size_t kBatch = 8;

class ImageBatch {
public:
    // The next pre-built image; builds a new batch (timing paused) when the last one is used up,
    // after \p release has let go of what the previous batch left behind.
    template <typename Release>
    std::unique_ptr<sdk::Image> next(benchmark::State& state, Release&& release) {
        if (m_next == m_images.size()) {
            state.PauseTiming();
            release();
            m_images.clear();
            for (std::size_t i = 0; i < kBatch; ++i) {
                m_images.push_back(cameraImage(++m_sequence));
            }
            m_next = 0;
            state.ResumeTiming();
        }
        return std::move(m_images[m_next++]);
    }

private:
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

// The bytes of all frames after the metadata frame.
std::int64_t bodyBytes(const std::vector<zmq::message_t>& frames) {
    std::int64_t bytes = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        bytes += static_cast<std::int64_t>(frames[i].size());
    }
    return bytes;
}

enum class Sending { ZeroCopy, Copying };

// The sending side: ImageSender, whose frames refer to the image's own bytes, or a PUSH socket
// that sends a copy of every frame.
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
        sendCopies(*image);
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

    std::optional<transport::ImageSender> m_sender;
    std::optional<zmq::socket_t> m_socket;
    std::string m_endpoint;
};

// The receiving side: ImageReceiver, which checks every message (JSON parse, sizes, sequence),
// or a plain PULL socket, of whose messages only the frame count and sizes are checked: the
// transport alone. Received messages are kept until release().
class ImageSink {
public:
    ImageSink(zmq::context_t& context, const std::string& endpoint, bool checked,
              std::chrono::milliseconds timeout)
        : m_timeout(timeout) {
        if (checked) {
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
void BM_StreamInproc(benchmark::State& state, Sending sending, bool checked) {
    zmq::context_t context;
    ImageSource source(context, sending, endpointFor("inproc"));
    ImageSink sink(context, source.endpoint(), checked, kReceiveTimeout);
    ImageBatch batch;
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

// The receiving end of a stream: a thread that takes messages until it is stopped, checks each
// one (see ImageSink) and drops it, as a receiver does.
class StreamReceiver {
public:
    StreamReceiver(zmq::context_t& context, const std::string& endpoint, bool checked)
        : m_sink(context, endpoint, checked, std::chrono::milliseconds(100)) {
        m_thread = std::thread([this] { run(); });
    }

    ~StreamReceiver() {
        m_stop.store(true);
        m_sink.interrupt();
        m_thread.join();
    }

    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    // Waits until \p count images in all have arrived whole; false with a reason in error() on a
    // bad message or when the stream stalls for kReceiveTimeout.
    bool waitFor(std::int64_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, kReceiveTimeout,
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
    void run() {
        while (!m_stop.load()) {
            const std::optional<std::string> problem = m_sink.receive();
            if (!problem) {
                continue;
            }
            m_sink.release();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!problem->empty() && m_error.empty()) {
                    m_error = *problem;
                }
                ++m_count;
            }
            m_arrived.notify_all();
        }
    }

    ImageSink m_sink;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::int64_t m_count = 0;
    std::string m_error;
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

// A stream over TCP on 127.0.0.1: image after image from the sending thread while StreamReceiver
// takes them; every batch is timed until its last image has arrived. After each batch, with the
// timing paused, the same bytes are copied with memcpy as often as images were sent (counter
// memcpy_ns, per image): the floor measured in turns with the stream, so that the memory
// bandwidth that other tenants of a shared machine leave over is the same for both.
void BM_StreamTcp(benchmark::State& state, Sending sending, bool checked) {
    // Each side has a context (and so an I/O thread) of its own, as two processes would.
    zmq::context_t sendingContext;
    zmq::context_t receivingContext;
    ImageSource source(sendingContext, sending, endpointFor("tcp"));
    StreamReceiver receiver(receivingContext, source.endpoint(), checked);
    CopyFloor floor;
    double floorSeconds = 0;
    ImageBatch batch;
    std::vector<std::unique_ptr<sdk::Image>> copied; // the copying sender keeps its images
    std::int64_t sent = 0;
    for (auto _ : state) {
        auto image = batch.next(state, [&] { copied.clear(); });
        if (!source.send(image)) {
            state.SkipWithError("the image was not sent");
            break;
        }
        if (image) {
            copied.push_back(std::move(image));
        }
        if (++sent % static_cast<std::int64_t>(kBatch) == 0) {
            if (!receiver.waitFor(sent)) {
                state.SkipWithError(receiver.error().c_str());
                break;
            }
            state.PauseTiming();
            floorSeconds += floor.timeCopies(kBatch) * kBatch;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(sent * kImageBytes);
    state.counters["memcpy_ns"] = sent > 0 ? floorSeconds * 1e9 / static_cast<double>(sent) : 0.0;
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
BENCHMARK_CAPTURE(BM_StreamInproc, zero_copy, Sending::ZeroCopy, true)
    ->Name("stream/inproc/zero-copy")
    ->Iterations(256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamInproc, zero_copy_unchecked, Sending::ZeroCopy, false)
    ->Name("stream/inproc/zero-copy-unchecked")
    ->Iterations(256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamInproc, copying, Sending::Copying, true)
    ->Name("stream/inproc/copying")
    ->Iterations(128)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, zero_copy, Sending::ZeroCopy, true)
    ->Name("stream/tcp/zero-copy")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, zero_copy_unchecked, Sending::ZeroCopy, false)
    ->Name("stream/tcp/zero-copy-unchecked")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamTcp, copying, Sending::Copying, true)
    ->Name("stream/tcp/copying")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamMemcpy)
    ->Name("stream/memcpy/4x8MiB")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
