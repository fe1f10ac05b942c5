// Large parts over ZeroMQ on TCP 127.0.0.1, as a receiving process pays for them: images of
// 4 x 8 MiB (32 MiB) against images of 2 x 64 MiB (128 MiB), compared per byte, received by
// ImageReceiver and by a plain PULL socket.
//
//   large/ostrel/<shape>    ImageReceiver::receive of every image, with its check (JSON of
//                           frame 0 and of each detail's metadata, sizes, sequence)
//   large/zmq-bare/<shape>  a plain PULL socket: the frames taken and their count and sizes
//                           looked at, nothing more (bare ZeroMQ)
//
// <shape> is 4x8MiB or 2x64MiB (Mono8 parts of 4096 x 2048 and of 8192 x 8192). The sender is a
// child process, forked before the benchmark opens a socket, that sends the frames of one image
// again and again without copying them (zmq_msg_init_data) with ImageSender's high-water mark;
// so the counters are the receiving process's alone:
//
//   cpu_ns         processor time of the process (every thread, ZeroMQ's I/O thread among
//                  them) per image
//   faults         minor page faults per image: the fresh pages that received frames land in
//   rss_kept_mib   resident memory after the burst, everything received freed and the socket and
//                  its context closed, above the resident memory before the first benchmark
//   kept           1 when the process called Ostrel::Transport::keepFrameMemory()
//
// With OSTREL_BENCH_KEEP_FRAME_MEMORY=1 in the environment the benchmark calls keepFrameMemory()
// first thing in main: the setting is the process's, so both ways take one run each, and
// bench/peers/large_frames.py runs them in turns. Time is the wall clock per image from the
// receiving thread, after three images of warm-up; every image must arrive whole (and, with
// ImageReceiver, pass its check) or the benchmark fails.
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/Transport/FrameMemory.h>
#include <Ostrel/Transport/ImageReceiver.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zmq.hpp>

namespace {

namespace sdk = Ostrel::SDK::v1;
namespace transport = Ostrel::Transport;

constexpr std::chrono::milliseconds kReceiveTimeout{10000};
constexpr int kWarmUpImages = 3;
constexpr int kHighWaterMark = 4; // ImageSender's and ImageReceiver's default

struct Shape {
    int parts;
    std::int32_t width;
    std::int32_t height;
    std::uint64_t partBytes() const {
        return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    }
};

constexpr Shape kSmallParts{4, 4096, 2048}; // 4 x 8 MiB
constexpr Shape kLargeParts{2, 8192, 8192}; // 2 x 64 MiB

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

long g_residentBeforeKiB = 0; // before the first benchmark

struct Usage {
    double cpuSeconds;
    long minorFaults;
};

Usage usageNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_minflt};
}

// One image of \p shape, every part a copy of the same bytes.
std::unique_ptr<sdk::Image> makeImage(const Shape& shape) {
    const std::vector<std::uint8_t> bytes(shape.partBytes(), 0x5A);
    auto image = std::make_unique<sdk::Image>();
    for (int part = 0; part < shape.parts; ++part) {
        const sdk::ImageDetail detail(
            sdk::CameraInformation("large-0", "part-" + std::to_string(part)),
            sdk::ImageInformation(1, shape.width, shape.height, "Mono8"),
            sdk::PTPInformation("Slave", "1709647629041998000"));
        image->addImagePart(bytes.data(), bytes.size(), detail);
    }
    return image;
}

void keepFrame(void* /*data*/, void* /*hint*/) noexcept {}

// The child's life: binds a PUSH socket, writes its endpoint to \p pipeOut, sends the frames of
// one image until it is killed.
[[noreturn]] void sendForever(const Shape& shape, int pipeOut) {
    const auto image = makeImage(shape);
    const auto& payload = *image->zmqPayload();
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::push);
    socket.set(zmq::sockopt::sndhwm, kHighWaterMark);
    socket.bind("tcp://127.0.0.1:*");
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    if (write(pipeOut, endpoint.c_str(), endpoint.size() + 1) < 0) {
        _exit(1);
    }
    for (;;) {
        zmq::message_t metadata(const_cast<char*>(payload.metadataJson.data()),
                                payload.metadataJson.size(), keepFrame);
        socket.send(metadata, zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < payload.buffers.size(); ++i) {
            zmq::message_t frame(payload.buffers[i].first,
                                 static_cast<std::size_t>(payload.buffers[i].second), keepFrame);
            socket.send(frame, i + 1 < payload.buffers.size() ? zmq::send_flags::sndmore
                                                              : zmq::send_flags::none);
        }
    }
}

