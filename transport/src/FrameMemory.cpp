// keepFrameMemory: the GNU C library's settings for one shared heap that keeps freed memory.

#include <Ostrel/Transport/FrameMemory.h>
#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace Ostrel::Transport {

bool keepFrameMemory(std::size_t keptBytes) noexcept {
#if defined(__GLIBC__)
    const int kept = static_cast<int>(std::min<std::size_t>(keptBytes, INT_MAX));
    // One heap for every thread: the heaps of other threads map blocks above 64 MiB anyway.
    // No block mapped on its own, whatever its size. Free memory at the heap's top is given back
    // once it exceeds the trim threshold, all but the top pad of it: both the kept size, so that
    // what is kept stays (the pad also grows the heap by that much more each time, in address
    // space only, until the pages are used). mallopt returns 0 for a setting it refuses.
    return mallopt(M_ARENA_MAX, 1) != 0 && mallopt(M_MMAP_MAX, 0) != 0 &&
           mallopt(M_TOP_PAD, kept) != 0 && mallopt(M_TRIM_THRESHOLD, kept) != 0;
#else
    (void)keptBytes;
    return false;
#endif
}

} // namespace Ostrel::Transport
