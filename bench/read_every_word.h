// What every consumer of the shared-memory rows (bench/peers/shm.py) does with an image, the
// same in each so that reading costs every side alike: adds up every 64-bit word, and takes the
// time of arrival on CLOCK_MONOTONIC, which both processes of a pair share.
#ifndef OSTREL_BENCH_READ_EVERY_WORD_H
#define OSTREL_BENCH_READ_EVERY_WORD_H
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

/// The sum of every 64-bit word of [data, data + size) and of its last bytes when size is not a
/// multiple of 8, read without assuming the data's alignment; four sums at once, so that the
/// additions do not wait for each other and memory sets the pace.
inline std::uint64_t sumWords(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t sums[4] = {0, 0, 0, 0};
    const std::size_t words = size / 8;
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, bytes + (i + lane) * 8, 8);
            sums[lane] += word;
        }
    }
    for (std::size_t at = i * 8; at < size; ++at) {
        sums[0] += bytes[at];
    }
    return sums[0] + sums[1] + sums[2] + sums[3];
}

/// CLOCK_MONOTONIC in ns.
inline std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

#endif // OSTREL_BENCH_READ_EVERY_WORD_H
