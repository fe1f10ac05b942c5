#ifndef OSTREL_SDK_TESTS_SUPPORT_BUFFERPOOL_H
#define OSTREL_SDK_TESTS_SUPPORT_BUFFERPOOL_H

// A plug-in's pool of reusable buffers, handed over to ImageData as a camera driver's buffers
// are: thread-safe, and checking every release it gets (the buffer it lent, with its address and
// size, not given back twice). Releases are counted per pool and per thread, so a test can tell
// which thread gave a buffer back.

#include <Ostrel/SDK/Image.h>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace test_pool {

class BufferPool {
public:
    /// Called by every release before the buffer is back in the pool, on the releasing thread.
    using ReleaseHook = std::function<void(const std::uint8_t* data)>;

    /// Buffers of \p bytes bytes each.
    explicit BufferPool(std::uint64_t bytes, ReleaseHook hook = {})
        : m_bytes(bytes), m_hook(std::move(hook)) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    /// Lends a free buffer (a new one only when none is free), filled with \p fill, as a part.
    std::unique_ptr<Ostrel::SDK::ImageData> take(std::uint8_t fill) {
        Buffer* buffer = lend();
        std::memset(buffer->bytes.data(), fill, buffer->bytes.size());
        return std::make_unique<Ostrel::SDK::ImageData>(buffer->bytes.data(), buffer->bytes.size(),
                                                        &BufferPool::giveBack, buffer);
    }

    std::size_t lent() const { return counted(m_lent); }
    std::size_t allocated() const { return counted(m_allocated); }
    std::size_t releases() const { return counted(m_releases); }
    /// Releases with another address or size than lent, or of a buffer not lent.
    std::size_t errors() const { return counted(m_errors); }

    /// Releases (of any pool) that ran on the calling thread.
    static std::size_t releasesOnThisThread() { return t_releases; }

private:
    struct Buffer {
        BufferPool* pool;
        std::vector<std::uint8_t> bytes;
        bool lent = false;
    };

    std::size_t counted(const std::size_t& counter) const {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return counter;
    }

    Buffer* lend() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.empty()) {
            m_buffers.push_back(Buffer{this, std::vector<std::uint8_t>(m_bytes)});
            m_free.reserve(m_buffers.size()); // so that giving back never allocates
            m_free.push_back(&m_buffers.back());
            ++m_allocated;
        }
        Buffer* buffer = m_free.back();
        m_free.pop_back();
        buffer->lent = true;
        ++m_lent;
        return buffer;
    }

    static void giveBack(void* context, std::uint8_t* data, std::uint64_t size) noexcept {
        auto* buffer = static_cast<Buffer*>(context);
        BufferPool& pool = *buffer->pool;
        ++t_releases;
        if (pool.m_hook) {
            pool.m_hook(data);
        }
        const std::lock_guard<std::mutex> lock(pool.m_mutex);
        ++pool.m_releases;
        if (!buffer->lent || data != buffer->bytes.data() || size != buffer->bytes.size()) {
            ++pool.m_errors;
            return;
        }
        buffer->lent = false;
        --pool.m_lent;
        pool.m_free.push_back(buffer);
    }

    const std::uint64_t m_bytes;
    const ReleaseHook m_hook;
    mutable std::mutex m_mutex;
    std::deque<Buffer> m_buffers; // stable addresses: each Buffer is the context of its release
    std::vector<Buffer*> m_free;
    std::size_t m_allocated = 0;
    std::size_t m_lent = 0;
    std::size_t m_releases = 0;
    std::size_t m_errors = 0;
    static inline thread_local std::size_t t_releases = 0;
};

} // namespace test_pool

#endif // OSTREL_SDK_TESTS_SUPPORT_BUFFERPOOL_H
