#ifndef OSTREL_GENICAM_STREAMPOOL_H
#define OSTREL_GENICAM_STREAMPOOL_H

// The buffers of one Aravis stream, lent to images as parts without a copy and given back to the
// stream when the last part of a buffer is released, on whatever thread that happens. Their bytes
// are arrays of SDK::ImageData, so they come from the program's ImageDataAllocator when it has
// one (shared memory in the plug-in helper, or in a host that forwards images over it): a frame
// then goes from the device to every consumer without a copy.

#include <Ostrel/SDK/Image.h>
#include <arv.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Ostrel::Genicam {

/// Made with create() only: every lent buffer keeps the pool alive, so images may outlive the
/// stream, the camera and its disconnect (not the plug-in library, whose code gives them back).
///
/// While the stream is open a returned buffer goes back into it (arv_stream_push_buffer, which
/// Aravis allows from any thread); after close() it is freed instead. Buffers still queued in
/// the stream are the stream's and go with it. A buffer's bytes are freed with the buffer, so
/// they live while the stream may fill them and while any part lent from them exists.
///
/// Thread-safe: pop() runs on the acquiring thread, and close() there too or, once nothing pops
/// any more, on the thread that finishes the teardown of a lost device; parts come back on any.
class StreamPool : public std::enable_shared_from_this<StreamPool> {
public:
    /// Takes a reference to \p stream and queues \p count buffers of \p size bytes in it, each
    /// over the array of an SDK::ImageData of that size.
    /// \throws std::bad_alloc when an array cannot be allocated.
    static std::shared_ptr<StreamPool> create(ArvStream* stream, std::size_t count,
                                              std::size_t size);
    ~StreamPool();
    StreamPool(const StreamPool&) = delete;
    StreamPool& operator=(const StreamPool&) = delete;

    /// The next filled buffer, or null when none came within \p timeoutUs microseconds. The
    /// caller hands it back with requeue() or lend().
    ArvBuffer* pop(std::uint64_t timeoutUs);
    /// Puts a popped buffer straight back into the stream (a frame that is not used).
    void requeue(ArvBuffer* buffer);

    /// One part of a popped buffer: where its bytes are.
    struct Part {
        const void* data;
        std::size_t size;
    };
    /// Image parts over \p parts of \p buffer, without a copy; the buffer goes back to the
    /// stream when the last of them is destroyed. On failure (std::bad_alloc, or
    /// std::invalid_argument for a null part with bytes) the buffer is back already.
    std::vector<std::unique_ptr<SDK::ImageData>> lend(ArvBuffer* buffer,
                                                      const std::vector<Part>& parts);

    /// Drops the stream (stopping its thread): buffers returned from now on are freed.
    void close();

    /// Bytes of each buffer.
    std::size_t bufferSize() const { return m_size; }
    /// Buffers made for the stream, and of them those lent to images now.
    std::size_t bufferCount() const { return m_count; }
    std::size_t lentCount() const;
    /// Buffers lent since the pool was made (each one a frame).
    std::uint64_t lendCount() const { return m_lends.load(); }

private:
    /// A buffer's user data, made with it and deleted by its destroy notify when it is finalized
    /// (in the stream's teardown, or when it comes back after close()): the bytes it holds go
    /// with the buffer, wherever and whenever that happens.
    struct Slot {
        explicit Slot(std::size_t size) : memory(size) {}
        SDK::ImageData memory; // the buffer's bytes
        ArvBuffer* buffer = nullptr;
        std::atomic<std::size_t> parts{0};
        std::shared_ptr<StreamPool> pool; // set while lent
    };

    StreamPool(ArvStream* stream, std::size_t size);
    static ArvBuffer* newBuffer(std::size_t size);
    static void deleteSlot(void* slot) noexcept;
    void giveBack(ArvBuffer* buffer) noexcept;
    static void releasePart(void* context, std::uint8_t* data, std::uint64_t size) noexcept;
    static void returnSlot(Slot* slot) noexcept;

    mutable std::mutex m_mutex;
    ArvStream* m_stream; // null once closed
    std::size_t m_size;
    std::size_t m_count = 0;
    std::atomic<std::size_t> m_lent{0};
    std::atomic<std::uint64_t> m_lends{0};
};

} // namespace Ostrel::Genicam

#endif // OSTREL_GENICAM_STREAMPOOL_H
