// Streaming images through Ostrel::Transport: ImageSender (zero copy: every buffer frame refers
// to the image's own bytes) against a copying send (every frame a copy made by ZeroMQ's
// zmq_msg_init_size + memcpy), both received and checked by ImageReceiver, over inproc:// and
// over TCP on 127.0.0.1; and a memcpy of the same bytes (the floor).
//
//   stream/<transport>/zero-copy   ImageSender::send of a 4-part image, then ImageReceiver::receive
//                                  (which checks the message: JSON parse, sizes, sequence)
//   stream/<transport>/zero-copy-unchecked
//                                  ImageSender::send, frames taken off a plain PULL socket
//   stream/<transport>/copying     the same message sent as copies of the image's frames, received
//                                  by ImageReceiver
//   stream/memcpy/4x8MiB           copying the four parts into buffers that already exist
//
// Images are the 4 x 8 MiB Mono8 images of a simulated camera, built eight at a time before they
// are sent (generating and copying 32 MiB is not what is measured); the received messages, and
// with them the sent images, are released outside the timed region too, a batch at a time. Every message must arrive whole before
// it counts. Over TCP the two sides have separate contexts (I/O threads), as two processes would.
// Counts are fixed and small, and every endpoint is inproc:// or 127.0.0.1.
#include "documents.h"

#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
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
    zmq::socket_t socket(contexts.sending, zmq::socket_type::push);
    socket.set(zmq::sockopt::sndhwm, 4);
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(endpointFor(kind));
    transport::ImageReceiver receiver(contexts.receiving(),
                                      receiverOptions(socket.get(zmq::sockopt::last_endpoint)));
    ImageBatch batch;
    std::vector<transport::ReceivedMessage> received;
    for (auto _ : state) {
        // The image stays with the sender: only copies of its bytes travel.
        const auto image = batch.next(state, [&] { received.clear(); });
        const auto& payload = *image->zmqPayload();
        zmq::message_t metadata(payload.metadataJson.data(), payload.metadataJson.size());
        socket.send(metadata, zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < payload.buffers.size(); ++i) {
            zmq::message_t frame(payload.buffers[i].first, payload.buffers[i].second);
            socket.send(frame, i + 1 < payload.buffers.size() ? zmq::send_flags::sndmore
                                                              : zmq::send_flags::none);
        }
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

void BM_StreamMemcpy(benchmark::State& state) {
    const auto image = cameraImage(1);
    std::array<std::vector<std::uint8_t>, kParts> targets;
    for (auto& target : targets) {
        target.assign(kPartBytes, 0); // touched, so no page faults in the timed loop
    }
    for (auto _ : state) {
        for (int part = 0; part < kParts; ++part) {
            std::memcpy(targets[part].data(), image->buffer(part), kPartBytes);
        }
        benchmark::DoNotOptimize(targets[kParts - 1].data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kImageBytes);
}

} // namespace

BENCHMARK_CAPTURE(BM_StreamZeroCopy, inproc, std::string("inproc"))
    ->Name("stream/inproc/zero-copy")
    ->Iterations(256)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamZeroCopyUnchecked, inproc, std::string("inproc"))
    ->Name("stream/inproc/zero-copy-unchecked")
    ->Iterations(256)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamCopying, inproc, std::string("inproc"))
    ->Name("stream/inproc/copying")
    ->Iterations(128)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamZeroCopy, tcp, std::string("tcp"))
    ->Name("stream/tcp/zero-copy")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamZeroCopyUnchecked, tcp, std::string("tcp"))
    ->Name("stream/tcp/zero-copy-unchecked")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StreamCopying, tcp, std::string("tcp"))
    ->Name("stream/tcp/copying")
    ->Iterations(32)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamMemcpy)->Name("stream/memcpy/4x8MiB")->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
