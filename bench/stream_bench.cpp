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

// A received message must be valid and hold the whole image.
bool complete(benchmark::State& state, const std::optional<transport::ReceivedMessage>& message) {
    if (!message) {
        state.SkipWithError("no message within the timeout");
        return false;
    }
    if (!message->check.ok()) {
        state.SkipWithError(("bad message: " + message->check.error).c_str());
        return false;
    }
    std::int64_t bytes = 0;
    for (std::size_t i = 1; i < message->frames.size(); ++i) {
        bytes += static_cast<std::int64_t>(message->frames[i].size());
    }
    if (bytes != kImageBytes) {
        state.SkipWithError("the message does not hold the image's bytes");
        return false;
    }
    return true;
}

// Sends \p image in the wire format, every frame a copy of the image's bytes (the image stays
// with the caller).
void sendCopies(zmq::socket_t& socket, sdk::Image& image) {
    const auto& payload = *image.zmqPayload();
    zmq::message_t metadata(payload.metadataJson.data(), payload.metadataJson.size());
    socket.send(metadata, zmq::send_flags::sndmore);
    for (std::size_t i = 0; i < payload.buffers.size(); ++i) {
        zmq::message_t frame(payload.buffers[i].first, payload.buffers[i].second);
        socket.send(frame, i + 1 < payload.buffers.size() ? zmq::send_flags::sndmore
                                                          : zmq::send_flags::none);
    }
}

// A PUSH socket for the copying sender.
zmq::socket_t copyingSocket(zmq::context_t& context, const std::string& endpoint) {
    zmq::socket_t socket(context, zmq::socket_type::push);
    socket.set(zmq::sockopt::sndhwm, 4);
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(endpoint);
    return socket;
}

// The sending and the receiving side. Over TCP each has a context (and so an I/O thread) of its
// own, as two processes would; inproc:// works only within one context.
struct Contexts {
    explicit Contexts(const std::string& kind) : inproc(kind == "inproc") {}
    zmq::context_t& receiving() { return inproc ? sending : other; }

    bool inproc;
    zmq::context_t sending;
    zmq::context_t other;
};

