// The registry of shared segments and the process's own pool (see SharedMemory.h).

#include "Registry.h"
#include "SegmentPool.h"

#include <Ostrel/SDK/ImageDataAllocator.h>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace Ostrel::Host::Shm {

namespace {

struct Registered {
    std::uintptr_t end; // one past the range's last byte
    std::shared_ptr<SharedSegment> segment;
};

/// Ranges by their first byte. Never destroyed: parts may be looked up and freed until the
/// process ends, after static destructors ran.
struct Registry {
    std::shared_mutex mutex;
    std::map<std::uintptr_t, Registered> ranges;
};

Registry& theRegistry() {
    static Registry& registry = *new Registry;
    return registry;
}

std::uintptr_t addressOf(const void* data) noexcept {
    return reinterpret_cast<std::uintptr_t>(data);
}

/// Registers a segment that the process's pool made, with a descriptor of its own (the pool
/// closes \p fd after this returns).
bool registerMade(const Segment& made, int fd) noexcept {
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        return false;
    }
    std::shared_ptr<SharedSegment> segment;
    try {
        segment = std::make_shared<SharedSegment>(kept, made.capacity);
    } catch (...) {
        close(kept);
        return false;
    }
    try {
        registerShared(made.base, made.capacity, std::move(segment));
        return true;
    } catch (...) {
        return false; // the segment closes its descriptor
    }
}

/// The pool dropped a segment (it unmaps it right after): no longer found, and retired for
/// whoever still holds it.
void retireDropped(const Segment& dropped) noexcept {
    if (const std::shared_ptr<SharedSegment> segment = unregisterShared(dropped.base)) {
        segment->retire();
    }
}

/// The process's own pool. Never destroyed: images may be freed until the process ends.
SegmentPool& processPool() {
    static SegmentPool& pool = *new SegmentPool(&registerMade, &retireDropped);
    return pool;
}

std::uint8_t* allocateImageArray(void*, std::uint64_t size) noexcept {
    // Null lets ImageData use the heap: for an empty array, or when no segment can be made.
    return size > 0 ? processPool().allocate(size) : nullptr;
}

void deallocateImageArray(void*, std::uint8_t* data, std::uint64_t) noexcept {
    processPool().deallocate(data);
}

std::atomic<std::uint64_t> s_lastSegment{0};

} // namespace

SharedSegment::SharedSegment(int fd, std::uint64_t size) noexcept
    : m_id(s_lastSegment.fetch_add(1) + 1), m_fd(fd), m_size(size) {}

SharedSegment::~SharedSegment() {
    close(m_fd);
}

void registerShared(const void* base, std::uint64_t size, std::shared_ptr<SharedSegment> segment) {
    Registry& registry = theRegistry();
    const std::unique_lock<std::shared_mutex> lock(registry.mutex);
    registry.ranges.insert_or_assign(addressOf(base),
                                     Registered{addressOf(base) + size, std::move(segment)});
}

std::shared_ptr<SharedSegment> unregisterShared(const void* base) noexcept {
    Registry& registry = theRegistry();
    const std::unique_lock<std::shared_mutex> lock(registry.mutex);
    const auto found = registry.ranges.find(addressOf(base));
    if (found == registry.ranges.end()) {
        return nullptr;
    }
    std::shared_ptr<SharedSegment> segment = std::move(found->second.segment);
    registry.ranges.erase(found);
    return segment;
}

std::optional<SharedRange> findShared(const void* data, std::uint64_t size) noexcept {
    const std::uintptr_t start = addressOf(data);
    Registry& registry = theRegistry();
    const std::shared_lock<std::shared_mutex> lock(registry.mutex);
    const auto after = registry.ranges.upper_bound(start);
    if (after == registry.ranges.begin()) {
        return std::nullopt;
    }
    const auto& [base, range] = *std::prev(after);
    if (start >= range.end || size > range.end - start) {
        return std::nullopt;
    }
    return SharedRange{range.segment, start - base};
}

SharedBuffer::~SharedBuffer() {
    processPool().deallocate(m_data);
}

std::shared_ptr<SharedBuffer> allocateShared(std::uint64_t size) noexcept {
    std::uint8_t* const data = allocateImageArray(nullptr, size);
    if (data == nullptr) {
        return nullptr;
    }
    std::optional<SharedRange> range = findShared(data, size); // registered when it was made
    if (range) {
        try {
            return std::make_shared<SharedBuffer>(data, size, std::move(*range));
        } catch (...) {
            // Out of memory for the bookkeeping: given back below.
        }
    }
    processPool().deallocate(data);
    return nullptr;
}

bool shareImageMemory() noexcept {
    static const bool installed = SDK::setImageDataAllocator(
        SDK::ImageDataAllocator{&allocateImageArray, &deallocateImageArray, nullptr});
    return installed;
}

} // namespace Ostrel::Host::Shm
