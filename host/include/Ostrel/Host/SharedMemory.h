#ifndef OSTREL_HOST_SHAREDMEMORY_H
#define OSTREL_HOST_SHAREDMEMORY_H

/// \file
/// Image parts in shared memory, as this process holds them: the memfd segments they live in
/// (the process's own pool, and the segments of isolated plug-ins' helpers), found by address,
/// so that a carrier can pass a part to another process by its segment's descriptor and an
/// offset instead of copying its bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace Ostrel::Host::Shm {

/// A memfd segment of this process that part buffers live in; passed to other processes by its
/// descriptor. Sealed against shrinking, growing and new writable mappings (the last one where
/// the kernel has the seal: Linux 5.1 and later).
class SharedSegment {
public:
    /// Takes \p fd, a sealed memfd of \p size bytes, and gives it the next id of this process.
    /// Made by the owners of segments (the process's pool, the isolated plug-ins' connections).
    SharedSegment(int fd, std::uint64_t size) noexcept;
    /// Closes the descriptor.
    ~SharedSegment();
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    /// Unique in this process, never reused.
    std::uint64_t id() const noexcept { return m_id; }
    /// Owned by the segment (closed with its last reference).
    int fd() const noexcept { return m_fd; }
    /// Bytes (the memfd's size).
    std::uint64_t size() const noexcept { return m_size; }
    /// Its owner (a pool, an isolated plug-in's helper) dropped it: no new part will be in it;
    /// whoever announced it to another process should tell that process to unmap it.
    bool retired() const noexcept { return m_retired.load(std::memory_order_acquire); }
    /// Marks it retired; its owner's call, once it dropped the segment. Any thread.
    void retire() noexcept { m_retired.store(true, std::memory_order_release); }

private:
    std::uint64_t m_id;
    int m_fd;
    std::uint64_t m_size;
    std::atomic<bool> m_retired{false};
};

/// Where a range of this process's memory lies in a shared segment.
struct SharedRange {
    std::shared_ptr<const SharedSegment> segment; ///< the segment, kept open while held
    std::uint64_t offset = 0;                     ///< of the range's first byte in the segment
};

/// The registered segment that holds [data, data + size) whole, if any: one that this
/// process's pool made, or that an isolated plug-in's helper shared and this process mapped, and
/// that its owner has not dropped yet. Any thread; no throw, no allocation (one lock, a lookup).
std::optional<SharedRange> findShared(const void* data, std::uint64_t size) noexcept;

/// A buffer in a registered segment of the process's own pool, lent until the last shared_ptr
/// to it goes (on any thread).
class SharedBuffer {
public:
    /// Made by allocateShared() alone.
    SharedBuffer(std::uint8_t* data, std::uint64_t size, SharedRange range) noexcept
        : m_data(data), m_size(size), m_range(std::move(range)) {}
    /// Gives the buffer back to the pool.
    ~SharedBuffer();
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;

    std::uint8_t* data() const noexcept { return m_data; }        ///< writable by this process
    std::uint64_t size() const noexcept { return m_size; }        ///< as asked for
    const SharedRange& range() const noexcept { return m_range; } ///< where data() lies

private:
    std::uint8_t* m_data;
    std::uint64_t m_size;
    SharedRange m_range;
};

/// A buffer of \p size bytes in the process's own pool (for copying a part that is not in
/// shared memory once). \returns null when no segment can be made or \p size is 0. Any thread.
std::shared_ptr<SharedBuffer> allocateShared(std::uint64_t size) noexcept;

/// Installs an ImageDataAllocator over the process's pool (SDK::setImageDataAllocator; call it
/// before any plug-in is loaded): in-process plug-ins' own arrays are then shared, and an array
/// the pool cannot hold goes to the heap. \returns true when this function installed it (also
/// on later calls); false when another allocator was installed first.
bool shareImageMemory() noexcept;

} // namespace Ostrel::Host::Shm

#endif // OSTREL_HOST_SHAREDMEMORY_H