void BM_StreamZeroCopy(benchmark::State& state, const std::string& kind) {
    Contexts contexts(kind);
    transport::ImageSender sender(contexts.sending, senderOptions(endpointFor(kind)));
    transport::ImageReceiver receiver(contexts.receiving(), receiverOptions(sender.endpoint()));
    ImageBatch batch;
    std::vector<transport::ReceivedMessage> received; // released a batch at a time
    for (auto _ : state) {
        auto image = batch.next(state, [&] { received.clear(); });
        if (sender.send(std::move(image)) != transport::SendResult::Sent) {
            state.SkipWithError("the image was not sent");
            break;
        }
        auto message = receiver.receive(kReceiveTimeout);
        if (!complete(state, message)) {
            break;
        }
        received.push_back(std::move(*message));
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

void BM_StreamCopying(benchmark::State& state, const std::string& kind) {
    Contexts contexts(kind);
    zmq::socket_t socket = copyingSocket(contexts.sending, endpointFor(kind));
    transport::ImageReceiver receiver(contexts.receiving(),
                                      receiverOptions(socket.get(zmq::sockopt::last_endpoint)));
    ImageBatch batch;
    std::vector<transport::ReceivedMessage> received;
    for (auto _ : state) {
        // The image stays with the sender: only copies of its bytes travel.
        const auto image = batch.next(state, [&] { received.clear(); });
        sendCopies(socket, *image);
        auto message = receiver.receive(kReceiveTimeout);
        if (!complete(state, message)) {
            break;
        }
        received.push_back(std::move(*message));
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

// ImageSender, and the frames taken off a plain PULL socket without any check: what the
// transport itself costs, apart from checkMessage.
void BM_StreamZeroCopyUnchecked(benchmark::State& state, const std::string& kind) {
    Contexts contexts(kind);
    transport::ImageSender sender(contexts.sending, senderOptions(endpointFor(kind)));
    zmq::socket_t socket(contexts.receiving(), zmq::socket_type::pull);
    socket.set(zmq::sockopt::rcvhwm, 4);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(kReceiveTimeout.count() * 1000));
    socket.connect(sender.endpoint());
    ImageBatch batch;
    std::vector<zmq::message_t> frames; // released a batch at a time
    for (auto _ : state) {
        auto image = batch.next(state, [&] { frames.clear(); });
        if (sender.send(std::move(image)) != transport::SendResult::Sent) {
            state.SkipWithError("the image was not sent");
            break;
        }
        const std::size_t first = frames.size();
        std::int64_t bytes = 0;
        bool more = true;
        while (more) {
            zmq::message_t frame;
            if (!socket.recv(frame)) {
                break;
            }
            more = frame.more();
            if (frames.size() != first) {
                bytes += static_cast<std::int64_t>(frame.size());
            }
            frames.push_back(std::move(frame));
        }
        if (more || frames.size() - first != kParts + 1 || bytes != kImageBytes) {
            state.SkipWithError("the message does not hold the image");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

// The receiving end of a stream: a thread that takes messages until it is stopped, checks each
// one (with ImageReceiver, or only its frame count and sizes from a plain PULL socket) and drops
// it, as a receiver does.
class StreamReceiver {
public:
    StreamReceiver(zmq::context_t& context, const std::string& endpoint, bool checked) {
        if (checked) {
            m_checked.emplace(context, receiverOptions(endpoint));
        } else {
            m_plain.emplace(context, zmq::socket_type::pull);
            m_plain->set(zmq::sockopt::rcvhwm, 4);
            m_plain->set(zmq::sockopt::linger, 0);
            m_plain->set(zmq::sockopt::rcvtimeo, 100);
            m_plain->connect(endpoint);
        }
        m_thread = std::thread([this] { run(); });
    }

    ~StreamReceiver() {
        m_stop.store(true);
        if (m_checked) {
            m_checked->interrupt();
        }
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
            std::string problem;
            if (m_checked) {
                auto message = m_checked->receive(std::chrono::milliseconds(100));
                if (!message) {
                    continue;
                }
                if (!message->check.ok()) {
                    problem = "bad message: " + message->check.error;
                } else if (bodyBytes(message->frames) != kImageBytes) {
                    problem = "the message does not hold the image's bytes";
                }
            } else {
                std::vector<zmq::message_t> frames;
                if (!receivePlain(frames)) {
                    continue;
                }
                if (frames.size() != kParts + 1 || bodyBytes(frames) != kImageBytes) {
                    problem = "the message does not hold the image";
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!problem.empty() && m_error.empty()) {
                    m_error = problem;
                }
                ++m_count;
            }
            m_arrived.notify_all();
        }
    }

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

    static std::int64_t bodyBytes(const std::vector<zmq::message_t>& frames) {
        std::int64_t bytes = 0;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            bytes += static_cast<std::int64_t>(frames[i].size());
        }
        return bytes;
    }

    std::optional<transport::ImageReceiver> m_checked;
    std::optional<zmq::socket_t> m_plain;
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

enum class Sending { ZeroCopy, Copying };

// A stream over TCP on 127.0.0.1: image after image from the sending thread while StreamReceiver
// takes them; every batch is timed until its last image has arrived. After each batch, with the
// timing paused, the same bytes are copied with memcpy as often as images were sent (counter
// memcpy_ns, per image): the floor measured in turns with the stream, so that the memory
// bandwidth that other tenants of a shared machine leave over is the same for both.
void BM_StreamTcp(benchmark::State& state, Sending sending, bool checked) {
    Contexts contexts("tcp");
    std::optional<transport::ImageSender> sender;
    std::optional<zmq::socket_t> socket;
    std::string endpoint;
    if (sending == Sending::ZeroCopy) {
        sender.emplace(contexts.sending, senderOptions(endpointFor("tcp")));
        endpoint = sender->endpoint();
    } else {
        socket.emplace(copyingSocket(contexts.sending, endpointFor("tcp")));
        endpoint = socket->get(zmq::sockopt::last_endpoint);
    }
    StreamReceiver receiver(contexts.receiving(), endpoint, checked);
    CopyFloor floor;
    double floorSeconds = 0;
    ImageBatch batch;
    std::vector<std::unique_ptr<sdk::Image>> copied; // the copying sender keeps its images
    std::int64_t sent = 0;
    for (auto _ : state) {
        auto image = batch.next(state, [&] { copied.clear(); });
        if (sender) {
            if (sender->send(std::move(image)) != transport::SendResult::Sent) {
                state.SkipWithError("the image was not sent");
                break;
            }
        } else {
            sendCopies(*socket, *image);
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
BENCHMARK_CAPTURE(BM_StreamZeroCopy, inproc, std::string("inproc"))
    ->Name("stream/inproc/zero-copy")
    ->Iterations(256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamZeroCopyUnchecked, inproc, std::string("inproc"))
    ->Name("stream/inproc/zero-copy-unchecked")
    ->Iterations(256)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamCopying, inproc, std::string("inproc"))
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
