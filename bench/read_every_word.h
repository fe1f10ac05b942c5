// What every consumer of the shared-memory rows (bench/peers/shm.py) does with an image, the
// same in each so that reading costs every side alike: adds up every 64-bit word, takes the time
// of arrival on CLOCK_MONOTONIC, which both processes of a pair share, and reports percentiles of
// the times from hand-off to arrival.
#ifndef OSTREL_BENCH_READ_EVERY_WORD_H
#define OSTREL_BENCH_READ_EVERY_WORD_H
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

/// One 64-bit word at \p at, whatever its alignment.
inline std::uint64_t wordAt(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

/// The sum of every 64-bit word of [data, data + size) and of its last bytes when size is not a
/// multiple of 8, read without assuming the data's alignment. Four sums in four variables (not an
/// array, which the compiler may keep in memory in some callers and not in others), so that the
/// additions do not wait for each other and memory sets the pace in every caller alike.
inline std::uint64_t sumWords(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t sum0 = 0;
    std::uint64_t sum1 = 0;
    std::uint64_t sum2 = 0;
    std::uint64_t sum3 = 0;
    std::size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        sum0 += wordAt(bytes + at);
        sum1 += wordAt(bytes + at + 8);
        sum2 += wordAt(bytes + at + 16);
        sum3 += wordAt(bytes + at + 24);
    }
    for (; at + 8 <= size; at += 8) {
        sum0 += wordAt(bytes + at);
    }
    for (; at < size; ++at) {
        sum1 += bytes[at];
    }
    return sum0 + sum1 + sum2 + sum3;
}

/// CLOCK_MONOTONIC in ns.
inline std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

/// The value at \p fraction (0.5: the median) of \p values in ascending order; 0 for none.
inline std::uint64_t percentile(std::vector<std::uint64_t> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return values[index];
}

#endif // OSTREL_BENCH_READ_EVERY_WORD_H
