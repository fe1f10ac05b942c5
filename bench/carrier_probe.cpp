// The consumer and the timed sender of bench/peers/shm.py, on any carrier (openReceiver,
// openSender: "shm://PATH" or a ZeroMQ endpoint).
//
//   carrier_probe receive ENDPOINT [-n N] [--sub] [--policy lossless|latest] [--stamps FILE]
//                 [--timeout SECONDS]
//   carrier_probe send ENDPOINT --stamps FILE [-n N] [--size tiny|large]
//
// receive takes N valid images (waiting for a shm sender's socket to appear) and adds up every
// 64-bit word of every part, so that no byte goes unread; with --stamps it reads instead, for each
// image, the CLOCK_MONOTONIC time at which send() was called on it from FILE (the sender's side
// channel, indexed by the frame number) and keeps the time from there to receive() returning.
// It prints one JSON line: images, seconds from the first image to the last, the sum, the bad
// messages, the skipped and dropped images its stats give, and with --stamps the median and the
// 99th percentile of those times in ns (the first kWarmUp images not counted, as in
// bench/memfd_ring.cpp). Exits with status
// 1 when fewer than N images came, 2 on a bad argument.
//
// send makes N images (tiny: 4 Mono8 parts of 16 x 16; large: 4 of 4096 x 2048, the streaming
// benchmarks' images), each numbered by its frame number, and sends them one at a time: it
// writes the time into FILE, calls send() and waits until the consumer released the image
// (drain), so that no image waits behind another. Only the first byte of each part is written:
// a camera's writes of 32 MiB would evict the caches before every large image and not before the
// small ones, whatever the carrier, while the comparison is of what the carrier does per byte. It
// prints one JSON line with the images sent and the parts and bytes the carrier had to copy into
// shared memory.
#include "read_every_word.h"

#include <Ostrel/SDK/Image.h>
#include <Ostrel/Transport/Carrier.h>
#if __has_include(<Ostrel/Host/SharedMemory.h>)
#include <Ostrel/Host/SharedMemory.h>
#define OSTREL_PROBE_SHARES_IMAGE_MEMORY 1
#endif
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zmq.hpp>

