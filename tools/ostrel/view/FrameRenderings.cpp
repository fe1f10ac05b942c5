#include "FrameRenderings.h"

#include <stdexcept>
#include <thread>

namespace Ostrel::Tool::View {

FrameRenderings::Rendering& FrameRenderings::renderingOf(const std::shared_ptr<const Frame>& frame,
                                                         std::size_t index) {
    // A page may still ask about an older frame than the one kept: it then gets renderings of
    // the kept one's age or newer, never an older frame kept in place of a newer.
    if (m_frame != frame && (!m_frame || frame->number > m_frame->number)) {
        m_frame = frame;
        m_renderings.assign(frame->parts.size(), Rendering{});
    }
    Rendering& rendering = m_renderings.at(index);
    if (!rendering.statsDone) {
        rendering.stats = partStats(m_frame->parts.at(index));
        rendering.statsDone = true;
    }
    return rendering;
}

PartStats FrameRenderings::stats(const std::shared_ptr<const Frame>& frame, std::size_t index) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return renderingOf(frame, index).stats;
}

Picture FrameRenderings::picture(std::size_t index, std::uint64_t after, Clock::duration wait) {
    std::shared_ptr<const Frame> frame = m_frames.waitNewer(after, wait);
    if (!frame) {
        frame = m_frames.latest();
    }
    if (!frame) {
        throw std::runtime_error("no image has arrived yet");
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_lastEncoded.size() <= index) {
        m_lastEncoded.resize(index + 1);
    }
    const Clock::time_point due =
        m_lastEncoded[index] + std::chrono::microseconds(1000000 / s_maxPicturesPerSecond);
    const bool encoded =
        m_frame == frame && index < m_renderings.size() && m_renderings[index].jpeg;
    if (!encoded && Clock::now() < due) {
        // Too soon for another picture of this part: wait for its turn, then take the newest.
        lock.unlock();
        std::this_thread::sleep_until(due);
        frame = m_frames.latest();
        lock.lock();
    }
    Rendering& rendering = renderingOf(frame, index);
    if (!rendering.jpeg) {
        rendering.jpeg = std::make_shared<const std::string>(
            m_encoder.encode(m_frame->parts.at(index), rendering.stats));
        m_lastEncoded[index] = Clock::now();
    }
    m_frames.markShown(m_frame->number);
    return Picture{rendering.jpeg, m_frame->number, m_frame->sequence};
}

} // namespace Ostrel::Tool::View
