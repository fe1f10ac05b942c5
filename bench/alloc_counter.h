// Heap allocation counting for the benchmarks.
//
// Each benchmark executable links alloc_counter.cpp, which replaces the global operator new (all
// its throwing and non-throwing forms) with one that bumps a process-wide counter before calling
// malloc. The SDK library, the transport and the peers all allocate through it, so the counter
// sees every C++ heap allocation of the process (malloc calls made directly by C code, such as
// ZeroMQ's own message buffers, are not counted).
#ifndef OSTREL_BENCH_ALLOC_COUNTER_H
#define OSTREL_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace ostrel_bench {

/// Number of operator new calls so far, in all threads.
std::uint64_t allocationCount() noexcept;

} // namespace ostrel_bench

#endif // OSTREL_BENCH_ALLOC_COUNTER_H