namespace {

using namespace Ostrel;
using Clock = std::chrono::steady_clock;

// Hand-offs not counted at the start: connections, first mappings, caches.
constexpr std::uint64_t kWarmUp = 10;

struct Probe {
    std::string mode;
    std::string endpoint;
    std::uint64_t images = 100;
    bool sub = false;
    Transport::ConsumerPolicy policy = Transport::ConsumerPolicy::Lossless;
    std::string stamps;
    bool large = false;
    double timeoutSeconds = 30;
};

// The side channel of send() times: one 64-bit slot per frame number, in a file both map.
class Stamps {
public:
    Stamps(const std::string& path, std::uint64_t count, bool create) : m_count(count) {
        const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY, 0600);
        const std::uint64_t bytes = count * sizeof(std::uint64_t);
        if (fd < 0 || (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        }
        void* mapped =
            mmap(nullptr, bytes, create ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (mapped == MAP_FAILED) {
            throw std::runtime_error("cannot map " + path + ": " + std::strerror(errno));
        }
        m_slots = static_cast<std::uint64_t*>(mapped);
    }
    Stamps(const Stamps&) = delete;
    Stamps& operator=(const Stamps&) = delete;
    ~Stamps() { munmap(m_slots, m_count * sizeof(std::uint64_t)); }

    void set(std::uint64_t frame, std::uint64_t ns) { m_slots[frame % m_count] = ns; }
    std::uint64_t at(std::uint64_t frame) const { return m_slots[frame % m_count]; }

private:
    std::uint64_t m_count;
    std::uint64_t* m_slots = nullptr;
};

// A shm sender's socket appears when it starts: try to connect until the deadline.
std::unique_ptr<Transport::Receiver> connect(zmq::context_t& context, const Probe& probe,
                                             Clock::time_point deadline) {
    Transport::ReceiverOptions options;
    options.endpoint = probe.endpoint;
    options.pattern =
        probe.sub ? Transport::ReceiverPattern::Sub : Transport::ReceiverPattern::Pull;
    options.policy = probe.policy;
    for (;;) {
        try {
            return Transport::openReceiver(context, options);
        } catch (const std::exception&) {
            if (!Transport::isSharedMemoryEndpoint(probe.endpoint) || Clock::now() > deadline) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

int receive(const Probe& probe) {
    zmq::context_t context;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(probe.timeoutSeconds));
    const auto receiver = connect(context, probe, deadline);
    std::unique_ptr<Stamps> stamps;
    std::vector<std::uint64_t> latencies;
    std::uint64_t images = 0;
    std::uint64_t sum = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    while (images < probe.images && Clock::now() < deadline) {
        std::optional<Transport::ReceivedMessage> message;
        try {
            message = receiver->receive(std::chrono::milliseconds(200));
        } catch (const Transport::ReceiverClosed& closed) {
            std::fprintf(stderr, "carrier_probe: %s\n", closed.what());
            break;
        }
        if (!message || !message->check.ok()) {
            continue;
        }
        last = monotonicNs();
        first = images == 0 ? last : first;
        if (!probe.stamps.empty()) {
            if (!stamps) { // the sender made the file before it sent the first image
                stamps = std::make_unique<Stamps>(probe.stamps, probe.images, false);
            }
            const std::uint64_t sent = stamps->at(message->check.parts.front().sequence);
            if (images >= kWarmUp) {
                latencies.push_back(last - sent);
            }
        } else {
            for (std::size_t frame = 1; frame < message->frames.size(); ++frame) {
                sum += sumWords(message->frames[frame].data(), message->frames[frame].size());
            }
        }
        ++images;
    }
    const Transport::ReceiverStats& stats = receiver->stats();
    std::printf("{\"images\":%llu,\"seconds\":%.9f,\"sum\":%llu,\"bad\":%llu,\"skipped\":%llu,"
                "\"dropped\":%llu,\"median_ns\":%llu,\"p99_ns\":%llu}\n",
                static_cast<unsigned long long>(images), static_cast<double>(last - first) * 1e-9,
                static_cast<unsigned long long>(sum),
                static_cast<unsigned long long>(stats.badMessages),
                static_cast<unsigned long long>(stats.skipped),
                static_cast<unsigned long long>(stats.dropped),
                static_cast<unsigned long long>(percentile(latencies, 0.5)),
                static_cast<unsigned long long>(percentile(latencies, 0.99)));
    return images == probe.images ? 0 : 1;
}

// Image \p frame: every part numbered \p frame in its first byte (see the file comment).
std::shared_ptr<SDK::Image> makeImage(std::uint32_t frame, bool large) {
    const std::int32_t width = large ? 4096 : 16;
    const std::int32_t height = large ? 2048 : 16;
    const auto bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    auto image = std::make_unique<SDK::Image>();
    for (int part = 0; part < 4; ++part) {
        auto data = std::make_unique<SDK::ImageData>(bytes);
        data->data()[0] = static_cast<std::uint8_t>(frame);
        SDK::ImageDetail detail(SDK::CameraInformation("probe-0", "part-" + std::to_string(part)),
                                SDK::ImageInformation(frame, width, height, "Mono8"),
                                SDK::PTPInformation("Disabled", std::to_string(frame)));
        image->addImagePart(std::move(data), detail);
    }
    return Transport::shareImage(std::move(image));
}

int send(const Probe& probe) {
#ifdef OSTREL_PROBE_SHARES_IMAGE_MEMORY
    Host::Shm::shareImageMemory(); // the parts' arrays in shared memory: nothing to copy
#endif
    zmq::context_t context;
    Transport::SenderOptions options;
    options.endpoint = probe.endpoint;
    const auto sender = Transport::openSender(context, options);
    Stamps stamps(probe.stamps, probe.images, true);
    if (!sender->awaitReceiver(Clock::now() + std::chrono::seconds(30))) {
        std::fprintf(stderr, "carrier_probe: no consumer came\n");
        return 1;
    }
    for (std::uint64_t frame = 0; frame < probe.images; ++frame) {
        auto image = makeImage(static_cast<std::uint32_t>(frame), probe.large);
        stamps.set(frame, monotonicNs());
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        if (sender->send(std::move(image), deadline) != Transport::SendResult::Sent ||
            sender->drain(deadline) != 0) {
            std::fprintf(stderr, "carrier_probe: image %llu was not taken\n",
                         static_cast<unsigned long long>(frame));
            return 1;
        }
    }
    const Transport::SenderStats stats = sender->stats();
    std::printf("{\"sent\":%llu,\"copied_parts\":%llu,\"copied_bytes\":%llu}\n",
                static_cast<unsigned long long>(stats.sent),
                static_cast<unsigned long long>(stats.copiedParts),
                static_cast<unsigned long long>(stats.copiedBytes));
    return 0;
}

bool parseOption(Probe& probe, std::string_view name, const char* value) {
    char* end = nullptr;
    if (name == "-n") {
        probe.images = std::strtoull(value, &end, 10);
        return *end == '\0' && probe.images > 0;
    }
    if (name == "--timeout") {
        probe.timeoutSeconds = std::strtod(value, &end);
        return *end == '\0' && probe.timeoutSeconds > 0;
    }
    if (name == "--policy") {
        const auto policy = Transport::consumerPolicyNamed(value);
        probe.policy = policy.value_or(probe.policy);
        return policy.has_value();
    }
    if (name == "--size") {
        probe.large = std::string_view(value) == "large";
        return probe.large || std::string_view(value) == "tiny";
    }
    if (name == "--stamps") {
        probe.stamps = value;
        return true;
    }
    return false;
}

bool parse(int argc, char** argv, Probe& probe) {
    if (argc < 3) {
        return false;
    }
    probe.mode = argv[1];
    probe.endpoint = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--sub") {
            probe.sub = true;
        } else if (i + 1 >= argc || !parseOption(probe, name, argv[++i])) {
            return false;
        }
    }
    return probe.mode == "receive" || (probe.mode == "send" && !probe.stamps.empty());
}

} // namespace

int main(int argc, char** argv) {
    Probe probe;
    if (!parse(argc, argv, probe)) {
        std::fprintf(
            stderr,
            "usage: carrier_probe receive ENDPOINT [-n N] [--sub] [--policy "
            "lossless|latest] [--stamps FILE] [--timeout SECONDS]\n"
            "       carrier_probe send ENDPOINT --stamps FILE [-n N] [--size tiny|large]\n");
        return 2;
    }
    try {
        return probe.mode == "send" ? send(probe) : receive(probe);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "carrier_probe: %s\n", error.what());
        return 1;
    }
}
