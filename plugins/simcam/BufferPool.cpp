#include "BufferPool.h"

namespace Ostrel::Simcam {

BufferPool::~BufferPool() {
    for (Buffer* buffer : m_free) {
        delete buffer;
    }
}

std::unique_ptr<SDK::ImageData> BufferPool::take(std::uint64_t size) {
    std::unique_ptr<Buffer> buffer = lend(size);
    buffer->pool = shared_from_this();
    // The ImageData takes the buffer only once made; until then (and if making it fails) the
    // buffer is still ours and goes with the unique_ptr.
    auto part = std::make_unique<SDK::ImageData>(buffer->storage->data(), buffer->storage->size(),
                                                 &giveBack, buffer.get());
    buffer.release(); // owned by the part now, back through giveBack
    return part;
}

std::unique_ptr<BufferPool::Buffer> BufferPool::lend(std::uint64_t size) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (size != m_size || m_generation == 0) {
        for (Buffer* buffer : m_free) {
            delete buffer;
        }
        m_free.clear();
        m_size = size;
        ++m_generation;
        m_buffers = 0;
    }
    if (!m_free.empty()) {
        std::unique_ptr<Buffer> buffer(m_free.back());
        m_free.pop_back();
        return buffer;
    }
    // Warming up: one more buffer, and room for it in the free list, so that giving it back
    // never allocates.
    m_free.reserve(m_buffers + 1);
    auto buffer = std::make_unique<Buffer>();
    buffer->storage = std::make_unique<SDK::ImageData>(size);
    buffer->generation = m_generation;
    ++m_buffers;
    return buffer;
}

// Runs exactly once per part taken, on the thread that destroys the image holding it (a host
// thread, or ZeroMQ's I/O thread in `ostrel stream`).
void BufferPool::giveBack(void* context, std::uint8_t*, std::uint64_t) noexcept {
    std::unique_ptr<Buffer> buffer(static_cast<Buffer*>(context));
    // The pool lives at least until this function ends, even if this was its last buffer out.
    const std::shared_ptr<BufferPool> pool = std::move(buffer->pool);
    const std::lock_guard<std::mutex> lock(pool->m_mutex);
    if (buffer->generation == pool->m_generation) {
        pool->m_free.push_back(buffer.release()); // room was reserved when it was made
    }
    // Otherwise it is of an earlier size: freed here, with the unique_ptr.
}

} // namespace Ostrel::Simcam
