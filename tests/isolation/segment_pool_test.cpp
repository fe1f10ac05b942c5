// The shared-memory pool on its own: a pinned buffer is never handed out again, segments are
// sealed at their size before anyone sees them, free buffers age out with an announcement, and
// the receiving side refuses a segment that is unsealed or smaller than claimed.

#include "../../host/src/shm/SegmentPool.h"

#include <Ostrel/Common/Text.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Ostrel::Host::Shm::mapSegment;
using Ostrel::Host::Shm::s_futureWriteSeal;
using Ostrel::Host::Shm::s_segmentSeals;
using Ostrel::Host::Shm::Segment;
using Ostrel::Host::Shm::SegmentError;
using Ostrel::Host::Shm::SegmentPool;

const std::uint64_t s_page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

/// What a pool announced: each made segment with the seals and size its memfd had then.
struct Announcements {
    struct Made {
        Segment segment;
        int seals;
        std::uint64_t fileSize;
    };
    std::vector<Made> made;
    std::vector<std::uint32_t> dropped;
    std::size_t droppedUnmapped = 0; // drops announced after the segment was unmapped
    bool refuse = false;             // the next announcement of a made segment fails

    SegmentPool pool(SegmentPool::Limits limits = {}) {
        return SegmentPool(
            [this](const Segment& segment, int fd) {
                if (refuse) {
                    return false;
                }
                struct stat info {};
                fstat(fd, &info);
                made.push_back(
                    {segment, fcntl(fd, F_GET_SEALS), static_cast<std::uint64_t>(info.st_size)});
                return true;
            },
            [this](const Segment& segment) {
                dropped.push_back(segment.id);
                // Still mapped: whoever records its addresses forgets them before they are reused.
                droppedUnmapped += msync(segment.base, segment.capacity, MS_ASYNC) != 0;
            },
            limits);
    }
};

TEST(SegmentPool, SegmentsAreSealedAtTheirPageRoundedSizeWhenAnnounced) {
    Announcements seen;
    SegmentPool pool = seen.pool();
    std::uint8_t* data = pool.allocate(s_page + 1);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(seen.made.size(), 1u);
    const Announcements::Made& made = seen.made[0];
    EXPECT_EQ(made.segment.id, 1u);
    EXPECT_EQ(made.segment.base, data);
    EXPECT_EQ(made.segment.capacity, 2 * s_page);
    EXPECT_EQ(made.fileSize, 2 * s_page);
    EXPECT_EQ(made.seals & s_segmentSeals, s_segmentSeals);
    EXPECT_NE(made.seals & s_futureWriteSeal, 0) << "others may map it writable";
    std::memset(data, 0xab, made.segment.capacity); // the whole capacity is writable
    pool.deallocate(data);
}

TEST(SegmentPool, PinnedBufferIsNotReusedUntilUnpinned) {
    Announcements seen;
    SegmentPool pool = seen.pool();
    std::uint8_t* first = pool.allocate(100);
    Segment pinned{};
    ASSERT_TRUE(pool.pin(first, 100, pinned));
    EXPECT_EQ(pinned.base, first);
    pool.deallocate(first); // its owner lets go while the receiver still reads it

    std::uint8_t* second = pool.allocate(100);
    EXPECT_NE(second, first);
    EXPECT_EQ(seen.made.size(), 2u);
    pool.deallocate(second);

    pool.unpin(first); // now both let go: reused, and the most recently freed first
    EXPECT_EQ(pool.allocate(100), first);
    EXPECT_EQ(pool.allocate(100), second);
    EXPECT_EQ(seen.made.size(), 2u);
    EXPECT_TRUE(seen.dropped.empty());
}

TEST(SegmentPool, StrayUnpinDoesNotKeepABufferFromBeingFreed) {
    Announcements seen;
    SegmentPool pool = seen.pool();
    std::uint8_t* data = pool.allocate(100);
    pool.unpin(data); // never pinned
    pool.deallocate(data);
    EXPECT_EQ(pool.allocate(100), data);
    EXPECT_EQ(seen.made.size(), 1u);
}

TEST(SegmentPool, PinRefusesWhatIsNotTheStartOfALentBuffer) {
    Announcements seen;
    SegmentPool pool = seen.pool();
    std::uint8_t* data = pool.allocate(s_page);
    std::uint8_t* freed = pool.allocate(s_page);
    pool.deallocate(freed);
    std::uint8_t heap[16] = {};
    const struct {
        const char* what;
        const std::uint8_t* data;
        std::uint64_t size;
    } cases[] = {
        {"memory of its own", heap, sizeof heap},
        {"inside a buffer", data + 1, 1},
        {"more than the capacity", data, s_page + 1},
        {"a free buffer", freed, 1},
    };
    for (const auto& refused : cases) {
        Segment found{7, nullptr, 0};
        EXPECT_FALSE(pool.pin(refused.data, refused.size, found)) << refused.what;
        EXPECT_EQ(found.id, 7u) << refused.what;
    }
    Segment found{};
    EXPECT_TRUE(pool.pin(data, s_page, found));
    EXPECT_EQ(found.id, 1u);
    pool.unpin(data);
    pool.deallocate(data);
}

