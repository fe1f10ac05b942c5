// The process's shared memory as a carrier sees it (Host/SharedMemory.h): image arrays made
// through shareImageMemory's allocator, buffers of allocateShared and the parts of an isolated
// plug-in are found in their segment, and nothing else is; the segments are sealed so that no
// other process can write them; a dropped segment is no longer found but stays usable while
// held; lookups and allocations run from many threads at once.

#include "IsolationSupport.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/SharedMemory.h>
#include <Ostrel/SDK/Image.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef OSTREL_TEST_SIMCAM_FILE
#error "OSTREL_TEST_SIMCAM_FILE must name the simcam plug-in"
#endif

#ifndef F_SEAL_FUTURE_WRITE
// The value is the Linux kernel's own, for C library headers too old to name this seal.
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace {

using namespace Ostrel;
using Host::Shm::allocateShared;
using Host::Shm::findShared;
using Host::Shm::SharedSegment;

// Before any ImageData of this process is made, as a host program does it.
const bool s_shared = Host::Shm::shareImageMemory();

// Sizes below are multiples of this, so the expected rounding to whole pages holds on systems with
// other page sizes too.
const std::uint64_t s_page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

// Asks the kernel through the descriptor, so a segment's own size() is checked against an
// independent source. If fstat fails the test is marked failed and the zeroed struct gives 0.
std::uint64_t fileSizeOf(int fd) {
    struct stat info {};
    EXPECT_EQ(fstat(fd, &info), 0) << std::strerror(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

/// Makes the process's pool drop its free buffers of other sizes: each waits for a number of
/// allocations (SegmentPool::Limits::reuseWindow) before it goes.
void churnThePool() {
    // Each buffer is a temporary that goes back at the end of its statement, so the rounds can
    // reuse one segment while still counting as allocations.
    for (int i = 0; i < 200; ++i) {
        EXPECT_NE(allocateShared(7 * s_page), nullptr);
    }
}

TEST(SharedMemory, ImageArraysOfThisProcessLieInTheirSegment) {
    ASSERT_TRUE(s_shared);
    EXPECT_TRUE(Host::Shm::shareImageMemory()) << "a second call still says it is installed";
    // With 4096-byte pages this asks for 12283 bytes, which round up to 12288, so the segment's
    // last five bytes lie behind the array.
    SDK::ImageData part(3 * s_page - 5);
    const std::uint8_t* data = part.data();
    const auto whole = findShared(data, part.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->offset, 0u);
    EXPECT_EQ(whole->segment->size(), 3 * s_page); // whole pages
    EXPECT_EQ(fileSizeOf(whole->segment->fd()), whole->segment->size());
    EXPECT_FALSE(whole->segment->retired());

    const auto inside = findShared(data + 100, 50);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->segment, whole->segment);
    EXPECT_EQ(inside->offset, 100u);
    // This byte is past part.size() but inside the rounded segment: a lookup goes by the segment's
    // bounds, not by the length of the array in it.
    const auto lastByte = findShared(data + 3 * s_page - 1, 1);
    ASSERT_TRUE(lastByte);
    EXPECT_EQ(lastByte->offset, 3 * s_page - 1);

    // Copying parts of an image are arrays of the pool too.
    SDK::Image image;
    image.addImagePart(data, 64,
                       SDK::ImageDetail(SDK::CameraInformation("cam-0", "left"),
                                        SDK::ImageInformation(1, 8, 8, "Mono8"),
                                        SDK::PTPInformation("Slave", "1709647629041998000")));
    const auto copied = findShared(image.buffer(0), 64);
    ASSERT_TRUE(copied);
    // The source bytes are shared memory themselves, so being found proves little; a different
    // segment id shows that the part was really copied.
    EXPECT_NE(copied->segment->id(), whole->segment->id());
}

TEST(SharedMemory, RangesOutsideASegmentAreNotFound) {
    const auto first = allocateShared(s_page);
    const auto second = allocateShared(s_page); // often mapped right beside the first
    ASSERT_TRUE(first && second);
    std::vector<std::uint8_t> heap(64);
    // The buffer starts at offset 0 of its segment, so adding the segment's size, not the
    // buffer's, gives the first address behind it.
    const std::uint8_t* end = first->data() + first->range().segment->size();
    const struct {
        const char* what;
        const void* data;
        std::uint64_t size;
    } cases[] = {
        {"heap memory", heap.data(), heap.size()},
        {"the stack", &heap, sizeof heap},
        {"null", nullptr, 1},
        {"across the segment's end", end - 1, 2},
        {"from the segment's end on", end, 1},
        {"larger than the segment", first->data(), first->range().segment->size() + 1},
        {"a size that wraps the address space", first->data() + 1, ~std::uint64_t{0}},
    };
    // In the last row, data + 1 plus the largest 64-bit size wraps round to data itself, so a
    // check that only compared the range's end with the segment's end would accept it.
    for (const auto& outside : cases) {
        const auto found = findShared(outside.data, outside.size);
        EXPECT_TRUE(!found || found->segment != first->range().segment) << outside.what;
        // The address right behind the first segment may belong to the second, so that row may
        // find something, just not the first segment. The other rows must find nothing, including
        // the range that straddles two neighbours.
        if (outside.data != end) {
            EXPECT_FALSE(found) << outside.what;
        }
    }
}

TEST(SharedMemory, AllocateSharedLendsWritableBuffersUntilTheLastReferenceGoes) {
    // A size of zero gives a null pointer, not an empty buffer, so callers have to check before
    // using the result.
    EXPECT_EQ(allocateShared(0), nullptr);
    auto buffer = allocateShared(s_page + 1);
    ASSERT_NE(buffer, nullptr);
    // The buffer reports the bytes asked for and its segment the rounded size: with 4096-byte
    // pages, 4097 against 8192.
    EXPECT_EQ(buffer->size(), s_page + 1);
    EXPECT_EQ(buffer->range().offset, 0u);
    EXPECT_EQ(buffer->range().segment->size(), 2 * s_page);
    std::memset(buffer->data(), 0x5a, buffer->size());
    const auto found = findShared(buffer->data(), buffer->size());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->segment, buffer->range().segment);

    // Kept only to compare addresses; it is not read through once the references are gone.
    std::uint8_t* const data = buffer->data();
    auto copy = buffer;
    buffer.reset();
    EXPECT_NE(allocateShared(s_page + 1)->data(), data) << "lent again while still referenced";
    copy.reset();
    // Two buffers of this size are free by now, this one and the temporary from the check above.
    // The pool lends the most recently freed first, so the copy has to be reset after that check.
    EXPECT_EQ(allocateShared(s_page + 1)->data(), data) << "given back with its last reference";
}

TEST(SharedMemory, ADroppedSegmentIsRetiredAndNotFoundButItsDescriptorStaysValid) {
    std::shared_ptr<const SharedSegment> segment;
    const std::uint8_t* data = nullptr;
    {
        // Five pages, unlike the seven that churnThePool asks for, so the churning cannot take
        // this buffer again and keep it young.
        const auto buffer = allocateShared(5 * s_page);
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer->data(), "kept", 4);
        // Holds the segment but not the buffer: the memory returns to the pool at the closing
        // brace, while the descriptor stays open through this reference.
        segment = buffer->range().segment;
        data = buffer->data();
    }
    EXPECT_FALSE(segment->retired()) << "a free buffer is kept for reuse a while";
    churnThePool();
    EXPECT_TRUE(segment->retired());
    EXPECT_FALSE(findShared(data, 1));

    ASSERT_GE(fcntl(segment->fd(), F_GET_SEALS), 0) << std::strerror(errno);
    EXPECT_EQ(fileSizeOf(segment->fd()), 5 * s_page);
    // Maps the memory afresh through the descriptor, because the pool's own address is no longer
    // usable. The bytes survive as a memfd keeps its contents while a descriptor is open.
    void* view = mmap(nullptr, segment->size(), PROT_READ, MAP_SHARED, segment->fd(), 0);
    ASSERT_NE(view, MAP_FAILED) << std::strerror(errno);
    EXPECT_EQ(std::memcmp(view, "kept", 4), 0);
    munmap(view, segment->size());
}

