#ifndef OSTREL_HOST_SHM_SEGMENTPOOL_H
#define OSTREL_HOST_SHM_SEGMENTPOOL_H

// Buffers in shared memory for image parts that cross to another process without a copy: the
// side that makes them (SegmentPool) and the side that maps what it received (mapSegment). Each
// buffer is one memfd segment, sealed at its size before anyone else sees it.

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ostrel::Host::Shm {

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010 // Linux 5.1 and later; older C library headers lack it
#endif

/// The seals a segment's memfd carries when it is handed over, checked by mapSegment: it can
/// neither shrink (which would turn the receiver's reads into SIGBUS) nor grow, and its seals
/// cannot change. It is not sealed against writes, since the pool reuses a segment for later
/// images through its own mapping.
constexpr int s_segmentSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

/// The seal a segment gets too where the kernel has it (Linux 5.1 and later), once the pool's own
/// writable mapping is made: no new writable mapping of it (nor write() to it), so whoever
/// receives the descriptor can only read. Not checked by mapSegment: an older kernel refuses it,
/// and then a receiver's mapping is read-only by its own choice alone.
constexpr int s_futureWriteSeal = F_SEAL_FUTURE_WRITE;

/// A segment that cannot be used as it was received.
class SegmentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One buffer of a SegmentPool: its segment's id, where it is mapped here and its capacity.
struct Segment {
    std::uint32_t id;
    std::uint8_t* base;
    std::uint64_t capacity;
};

/// Maps \p size bytes of the memfd \p fd, received as the segment \p id, with \p protection
/// (PROT_READ for a receiver: a segment sealed with s_futureWriteSeal cannot be mapped writable),
/// once it carries s_segmentSeals and holds at least \p size bytes. The caller keeps \p fd (it
/// may close it once this returns) and owns the mapping (munmap(base, size)).
/// \throws SegmentError naming the segment and what is wrong: seals missing, \p size 0 or over
/// the segment's size, or a mapping that fails.
std::uint8_t* mapSegment(int fd, std::uint32_t id, std::uint64_t size, int protection);

/// Buffers in shared memory, one memfd segment each, reused by capacity (whole pages). Ids
/// count up from 1 and are never reused. A segment is announced (with its descriptor) when made,
/// before allocate() returns it, so before anything can name it to the receiver; when dropped, it
/// is announced as dropped, so that the receiver unmaps its view too, and then unmapped here.
///
/// Free buffers are kept for reuse only while they are likely to be asked for again: a size in
/// steady use comes back within a few allocations, while the sizes of a camera whose width or
/// pixel format changed, or of parts whose size varies from frame to frame, are never asked for
/// again. So a free buffer is dropped once it has stayed free for Limits::reuseWindow
/// allocations, or when the free buffers exceed Limits::maxFreeBuffers or
/// Limits::maxFreeBytes, oldest first.
///
/// A buffer handed to the receiver is pinned (pin()) until the receiver let go of it (unpin()):
/// it stays lent, even when its owner deallocates it, and becomes free (and so reusable or
/// droppable) only when both have let go. So the receiver's view of a part never changes or
/// vanishes under it, and a segment's drop reaches the receiver after every use of it.
///
/// Thread rule: every member may be called from any thread at any time; they take one lock. The
/// announcements run under that lock, on the calling thread, and must not call into the pool.
class SegmentPool {
public:
    /// Announces a new segment; \p fd is the segment's memfd, open for the call only (the pool
    /// closes it afterwards; dup it to keep it). \returns false when it could not be announced:
    /// the pool then unmaps it and the allocation fails. Must not throw.
    using MadeCallback = std::function<bool(const Segment& segment, int fd)>;
    /// Announces a segment dropped here, unmapped right after the call. Must not throw.
    using DroppedCallback = std::function<void(const Segment& segment)>;

    struct Limits {
        /// How many allocations a free buffer waits for one of its size before it is dropped. A
        /// streaming camera asks for each of its sizes again within (parts per image) x (images
        /// the receiver holds at once) allocations: 64 covers 4 parts with 16 images queued, and
        /// still lets a size that went out of use go within a second for a plug-in that
        /// allocates its parts per frame.
        std::uint64_t reuseWindow = 64;
        /// At most this many free buffers: a burst of tiny parts released at once keeps only so
        /// many mappings (each one a mapping here and one at the receiver).
        std::size_t maxFreeBuffers = 128;
        /// At most this many bytes in free buffers: holds several images of 4 parts of 8 MiB (or
        /// one of the largest sensors' images) for reuse, while a burst of released images pins
        /// no more. A single part larger than this is made afresh each time.
        std::uint64_t maxFreeBytes = std::uint64_t{256} << 20;
    };

    /// \p made and \p dropped announce segments (see above); both must be set.
    SegmentPool(MadeCallback made, DroppedCallback dropped, Limits limits);
    SegmentPool(MadeCallback made, DroppedCallback dropped)
        : SegmentPool(std::move(made), std::move(dropped), Limits{}) {}
    /// Unmaps every segment, lent ones included, without announcing drops: whoever outlives the
    /// pool must not use its buffers.
    ~SegmentPool();
    SegmentPool(const SegmentPool&) = delete;
    SegmentPool& operator=(const SegmentPool&) = delete;

    /// A buffer of at least \p size bytes (its capacity: \p size rounded up to whole pages), lent
    /// to the caller until deallocate(). \returns null when no segment can be made (lastFailure()
    /// says why) or the bookkeeping runs out of memory.
    std::uint8_t* allocate(std::uint64_t size) noexcept;

    /// Gives back a buffer that allocate() returned; it becomes free now, or when its last pin
    /// goes. Anything else (null, foreign memory, a buffer given back already) is ignored.
    void deallocate(std::uint8_t* data) noexcept;

    /// Finds the lent buffer that starts at \p data and holds \p size bytes, and pins it: it stays
    /// lent, whoever deallocates it, until a matching unpin(). \returns false (and leaves \p found
    /// alone) when \p data is not the start of a lent buffer or \p size is over its capacity.
    bool pin(const std::uint8_t* data, std::uint64_t size, Segment& found);

    /// Takes back one pin() of the buffer at \p base; the last one frees it when it was
    /// deallocated. Ignored for a buffer that is not lent.
    void unpin(std::uint8_t* base) noexcept;

    /// Why the last segment could not be made ("" when none failed).
    std::string lastFailure() const;

private:
    struct Lent {
        Segment segment;
        std::uint32_t pins = 0; // handed-over uses not yet let go
        bool freed = false;     // deallocated while pinned
    };
    struct FreeBuffer {
        Segment segment;
        std::uint64_t freedAt; // m_allocations when it was freed
    };
    using LentMap = std::unordered_map<std::uint8_t*, Lent>;

    void retire(LentMap::iterator lent) noexcept;
    std::uint8_t* lend(std::uint64_t capacity) noexcept;
    bool reuse(std::uint64_t capacity, Segment& segment);
    void trim() noexcept;
    void drop(const Segment& segment) noexcept;
    bool make(std::uint64_t capacity, Segment& segment);

    MadeCallback m_made;
    DroppedCallback m_dropped;
    Limits m_limits;
    std::mutex m_mutex;
    std::atomic<int> m_makeError{0}; // errno of the last segment that could not be made
    LentMap m_lent;
    std::vector<FreeBuffer> m_free; // in the order freed
    std::uint64_t m_freeBytes = 0;  // the capacities in m_free
    std::uint64_t m_allocations = 0;
    std::uint32_t m_lastSegment = 0;
};

} // namespace Ostrel::Host::Shm

#endif // OSTREL_HOST_SHM_SEGMENTPOOL_H
