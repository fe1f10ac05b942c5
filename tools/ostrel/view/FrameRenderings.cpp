#include "FrameRenderings.h"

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

std::shared_ptr<const std::string>
FrameRenderings::jpeg(const std::shared_ptr<const Frame>& frame, std::size_t index) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    Rendering& rendering = renderingOf(frame, index);
    if (!rendering.jpeg) {
        rendering.jpeg = std::make_shared<const std::string>(
            m_encoder.encode(m_frame->parts.at(index), rendering.stats));
    }
    m_frames.markShown(m_frame->number);
    return rendering.jpeg;
}

} // namespace Ostrel::Tool::View
