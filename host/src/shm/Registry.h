#ifndef OSTREL_HOST_SHM_REGISTRY_H
#define OSTREL_HOST_SHM_REGISTRY_H

// The process-wide registry behind Shm::findShared: which address ranges of this process are
// mappings of which shared segment. Each range is a mapping of its segment from the segment's
// first byte; ranges never overlap (each is a live mapping of its own).

#include <Ostrel/Host/SharedMemory.h>
#include <cstdint>
#include <memory>

namespace Ostrel::Host::Shm {

/// Registers [base, base + size), a mapping of \p segment from its first byte, until
/// unregisterShared(base). Any thread. \throws std::bad_alloc (nothing is registered then).
void registerShared(const void* base, std::uint64_t size, std::shared_ptr<SharedSegment> segment);

/// Unregisters the range that starts at \p base (call it before the mapping goes, so that no
/// lookup finds memory that a later mapping reuses). \returns its segment; null when no range
/// starts there. Any thread.
std::shared_ptr<SharedSegment> unregisterShared(const void* base) noexcept;

} // namespace Ostrel::Host::Shm

#endif // OSTREL_HOST_SHM_REGISTRY_H
