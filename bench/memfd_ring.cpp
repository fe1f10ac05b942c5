// The floor of handing images between two processes through shared memory, with nothing of the
// SDK in it: a producer process and a consumer process share a memfd ring of a few slots, each
// slot one image (by default 4 parts of 8 MiB, the streaming benchmarks' images). The producer
// fills every slot once, as a driver's buffers hold what the device wrote, then per image stamps
// the first word of each part with the image's number, the second word of part 0 with the
// CLOCK_MONOTONIC time, and hands the slot's number over a pipe; the consumer maps the ring
// read-only, takes the time of arrival, adds up every 64-bit word of the image (so that no byte
// is skipped), checks the stamps and hands the slot back over another pipe. bench/peers/shm.py
// compares the shared-memory carrier with it; with one slot, images go one at a time, and the
// times from hand-off to arrival are those of a pipe's wake-up of the other process.
//
//   memfd_ring [--images N] [--slots S] [--parts P] [--part-bytes B]
//
// Prints one JSON line: {"images":N,"seconds":S,"sum":X,"median_ns":M,"p99_ns":P}, seconds from
// the consumer's first image to its last (as `ostrel receive` and bench/carrier_probe.cpp time
// theirs), M and P the median and 99th percentile of the times from hand-off to arrival (the first
// kWarmUp images not counted). Exits with status 1 when a stamp is wrong or a call fails, 2 on a
// bad argument.
#include "read_every_word.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Hand-offs not counted at the start: the first mappings, caches.
constexpr std::uint64_t kWarmUp = 10;

struct Ring {
    std::uint64_t images = 256;
    std::uint64_t slots = 4;
    std::uint64_t parts = 4;
    std::uint64_t partBytes = std::uint64_t{8} << 20;

    std::uint64_t imageBytes() const { return parts * partBytes; }
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "memfd_ring: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Reads or writes one slot number whole, retrying on signals; false at the other end's close.
bool readSlot(int fd, std::uint64_t& slot) {
    for (;;) {
        const ssize_t got = read(fd, &slot, sizeof slot);
        if (got == static_cast<ssize_t>(sizeof slot)) {
            return true;
        }
        if (got == 0) {
            return false;
        }
        if (got < 0 && errno != EINTR) {
            fail("read");
        }
    }
}

void writeSlot(int fd, std::uint64_t slot) {
    while (write(fd, &slot, sizeof slot) != static_cast<ssize_t>(sizeof slot)) {
        if (errno != EINTR) {
            fail("write");
        }
    }
}

// The consumer: takes every image, reads it whole, gives its slot back; prints the result.
int consume(const Ring& ring, int memfd, int full, int empty) {
    const std::uint64_t bytes = ring.slots * ring.imageBytes();
    const void* mapped = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, memfd, 0);
    if (mapped == MAP_FAILED) {
        fail("mmap (consumer)");
    }
    const auto* base = static_cast<const std::uint8_t*>(mapped);
    std::uint64_t sum = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::vector<std::uint64_t> handoffs;
    for (std::uint64_t image = 0; image < ring.images; ++image) {
        std::uint64_t slot = 0;
        if (!readSlot(full, slot) || slot >= ring.slots) {
            std::fprintf(stderr, "memfd_ring: the producer ended before image %llu\n",
                         static_cast<unsigned long long>(image));
            return 1;
        }
        last = monotonicNs();
        first = image == 0 ? last : first;
        const std::uint8_t* at = base + slot * ring.imageBytes();
        if (image >= kWarmUp) {
            handoffs.push_back(last - reinterpret_cast<const std::uint64_t*>(at)[1]);
        }
        for (std::uint64_t part = 0; part < ring.parts; ++part) {
            const auto* words = reinterpret_cast<const std::uint64_t*>(at + part * ring.partBytes);
            if (words[0] != image) {
                std::fprintf(stderr, "memfd_ring: image %llu carries the stamp %llu\n",
                             static_cast<unsigned long long>(image),
                             static_cast<unsigned long long>(words[0]));
                return 1;
            }
            sum += sumWords(words, ring.partBytes);
        }
        writeSlot(empty, slot);
    }
    std::printf("{\"images\":%llu,\"seconds\":%.9f,\"sum\":%llu,\"median_ns\":%llu,"
                "\"p99_ns\":%llu}\n",
                static_cast<unsigned long long>(ring.images),
                static_cast<double>(last - first) * 1e-9, static_cast<unsigned long long>(sum),
                static_cast<unsigned long long>(percentile(handoffs, 0.5)),
                static_cast<unsigned long long>(percentile(handoffs, 0.99)));
    return 0;
}

