// The GenICam plug-in's stream buffers are arrays of the program's ImageDataAllocator: with a
// recording allocator installed before the plug-in is loaded in process, every image part lies
// in an array it gave and holds the device's bytes, an array lives while an image holds it, and
// every array comes back exactly once when the stream and the images are done with it.
//
// An allocator is installed once per process, so these tests have a program of their own: the
// ones of genicam_device_test run without one.

#include "GenicamDevice.h"

#include <Ostrel/SDK/ImageDataAllocator.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace {

using namespace genicamtest;

/// An ImageDataAllocator over the heap that records the arrays it gave and counts those given
/// back, and any give-back of an array it does not hold (a double or a foreign free), which it
/// leaves alone.
class RecordingAllocator {
public:
    struct Counts {
        std::uint64_t given = 0;
        std::uint64_t returned = 0;
        std::uint64_t unknown = 0; ///< give-backs of arrays it did not hold
        std::size_t live = 0;
    };

    /// The process's one recorder, installed on the first call; null when another allocator
    /// was installed first.
    static RecordingAllocator* installed() {
        static RecordingAllocator recorder;
        static const bool ok = SDK::setImageDataAllocator({&allocate, &deallocate, &recorder});
        return ok ? &recorder : nullptr;
    }

    /// The size of the live array that holds [data, data + size) whole, if any.
    std::optional<std::uint64_t> arrayHolding(const std::uint8_t* data, std::uint64_t size) const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        auto next = m_live.upper_bound(data);
        if (next == m_live.begin()) {
            return std::nullopt;
        }
        const auto& [start, length] = *std::prev(next);
        if (data + size > start + length) {
            return std::nullopt;
        }
        return length;
    }

    Counts counts() const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        Counts counts = m_counts;
        counts.live = m_live.size();
        return counts;
    }

private:
    static std::uint8_t* allocate(void* context, std::uint64_t size) noexcept {
        auto* self = static_cast<RecordingAllocator*>(context);
        auto* data = new (std::nothrow) std::uint8_t[size];
        if (data != nullptr) {
            const std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_live.emplace(data, size);
            ++self->m_counts.given;
        }
        return data;
    }

    static void deallocate(void* context, std::uint8_t* data, std::uint64_t size) noexcept {
        auto* self = static_cast<RecordingAllocator*>(context);
        {
            const std::lock_guard<std::mutex> lock(self->m_mutex);
            auto found = self->m_live.find(data);
            if (found == self->m_live.end() || found->second != size) {
                ++self->m_counts.unknown;
                return;
            }
            self->m_live.erase(found);
            ++self->m_counts.returned;
        }
        delete[] data;
    }

    mutable std::mutex m_mutex;
    std::map<const std::uint8_t*, std::uint64_t> m_live;
    Counts m_counts;
};

class GenicamAllocator : public GenicamDevice {
protected:
    void SetUp() override {
        m_allocator = RecordingAllocator::installed();
        ASSERT_NE(m_allocator, nullptr) << "another ImageDataAllocator was installed first";
        m_start = m_allocator->counts();
        ASSERT_EQ(m_start.live, 0u) << "a test before this one left arrays out";
        GenicamDevice::SetUp(); // loads the plug-in after the allocator is in place
    }

    /// Arrays given and returned since the test started.
    std::uint64_t given() const { return m_allocator->counts().given - m_start.given; }
    std::uint64_t returned() const { return m_allocator->counts().returned - m_start.returned; }

    /// Checks that the image's part lies in an array of \p arraySize bytes of the allocator and
    /// holds the device's ramp.
    void expectInAnArray(const SDK::Image& image, std::uint64_t arraySize) const {
        ASSERT_EQ(image.count(), 1);
        const std::optional<std::uint64_t> array =
            m_allocator->arrayHolding(image.buffer(0), image.bufferSize(0));
        ASSERT_TRUE(array.has_value()) << "the part is in no array of the allocator";
        EXPECT_EQ(*array, arraySize);
        EXPECT_EQ(rampErrors(image), 0u);
    }

    /// Nothing left out, nothing given back twice or from elsewhere.
    void expectAllBack() const {
        const RecordingAllocator::Counts now = m_allocator->counts();
        EXPECT_EQ(now.live, 0u);
        EXPECT_EQ(returned(), given());
        EXPECT_EQ(now.unknown, m_start.unknown);
    }

    RecordingAllocator* m_allocator = nullptr;
    RecordingAllocator::Counts m_start;
};

// One array per stream buffer, made when the stream starts and reused frame after frame.
TEST_F(GenicamAllocator, StreamBuffersAreArraysOfTheAllocatorFilledByTheDevice) {
    auto camera = connected();
    expectAllOk(*camera,
                {setting("Width", "64"), setting("Height", "24"),
                 setting("AcquisitionFrameRate", "200"), setting("StreamBufferCount", "4")});
    std::vector<std::unique_ptr<SDK::Image>> held;
    for (int index = 0; index < 12; ++index) {
        held.push_back(camera->safeAcquireImage());
        expectInAnArray(*held.back(), 64u * 24u);
        if (held.size() == 2) {
            held.clear();
        }
    }
    EXPECT_EQ(given(), 4u);
    EXPECT_EQ(returned(), 0u);
    held.clear();
    camera->disconnect();
    camera.reset();
    expectAllBack();
}

TEST_F(GenicamAllocator, AnArrayLivesWhileAnImageHoldsItPastTheCamera) {
    std::unique_ptr<SDK::Image> kept;
    {
        const auto camera = connected();
        expectAllOk(*camera, {setting("Width", "16"), setting("Height", "4"),
                              setting("StreamBufferCount", "3")});
        kept = camera->safeAcquireImage();
        camera->disconnect();
    }
    EXPECT_EQ(m_allocator->counts().live, 1u); // the other buffers went with the stream
    expectInAnArray(*kept, 16u * 4u);
    kept.reset();
    expectAllBack();
}

// A new frame size starts a new stream: the old arrays go back as soon as no image holds them,
// and the new buffers are arrays of the new size.
TEST_F(GenicamAllocator, ANewFrameSizeGivesBackTheOldArraysAndTakesNewOnes) {
    auto camera = connected();
    expectAllOk(*camera,
                {setting("Width", "32"), setting("Height", "8"),
                 setting("AcquisitionFrameRate", "500"), setting("StreamBufferCount", "3")});
    std::unique_ptr<SDK::Image> old = camera->safeAcquireImage();
    expectInAnArray(*old, 32u * 8u);
    expectAllOk(*camera, {setting("Width", "64")});
    EXPECT_EQ(m_allocator->counts().live, 1u); // the one the image holds
    old.reset();
    EXPECT_EQ(m_allocator->counts().live, 0u);
    for (int index = 0; index < 3; ++index) {
        expectInAnArray(*camera->safeAcquireImage(), 64u * 8u);
    }
    EXPECT_EQ(given(), 6u);
    camera->disconnect();
    camera.reset();
    expectAllBack();
}

} // namespace
