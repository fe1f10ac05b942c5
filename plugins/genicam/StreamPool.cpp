#include "StreamPool.h"

#include <stdexcept>

namespace Ostrel::Genicam {

std::shared_ptr<StreamPool> StreamPool::create(ArvStream* stream, std::size_t count,
                                               std::size_t size) {
    std::shared_ptr<StreamPool> pool(new StreamPool(stream, size));
    for (; pool->m_count < count; ++pool->m_count) {
        arv_stream_push_buffer(stream, newBuffer(size));
    }
    return pool;
}

ArvBuffer* StreamPool::newBuffer(std::size_t size) {
    auto slot = std::make_unique<Slot>(size);
    slot->buffer = arv_buffer_new_full(size, slot->memory.data(), slot.get(), &deleteSlot);
    return slot.release()->buffer; // the buffer owns its slot now
}

void StreamPool::deleteSlot(void* slot) noexcept {
    delete static_cast<Slot*>(slot);
}

StreamPool::StreamPool(ArvStream* stream, std::size_t size)
    : m_stream(ARV_STREAM(g_object_ref(stream))), m_size(size) {}

StreamPool::~StreamPool() {
    close();
}

ArvBuffer* StreamPool::pop(std::uint64_t timeoutUs) {
    ArvStream* stream = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        stream = m_stream;
    }
    // Not under the lock: parts coming back must not wait for a frame. close() runs on this
    // same thread, or after the last pop, so the stream cannot go away meanwhile.
    return stream != nullptr ? arv_stream_timeout_pop_buffer(stream, timeoutUs) : nullptr;
}

void StreamPool::requeue(ArvBuffer* buffer) {
    giveBack(buffer);
}

std::vector<std::unique_ptr<SDK::ImageData>> StreamPool::lend(ArvBuffer* buffer,
                                                              const std::vector<Part>& parts) {
    auto* slot = static_cast<Slot*>(const_cast<void*>(arv_buffer_get_user_data(buffer)));
    if (parts.empty()) {
        giveBack(buffer);
        return {};
    }
    slot->parts = parts.size();
    slot->pool = shared_from_this();
    m_lent.fetch_add(1);
    m_lends.fetch_add(1);
    std::vector<std::unique_ptr<SDK::ImageData>> data;
    std::size_t made = 0;
    try {
        data.reserve(parts.size());
        for (const Part& part : parts) {
            // The SDK never writes through the pointer; a holder of the part may, as the
            // buffer is lent to it alone until it comes back.
            auto* bytes = static_cast<std::uint8_t*>(const_cast<void*>(part.data));
            data.push_back(std::make_unique<SDK::ImageData>(bytes, part.size, &releasePart, slot));
            ++made;
        }
    } catch (...) {
        // The parts made give theirs back as `data` goes; the others are counted off here.
        for (std::size_t missing = made; missing < parts.size(); ++missing) {
            releasePart(slot, nullptr, 0);
        }
        throw;
    }
    return data;
}

// Runs once per part, on the thread that destroys the image holding it.
void StreamPool::releasePart(void* context, std::uint8_t*, std::uint64_t) noexcept {
    auto* slot = static_cast<Slot*>(context);
    if (slot->parts.fetch_sub(1) == 1) {
        returnSlot(slot);
    }
}

void StreamPool::returnSlot(Slot* slot) noexcept {
    // The pool lives at least until this function ends, even if this was its last buffer out.
    const std::shared_ptr<StreamPool> pool = std::move(slot->pool);
    pool->m_lent.fetch_sub(1);
    pool->giveBack(slot->buffer);
}

void StreamPool::giveBack(ArvBuffer* buffer) noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stream != nullptr) {
        arv_stream_push_buffer(m_stream, buffer);
    } else {
        g_object_unref(buffer);
    }
}

void StreamPool::close() {
    ArvStream* stream = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        stream = m_stream;
        m_stream = nullptr;
    }
    if (stream != nullptr) {
        // Stops the stream's thread and frees the buffers queued in it.
        g_object_unref(stream);
    }
}

std::size_t StreamPool::lentCount() const {
    return m_lent.load();
}

} // namespace Ostrel::Genicam