// The producer: hands out every slot once, then each slot as soon as it comes back.
void produce(const Ring& ring, std::uint8_t* base, int full, int empty) {
    for (std::uint64_t image = 0; image < ring.images; ++image) {
        std::uint64_t slot = image;
        if (image >= ring.slots && !readSlot(empty, slot)) {
            std::fprintf(stderr, "memfd_ring: the consumer ended early\n");
            std::exit(1);
        }
        std::uint8_t* at = base + slot * ring.imageBytes();
        for (std::uint64_t part = 0; part < ring.parts; ++part) {
            std::memcpy(at + part * ring.partBytes, &image, sizeof image);
        }
        const std::uint64_t now = monotonicNs();
        std::memcpy(at + sizeof image, &now, sizeof now);
        writeSlot(full, slot);
    }
}

std::uint8_t* makeRing(const Ring& ring, int& memfd) {
    memfd = memfd_create("memfd_ring", MFD_CLOEXEC);
    const std::uint64_t bytes = ring.slots * ring.imageBytes();
    if (memfd < 0 || ftruncate(memfd, static_cast<off_t>(bytes)) != 0) {
        fail("memfd_create");
    }
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (mapped == MAP_FAILED) {
        fail("mmap (producer)");
    }
    auto* base = static_cast<std::uint8_t*>(mapped);
    for (std::uint64_t i = 0; i < bytes; ++i) {
        base[i] = static_cast<std::uint8_t>((i % 4096) ^ (i >> 15));
    }
    return base;
}

bool parse(int argc, char** argv, Ring& ring) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        char* end = nullptr;
        const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
        if (*end != '\0' || value == 0) {
            return false;
        }
        if (name == "--images") {
            ring.images = value;
        } else if (name == "--slots") {
            ring.slots = value;
        } else if (name == "--parts") {
            ring.parts = value;
        } else if (name == "--part-bytes" && value % 8 == 0 && value >= 16) {
            ring.partBytes = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

} // namespace

int main(int argc, char** argv) {
    Ring ring;
    if (!parse(argc, argv, ring)) {
        std::fprintf(stderr, "usage: memfd_ring [--images N] [--slots S] [--parts P] "
                             "[--part-bytes B, a multiple of 8, at least 16]\n");
        return 2;
    }
    int memfd = -1;
    std::uint8_t* base = makeRing(ring, memfd);
    int full[2];
    int empty[2];
    if (pipe(full) != 0 || pipe(empty) != 0) {
        fail("pipe");
    }
    const pid_t consumer = fork();
    if (consumer < 0) {
        fail("fork");
    }
    if (consumer == 0) {
        close(full[1]);
        close(empty[0]);
        munmap(base, ring.slots * ring.imageBytes()); // the consumer maps the ring read-only
        const int status = consume(ring, memfd, full[0], empty[1]);
        std::fflush(stdout);
        _exit(status);
    }
    close(full[0]);
    close(empty[1]);
    produce(ring, base, full[1], empty[0]);
    close(full[1]);
    int status = 0;
    if (waitpid(consumer, &status, 0) != consumer) {
        fail("waitpid");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
