#ifndef OSTREL_TOOL_VIEW_FRAMERENDERINGS_H
#define OSTREL_TOOL_VIEW_FRAMERENDERINGS_H

// The statistics and JPEG pictures of the newest frame, made once and shared by every page.
//
// Pictures are made on demand, when a page asks: frames no page asks for cost nothing, and a
// page that takes pictures slowly gets fewer of them. Only the renderings of one frame are kept,
// one picture is encoded at a time, and each part gets at most s_maxPicturesPerSecond pictures
// (more than a screen shows), so neither memory nor the processor time the pictures take grows
// with the number of pages or with the camera's frame rate, and acquisition keeps its share.

#include "LatestFrame.h"
#include "PartRendering.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel::Tool::View {

constexpr int s_maxPicturesPerSecond = 30;

/// A JPEG picture and the frame it shows.
struct Picture {
    std::shared_ptr<const std::string> jpeg;
    std::uint64_t number = 0;   ///< Frame::number
    std::uint64_t sequence = 0; ///< Frame::sequence
};

class FrameRenderings {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameRenderings(LatestFrame& frames) : m_frames(frames) {}

    /// The statistics of part \p index of \p frame (index checked by the caller).
    PartStats stats(const std::shared_ptr<const Frame>& frame, std::size_t index);
    /// The picture of part \p index of the newest frame, once one numbered above \p after is
    /// there (waiting up to \p wait for it; after that, the newest there is) and the part's next
    /// picture is due. Counts the frame as shown.
    /// \throws std::out_of_range when the newest frame has no part \p index, std::runtime_error
    ///         for a part without a picture (see JpegEncoder::encode) or no frame at all.
    Picture picture(std::size_t index, std::uint64_t after, Clock::duration wait);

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
    std::vector<Clock::time_point> m_lastEncoded; // per part index
    JpegEncoder m_encoder;
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_FRAMERENDERINGS_H
