#ifndef OSTREL_TOOL_VIEW_FRAMERENDERINGS_H
#define OSTREL_TOOL_VIEW_FRAMERENDERINGS_H

// The statistics and JPEG pictures of the newest frame, made once and shared by every page.
//
// Pictures are made on demand, when a page asks: frames no page asks for cost nothing, and a
// page that takes pictures slowly gets fewer of them. Only the renderings of one frame are kept,
// and one picture is encoded at a time, so neither memory nor the encoding's share of the
// processor grows with the number of pages.

#include "LatestFrame.h"
#include "PartRendering.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel::Tool::View {

class FrameRenderings {
public:
    explicit FrameRenderings(LatestFrame& frames) : m_frames(frames) {}

    /// The statistics of part \p index of \p frame (index checked by the caller).
    PartStats stats(const std::shared_ptr<const Frame>& frame, std::size_t index);
    /// The JPEG picture of part \p index of \p frame; counts the frame as shown.
    /// \throws std::runtime_error for a part without a picture (see JpegEncoder::encode).
    std::shared_ptr<const std::string> jpeg(const std::shared_ptr<const Frame>& frame,
                                            std::size_t index);

private:
    struct Rendering {
        bool statsDone = false;
        PartStats stats;
        std::shared_ptr<const std::string> jpeg;
    };

    /// The rendering of part \p index, started afresh when \p frame is not the one kept.
    Rendering& renderingOf(const std::shared_ptr<const Frame>& frame, std::size_t index);

    LatestFrame& m_frames;
    std::mutex m_mutex;
    std::shared_ptr<const Frame> m_frame; // the frame whose renderings are kept
    std::vector<Rendering> m_renderings;
    JpegEncoder m_encoder;
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_FRAMERENDERINGS_H
