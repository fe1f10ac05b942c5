#ifndef OSTREL_TRANSPORT_FRAMEMEMORY_H
#define OSTREL_TRANSPORT_FRAMEMEMORY_H

/// \file
/// How a receiving program keeps large ZeroMQ frames off fresh memory: a setting of the C
/// library for the whole process, which a program chooses; nothing in the transport sets it.

#include <cstddef>

namespace Ostrel::Transport {

/// The free memory keepFrameMemory() keeps by default: room for two images of 128 MiB, so that
/// a stream of them is received into memory used before.
inline constexpr std::size_t defaultKeptFrameBytes = std::size_t{256} << 20;

/// Makes the C library of this process keep freed memory for the next allocations instead of
/// giving every large block back to the system, so that received frames of any size land in
/// memory used before.
///
/// ZeroMQ allocates every received frame larger than its read buffer afresh (whatever
/// ZMQ_ZERO_COPY_RECV says) and reads into it on its I/O thread. The C library maps a block of
/// 32 MiB or more anew every time and unmaps it when it is freed (its threshold for that adapts
/// to the blocks freed, but never beyond 32 MiB), so the kernel faults in and zeroes every page
/// of every such frame: half the throughput and several times the receiver's processor time. After
/// this call every block, whatever its size, comes from one heap that all threads share (the
/// I/O thread allocates the frames that the receiving thread frees; a heap of a thread's own
/// holds at most 64 MiB and would map larger blocks anyway), and free memory at the heap's top
/// is given back to the system only beyond \p keptBytes.
///
/// What a program pays: after a burst of large frames, up to \p keptBytes of free memory stay in
/// the process (once more is free at the heap's top, what is beyond it goes back to the system;
/// free memory below blocks still in use stays until they are freed too), and threads that
/// allocate at the same moment take turns on the one heap. Call it once, at the start of a
/// program that receives large frames, before it starts threads (ZeroMQ's among them): a thread
/// that has allocated before keeps the heap of its own it got then. A library should leave the
/// choice to its program.
///
/// \param keptBytes free memory kept for the next frames; above INT_MAX (2 GiB - 1), INT_MAX.
///        At least twice the largest image's bytes keeps a stream of them off fresh memory.
/// \returns false when the C library is not the GNU one or refused a setting (the settings
///          already made then stay). Thread-safe; throws nothing.
bool keepFrameMemory(std::size_t keptBytes = defaultKeptFrameBytes) noexcept;

} // namespace Ostrel::Transport

#endif
