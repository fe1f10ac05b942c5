#ifndef OSTREL_SIMCAM_BUFFERPOOL_H
#define OSTREL_SIMCAM_BUFFERPOOL_H

// Reused pixel buffers for the simulated camera's parts, handed over to the images without a
// copy, the way a real camera's stream hands over the buffers of its pool. Each buffer is the
// byte array of an ImageData of its own (ImageData(size)), so it comes from wherever the host
// program directs those allocations: the heap in process, memory shared with the host in the
// plug-in helper program, where the parts then cross to the host without a copy.

#include <Ostrel/SDK/Image.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Ostrel::Simcam {

/// Buffers of one size, lent as image parts (ImageData with a release function) and given back
/// when the images holding them are destroyed, on whatever thread that happens. Once warm (as
/// many buffers as images held at once), taking a part allocates no image memory.
///
/// Made with std::make_shared only: every lent buffer keeps the pool alive, so images may
/// outlive the camera (not the plug-in library, whose code gives the buffers back).
///
/// Thread-safe: take() runs on the acquiring thread while parts come back on others.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    BufferPool() = default;
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    /// A part of \p size bytes whose content is whatever an earlier image left: the caller
    /// writes every byte. Asking for another size than last time lets the buffers of the old
    /// size go (the free ones now, the lent ones when they come back).
    /// \throws std::bad_alloc; nothing is lent then.
    std::unique_ptr<SDK::ImageData> take(std::uint64_t size);

private:
    struct Buffer {
        std::unique_ptr<SDK::ImageData> storage; // owns the bytes lent
        std::uint64_t generation = 0;            // the pool's generation it was made in
        std::shared_ptr<BufferPool> pool;        // set while lent
    };

    std::unique_ptr<Buffer> lend(std::uint64_t size);
    static void giveBack(void* context, std::uint8_t* data, std::uint64_t size) noexcept;

    std::mutex m_mutex;
    std::uint64_t m_size = 0;
    std::uint64_t m_generation = 0; // counts the sizes asked for; older buffers are not kept
    std::size_t m_buffers = 0;      // buffers of this generation, free or lent
    std::vector<Buffer*> m_free;    // owned; room reserved for all m_buffers
};

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_BUFFERPOOL_H