/// The segments handed to other processes, by where they come from.
struct Source {
    const char* what;
    /// A range of shared memory from the source, and what keeps it alive.
    std::pair<Host::Shm::SharedRange, std::shared_ptr<void>> (*take)();
};

// One table, so that memory made in this process and memory made by a helper have to pass the same
// seal checks.
const Source s_sources[] = {
    {"the process's pool",
     [] {
         const auto buffer = allocateShared(100);
         return std::make_pair(buffer->range(), std::shared_ptr<void>(buffer));
     }},
    {"an isolated plug-in",
     [] {
         // Members are destroyed in reverse order: the image goes first, then its camera, then the
         // plug-in both came from.
         struct Held {
             std::shared_ptr<Host::IsolatedPlugin> plugin =
                 Host::IsolatedPlugin::open(OSTREL_TEST_SIMCAM_FILE);
             std::shared_ptr<SDK::Camera> camera = plugin->createCamera("sim-0");
             std::unique_ptr<SDK::Image> image;
         };
         auto held = std::make_shared<Held>();
         held->camera->connect();
         held->image = held->camera->safeAcquireImage();
         const auto found = findShared(held->image->buffer(0), held->image->bufferSize(0));
         EXPECT_TRUE(found);
         // A failed lookup gives an empty range, whose null segment stops the test before it uses
         // a descriptor.
         return std::make_pair(found.value_or(Host::Shm::SharedRange{}),
                               std::shared_ptr<void>(held));
     }},
};