TEST(SegmentPool, FreeBuffersAgeOutOldestFirstWithAnAnnouncement) {
    Announcements seen;
    SegmentPool::Limits limits;
    limits.reuseWindow = 2;
    limits.maxFreeBuffers = 1;
    SegmentPool pool = seen.pool(limits);
    std::uint8_t* a = pool.allocate(s_page);
    std::uint8_t* b = pool.allocate(2 * s_page);
    pool.deallocate(a);
    EXPECT_TRUE(seen.dropped.empty());
    pool.deallocate(b); // two free, one kept: the older goes
    EXPECT_EQ(seen.dropped, std::vector<std::uint32_t>{1});

    for (int i = 0; i < 3; ++i) { // three allocations of another size: b waited too long
        pool.deallocate(pool.allocate(3 * s_page));
    }
    ASSERT_GE(seen.dropped.size(), 2u);
    EXPECT_EQ(seen.dropped[1], 2u);
    EXPECT_EQ(seen.droppedUnmapped, 0u);
    for (std::size_t i = 1; i < seen.made.size(); ++i) { // ids count up, never reused
        EXPECT_GT(seen.made[i].segment.id, seen.made[i - 1].segment.id);
    }
}

TEST(SegmentPool, SegmentThatCannotBeAnnouncedIsNotLent) {
    Announcements seen;
    SegmentPool pool = seen.pool();
    seen.refuse = true;
    EXPECT_EQ(pool.allocate(100), nullptr);
    EXPECT_NE(pool.lastFailure(), "");
    seen.refuse = false;
    std::uint8_t* data = pool.allocate(100);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(seen.made.size(), 1u);
    EXPECT_EQ(seen.made[0].segment.id, 1u); // the refused one never existed for the receiver
    pool.deallocate(data);
}

/// A memfd of \p size bytes carrying \p seals (0: none). The caller closes it.
int memfdOf(std::uint64_t size, int seals) {
    const int fd = memfd_create("segment-pool-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    if (seals != 0) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

TEST(MapSegment, RefusesSegmentsUnsealedOrSmallerThanClaimed) {
    const std::string tooSmall = "claims " + Ostrel::Text::decimal(2 * s_page) + " bytes but has " +
                                 Ostrel::Text::decimal(s_page);
    const struct {
        const char* what;
        int seals;
        std::uint64_t claimed;
        std::string message;
    } cases[] = {
        {"no seals", 0, s_page, "the shared segment 5 is not sealed against shrinking"},
        {"may still shrink", F_SEAL_GROW | F_SEAL_SEAL, s_page, "is not sealed"},
        {"larger than it is", s_segmentSeals, 2 * s_page, tooSmall},
        {"empty", s_segmentSeals, 0, "claims 0 bytes"},
    };
    for (const auto& refused : cases) {
        const int fd = memfdOf(s_page, refused.seals);
        try {
            std::uint8_t* base = mapSegment(fd, 5, refused.claimed, PROT_READ);
            munmap(base, refused.claimed);
            ADD_FAILURE() << refused.what << ": mapped";
        } catch (const SegmentError& error) {
            EXPECT_NE(std::string(error.what()).find(refused.message), std::string::npos)
                << refused.what << ": " << error.what();
        }
        close(fd);
    }
}

TEST(MapSegment, MapsASealedSegmentSharedWithItsMaker) {
    int fd = -1;
    SegmentPool pool(
        [&fd](const Segment&, int made) {
            fd = dup(made); // the pool closes its own after the announcement
            return true;
        },
        [](const Segment&) {});
    std::uint8_t* source = pool.allocate(s_page);
    ASSERT_NE(source, nullptr);
    std::memcpy(source, "part", 4);
    std::uint8_t* view = mapSegment(fd, 1, s_page, PROT_READ);
    close(fd);
    EXPECT_EQ(std::memcmp(view, "part", 4), 0);
    source[0] = 'P'; // one memory: what the maker writes, the receiver reads
    EXPECT_EQ(view[0], 'P');
    munmap(view, s_page);
    pool.deallocate(source);
}

} // namespace
