#include "SegmentPool.h"

#include <Ostrel/Common/Text.h>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ostrel::Host::Shm {

namespace {

/// Adds s_futureWriteSeal and F_SEAL_SEAL to \p fd; only F_SEAL_SEAL on a kernel before 5.1,
/// which refuses the first with EINVAL (receivers then keep their mapping read-only themselves).
bool sealFinally(int fd) noexcept {
    return fcntl(fd, F_ADD_SEALS, s_futureWriteSeal | F_SEAL_SEAL) == 0 ||
           (errno == EINVAL && fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL) == 0);
}

} // namespace

std::uint8_t* mapSegment(int fd, std::uint32_t id, std::uint64_t size, int protection) {
    const std::string segment = "the shared segment " + Text::decimal(id);
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & s_segmentSeals) != s_segmentSeals) {
        throw SegmentError(segment + " is not sealed against shrinking and growing" +
                           (seals < 0 ? std::string(" (") + std::strerror(errno) + ")" : ""));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        throw SegmentError(segment + " cannot be examined: " + std::strerror(errno));
    }
    const auto has = static_cast<std::uint64_t>(info.st_size);
    if (size == 0 || has < size) {
        throw SegmentError(segment + " claims " + Text::decimal(size) + " bytes but has " +
                           Text::decimal(has));
    }
    void* base = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        throw SegmentError(segment + " of " + Text::decimal(size) +
                           " bytes cannot be mapped: " + std::strerror(errno));
    }
    return static_cast<std::uint8_t*>(base);
}

SegmentPool::SegmentPool(MadeCallback made, DroppedCallback dropped, Limits limits)
    : m_made(std::move(made)), m_dropped(std::move(dropped)), m_limits(limits) {
    m_free.reserve(m_limits.maxFreeBuffers + 1);
}

SegmentPool::~SegmentPool() {
    for (const auto& [base, lent] : m_lent) {
        munmap(base, lent.segment.capacity);
    }
    for (const FreeBuffer& spare : m_free) {
        munmap(spare.segment.base, spare.segment.capacity);
    }
}

std::uint8_t* SegmentPool::allocate(std::uint64_t size) noexcept {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t capacity = (size + page - 1) / page * page;
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_allocations;
    std::uint8_t* const data = lend(capacity);
    trim();
    return data;
}

void SegmentPool::deallocate(std::uint8_t* data) noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto lent = m_lent.find(data);
    if (lent == m_lent.end()) {
        return;
    }
    if (lent->second.pins > 0) {
        lent->second.freed = true; // free once the receiver lets go too
        return;
    }
    retire(lent);
}

bool SegmentPool::pin(const std::uint8_t* data, std::uint64_t size, Segment& found) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto lent = m_lent.find(const_cast<std::uint8_t*>(data));
    if (lent == m_lent.end() || size > lent->second.segment.capacity) {
        return false;
    }
    ++lent->second.pins;
    found = lent->second.segment;
    return true;
}

void SegmentPool::unpin(std::uint8_t* base) noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto lent = m_lent.find(base);
    if (lent == m_lent.end() || lent->second.pins == 0) {
        return;
    }
    if (--lent->second.pins == 0 && lent->second.freed) {
        retire(lent);
    }
}

std::string SegmentPool::lastFailure() const {
    const int error = m_makeError.load();
    return error != 0 ? std::strerror(error) : "";
}

/// Moves a lent buffer to the free ones.
void SegmentPool::retire(LentMap::iterator lent) noexcept {
    const Segment segment = lent->second.segment;
    m_lent.erase(lent);
    try {
        m_free.push_back({segment, m_allocations});
        m_freeBytes += segment.capacity;
    } catch (...) {
        drop(segment); // not kept for reuse
    }
    trim();
}

/// A free buffer of \p capacity, else a new one; null when none can be made.
std::uint8_t* SegmentPool::lend(std::uint64_t capacity) noexcept {
    Segment segment{};
    try {
        if (!reuse(capacity, segment) && !make(capacity, segment)) {
            return nullptr;
        }
        m_lent.emplace(segment.base, Lent{segment});
        return segment.base;
    } catch (...) {
        if (segment.base != nullptr) {
            drop(segment); // out of memory for the bookkeeping: not lent, not kept
        }
        return nullptr;
    }
}

/// Takes the most recently freed buffer of \p capacity, if any: the older ones of that capacity
/// then age out when fewer are needed.
bool SegmentPool::reuse(std::uint64_t capacity, Segment& segment) {
    for (auto spare = m_free.rbegin(); spare != m_free.rend(); ++spare) {
        if (spare->segment.capacity == capacity) {
            segment = spare->segment;
            m_freeBytes -= capacity;
            m_free.erase(std::next(spare).base());
            return true;
        }
    }
    return false;
}

/// Drops free buffers, oldest first (m_free is in the order they were freed), while the oldest
/// waited too long or the free buffers are too many or too large.
void SegmentPool::trim() noexcept {
    std::size_t dropped = 0;
    while (dropped < m_free.size() &&
           (m_free[dropped].freedAt + m_limits.reuseWindow < m_allocations ||
            m_free.size() - dropped > m_limits.maxFreeBuffers ||
            m_freeBytes > m_limits.maxFreeBytes)) {
        m_freeBytes -= m_free[dropped].segment.capacity;
        drop(m_free[dropped].segment);
        ++dropped;
    }
    m_free.erase(m_free.begin(), m_free.begin() + static_cast<std::ptrdiff_t>(dropped));
}

/// Announces \p segment dropped and unmaps it: whoever keeps a record of its addresses forgets
/// them before another mapping can take them.
void SegmentPool::drop(const Segment& segment) noexcept {
    m_dropped(segment);
    munmap(segment.base, segment.capacity);
}

/// A new segment of \p capacity bytes, announced. Nothing throws once the segment exists, so a
/// segment is either announced and lent or never was.
bool SegmentPool::make(std::uint64_t capacity, Segment& segment) {
    const int fd = memfd_create("ostrel-part", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        m_makeError.store(errno);
        return false;
    }
    // Sealed at its size before anyone else sees it: a process that cuts it (through
    // /proc/<pid>/map_files, say) cannot make the receiver's reads fault. Sealed against new
    // writable mappings once the pool's own is made.
    void* base = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(capacity)) == 0 &&
        fcntl(fd, F_ADD_SEALS, s_segmentSeals & ~F_SEAL_SEAL) == 0) {
        base = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (base != MAP_FAILED && !sealFinally(fd)) {
        munmap(base, capacity);
        base = MAP_FAILED;
    }
    if (base == MAP_FAILED) {
        m_makeError.store(errno);
        close(fd);
        return false;
    }
    const Segment made{m_lastSegment + 1, static_cast<std::uint8_t*>(base), capacity};
    const bool announced = m_made(made, fd);
    close(fd); // the mapping stays
    if (!announced) {
        munmap(base, capacity);
        m_makeError.store(ENOMEM);
        return false;
    }
    m_lastSegment = made.id;
    segment = made;
    return true;
}

} // namespace Ostrel::Host::Shm