TEST(SharedMemory, SegmentsAreSealedSoThatNoOtherProcessCanWriteThem) {
    for (const Source& source : s_sources) {
        SCOPED_TRACE(source.what);
        // The keeper is not used again, but it holds the buffer or the whole plug-in until this
        // round ends.
        const auto [range, keeper] = source.take();
        ASSERT_NE(range.segment, nullptr);
        const int fd = range.segment->fd();
        const int seals = fcntl(fd, F_GET_SEALS);
        for (const int seal : {F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_FUTURE_WRITE, F_SEAL_SEAL}) {
            EXPECT_NE(seals & seal, 0) << "seal " << seal << " missing from " << seals;
        }
        // The future-write seal refuses new writable shared mappings but leaves earlier ones
        // working, which is how the maker can still fill its segments. EPERM points to the seal; a
        // descriptor merely opened read-only would give EACCES.
        EXPECT_EQ(mmap(nullptr, s_page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
        EXPECT_EQ(errno, EPERM);
        void* view = mmap(nullptr, s_page, PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(view, MAP_FAILED) << std::strerror(errno);
        munmap(view, s_page);
    }
}

TEST(SharedMemory, AnIsolatedPluginsPartsAreFoundInItsReadOnlyMappings) {
    const auto plugin = Host::IsolatedPlugin::open(OSTREL_TEST_SIMCAM_FILE);
    const auto camera = plugin->createCamera("sim-0");
    camera->connect();
    const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
    ASSERT_GT(image->count(), 0);
    for (std::int32_t part = 0; part < image->count(); ++part) {
        SCOPED_TRACE("part " + std::to_string(part));
        const std::uint8_t* data = image->buffer(part);
        const auto found = findShared(data, image->bufferSize(part));
        ASSERT_TRUE(found);
        // Several parts may share a segment or start inside one, so only the bounds are checked,
        // not an offset of 0.
        EXPECT_LE(found->offset + image->bufferSize(part), found->segment->size());
        EXPECT_EQ(fileSizeOf(found->segment->fd()), found->segment->size());
        // Read-only here: "r--s", the mapping's permissions after its address range.
        EXPECT_NE(IsolationSupport::mappingOf(data).find(" r--s "), std::string::npos)
            << IsolationSupport::mappingOf(data);
    }
}

TEST(SharedMemory, SegmentsOfAnEndedHelperAreRetiredAndNotFound) {
    std::shared_ptr<const SharedSegment> segment;
    const std::uint8_t* data = nullptr;
    {
        const auto plugin = Host::IsolatedPlugin::open(OSTREL_TEST_SIMCAM_FILE);
        const auto camera = plugin->createCamera("sim-0");
        camera->connect();
        const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
        data = image->buffer(0);
        const auto found = findShared(data, image->bufferSize(0));
        ASSERT_TRUE(found);
        segment = found->segment;
    }
    // No churning is needed here: letting go of image, camera and plug-in at the brace retires the
    // segment, though this reference still holds it.
    EXPECT_TRUE(segment->retired());
    EXPECT_FALSE(findShared(data, 1));
    EXPECT_GE(fcntl(segment->fd(), F_GET_SEALS), 0) << "the descriptor stays while held";
}

TEST(SharedMemory, LookupsAndAllocationsRunFromManyThreadsAtOnce) {
    constexpr int s_threads = 6;
    constexpr int s_rounds = 300;
    std::atomic<int> wrong{0};
    // Sized before the threads start, so each writes its own slot without a lock and no slot
    // moves; the slots are read only after the joins.
    std::vector<std::shared_ptr<const SharedSegment>> firsts(s_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < s_threads; ++t) {
        threads.emplace_back([t, &wrong, &first = firsts[static_cast<std::size_t>(t)]] {
            std::vector<std::shared_ptr<Host::Shm::SharedBuffer>> held;
            for (int round = 0; round < s_rounds; ++round) {
                // A hundred sizes, each asked for again only after more allocations than the
                // pool keeps a free buffer for: segments are made and dropped all the while.
                const std::uint64_t size =
                    s_page * static_cast<std::uint64_t>(1 + (round * 7 + t * 13) % 100);
                // Since 7 and 100 share no factor, a thread goes through all hundred sizes before
                // repeating one. Thread 1 in round 2 asks for 1 + (14 + 13) % 100 = 28 pages.
                auto buffer = allocateShared(size);
                if (!buffer) {
                    ++wrong;
                    continue;
                }
                SDK::ImageData part(size / 2 + 1);
                const auto found = findShared(buffer->data() + size - 1, 1);
                const auto ofPart = findShared(part.data(), part.size());
                // Adds 0 or 1 per round. The empty lookup is tested first, so the result is not
                // dereferenced when nothing was found.
                wrong += !found || found->segment != buffer->range().segment ||
                         found->offset != size - 1 || !ofPart;
                // Keeps the segment without its buffer, so the pool remains free to drop it and
                // the final check can see that it did.
                if (!first) {
                    first = buffer->range().segment;
                }
                held.push_back(std::move(buffer));
                // Four buffers stay lent per thread, so lookups run beside live neighbours; the
                // oldest goes back to the pool, perhaps while other threads allocate.
                if (held.size() > 4) {
                    held.erase(held.begin());
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(std::any_of(firsts.begin(), firsts.end(), [](const auto& segment) {
        return segment->retired();
    })) << "no segment was dropped meanwhile";
}

} // namespace
