#ifndef OSTREL_TOOL_VIEW_LATESTFRAME_H
#define OSTREL_TOOL_VIEW_LATESTFRAME_H

// The newest image of `ostrel view`, handed from the acquiring thread to the HTTP threads.
//
// Only the newest frame is kept: publishing one replaces the one before, which is released at
// once (a camera's buffer goes back to its pool), so memory stays at one frame whatever the
// number of pages. A frame replaced before any page showed it counts as dropped, but only while
// a page is watching (it was sent a picture within the last s_watchWindow): with no page open,
// nothing is missed. When an acquisition fails, the newest frame stays and the failure is kept
// until the next frame comes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ostrel::Tool::View {

/// One part of a frame; the bytes belong to the frame's owner.
struct FramePart {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    int width = 0;
    int height = 0;
    std::string format;
    std::string label; ///< what the part shows ("intensity", "depth"), "" when unknown
};

/// One image as the pages see it.
struct Frame {
    std::uint64_t number = 0;   ///< 1 for the first frame published, then counting up
    std::uint64_t sequence = 0; ///< the camera's frame number of the first part
    std::string metadataJson;   ///< the image's metadata document
    std::vector<FramePart> parts;
    std::shared_ptr<const void> owner; ///< keeps the parts' bytes alive (an image, a message)
};

/// How many frames came, how many a page showed, how many a watching page missed and how many
/// acquisitions failed.
struct FrameCounts {
    std::uint64_t acquired = 0;
    std::uint64_t shown = 0;
    std::uint64_t dropped = 0;
    std::uint64_t failed = 0;
};

constexpr std::chrono::seconds s_watchWindow{1};

class LatestFrame {
public:
    using Clock = std::chrono::steady_clock;

    /// Makes \p frame the newest (its number is set here) and wakes the waiting streams.
    void publish(std::shared_ptr<Frame> frame);
    /// The newest frame, or null before the first.
    std::shared_ptr<const Frame> latest() const;
    /// Waits up to \p timeout for a frame numbered above \p after; null on timeout or stop().
    std::shared_ptr<const Frame> waitNewer(std::uint64_t after, Clock::duration timeout) const;
    /// Records that a page was sent frame \p number (counted once per frame): a page watches.
    void markShown(std::uint64_t number);
    /// Records that an acquisition failed with \p message (counted), until the next frame.
    void publishFailure(std::string message);
    /// The message of the failure since the newest frame, or "" when the last acquisition worked.
    std::string failure() const;
    FrameCounts counts() const;
    /// Wakes every waiting stream for good: the server is going down.
    void stop();
    bool stopped() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::shared_ptr<const Frame> m_latest;
    bool m_latestShown = false;
    Clock::time_point m_lastShown; ///< when a page was last sent a picture
    std::string m_failure;
    bool m_stopped = false;
    FrameCounts m_counts;
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_LATESTFRAME_H