// The sending child process: started by the constructor, killed by the destructor.
class SenderProcess {
public:
    explicit SenderProcess(const Shape& shape) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            sendForever(shape, fds[1]);
        }
        close(fds[1]);
        char endpoint[256] = {};
        const ssize_t got = m_pid > 0 ? read(fds[0], endpoint, sizeof endpoint - 1) : -1;
        close(fds[0]);
        if (got <= 0) {
            stop();
            throw std::runtime_error("the sending process did not start");
        }
        m_endpoint = endpoint;
    }
    ~SenderProcess() { stop(); }
    SenderProcess(const SenderProcess&) = delete;
    SenderProcess& operator=(const SenderProcess&) = delete;

    const std::string& endpoint() const { return m_endpoint; }

private:
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
    std::string m_endpoint;
};

// An image's frames whole: the metadata frame and one frame of the part's size per part.
template <typename Frames, typename SizeOf>
bool whole(const Frames& frames, const Shape& shape, SizeOf&& sizeOf) {
    if (frames.size() != static_cast<std::size_t>(shape.parts) + 1) {
        return false;
    }
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (sizeOf(frames[i]) != shape.partBytes()) {
            return false;
        }
    }
    return true;
}

// Receives with ImageReceiver; false when an image does not arrive whole and valid.
class OstrelReceiving {
public:
    OstrelReceiving(zmq::context_t& context, const std::string& endpoint, const Shape& shape)
        : m_receiver(context, optionsFor(endpoint)), m_shape(shape) {}

    bool receiveOne() {
        const auto message = m_receiver.receive(kReceiveTimeout);
        return message && message->check.ok() &&
               whole(message->frames, m_shape, [](std::string_view f) { return f.size(); });
    }

private:
    static transport::ReceiverOptions optionsFor(const std::string& endpoint) {
        transport::ReceiverOptions options;
        options.endpoint = endpoint;
        return options;
    }

    transport::ImageReceiver m_receiver;
    Shape m_shape;
};

// Receives with a plain PULL socket; false when an image does not arrive whole.
class BareReceiving {
public:
    BareReceiving(zmq::context_t& context, const std::string& endpoint, const Shape& shape)
        : m_socket(context, zmq::socket_type::pull), m_shape(shape) {
        m_socket.set(zmq::sockopt::rcvhwm, kHighWaterMark);
        m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(kReceiveTimeout.count()));
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.connect(endpoint);
    }

    bool receiveOne() {
        std::vector<zmq::message_t> frames;
        do {
            frames.emplace_back();
            if (!m_socket.recv(frames.back())) {
                return false;
            }
        } while (frames.back().more());
        return whole(frames, m_shape, [](const zmq::message_t& f) { return f.size(); });
    }

private:
    zmq::socket_t m_socket;
    Shape m_shape;
};

template <typename Receiving> void BM_LargeFrames(benchmark::State& state, Shape shape) {
    const SenderProcess sender(shape);
    {
        zmq::context_t context;
        Receiving receiving(context, sender.endpoint(), shape);
        for (int i = 0; i < kWarmUpImages; ++i) {
            if (!receiving.receiveOne()) {
                state.SkipWithError("an image of the warm-up did not arrive whole");
                return;
            }
        }
        const Usage before = usageNow();
        for (auto _ : state) {
            if (!receiving.receiveOne()) {
                state.SkipWithError("an image did not arrive whole and valid");
                return;
            }
        }
        const Usage after = usageNow();
        const auto images = static_cast<double>(state.iterations());
        state.counters["cpu_ns"] = (after.cpuSeconds - before.cpuSeconds) * 1e9 / images;
        state.counters["faults"] =
            static_cast<double>(after.minorFaults - before.minorFaults) / images;
    }
    state.counters["rss_kept_mib"] =
        static_cast<double>(residentKiB() - g_residentBeforeKiB) / 1024.0;
    const char* kept = std::getenv("OSTREL_BENCH_KEEP_FRAME_MEMORY");
    state.counters["kept"] = kept != nullptr && std::strcmp(kept, "1") == 0 ? 1 : 0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(shape.parts) *
                            static_cast<std::int64_t>(shape.partBytes()));
}

// Every receiver on every shape; iteration counts that take about a second either way.
void registerBenchmarks() {
    const struct {
        const char* name;
        Shape shape;
        int iterations;
    } shapes[] = {{"4x8MiB", kSmallParts, 96}, {"2x64MiB", kLargeParts, 24}};
    for (const auto& [name, shape, iterations] : shapes) {
        benchmark::RegisterBenchmark((std::string("large/ostrel/") + name).c_str(),
                                     BM_LargeFrames<OstrelReceiving>, shape)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("large/zmq-bare/") + name).c_str(),
                                     BM_LargeFrames<BareReceiving>, shape)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    const char* keep = std::getenv("OSTREL_BENCH_KEEP_FRAME_MEMORY");
    if (keep != nullptr && std::strcmp(keep, "1") == 0 && !transport::keepFrameMemory()) {
        std::fprintf(stderr, "large_frames_bench: keepFrameMemory() failed\n");
        return 1;
    }
    g_residentBeforeKiB = residentKiB();
    registerBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
