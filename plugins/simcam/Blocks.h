#ifndef OSTREL_SIMCAM_BLOCKS_H
#define OSTREL_SIMCAM_BLOCKS_H

#include <cstddef>

namespace Ostrel::Simcam {

/// How many samples the row loops handle at a time. The compiler vectorizes a loop of a constant
/// count at -O2, where it leaves a loop of a count it does not know scalar.
constexpr std::size_t s_block = 16;

/// Calls \p step(i) for every i in [0, n), in order: blocks of s_block, then the rest one by one.
template <typename Step> void forEachIndex(std::size_t n, Step step) {
    std::size_t i = 0;
    for (; i + s_block <= n; i += s_block) {
        for (std::size_t j = 0; j < s_block; ++j) {
            step(i + j);
        }
    }
    for (; i < n; ++i) {
        step(i);
    }
}

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_BLOCKS_H
