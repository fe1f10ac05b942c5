#ifndef OSTREL_TOOL_VIEW_VIEWSINK_H
#define OSTREL_TOOL_VIEW_VIEWSINK_H

// The image sink of `ostrel view PLUGIN CAMERA`: each image of the camera session's run becomes
// the newest frame of a LatestFrame (replacing the one before), and each failed acquisition its
// failure, until the next frame comes.

#include "LatestFrame.h"

#include <Ostrel/Host/ImageSink.h>
#include <Ostrel/SDK/Image.h>
#include <memory>
#include <string>

namespace Ostrel::Tool::View {

/// The frame of a camera's image: the parts point into the image, which the frame keeps.
std::shared_ptr<Frame> frameOf(std::unique_ptr<SDK::Image> image);

/// Publishes into \p frames, which must outlive the sink. Thread rule: one thread (the run's)
/// calls consume() and failed(); the pages read \p frames from their own threads.
class ViewSink : public Host::ImageSink {
public:
    explicit ViewSink(LatestFrame& frames) : m_frames(frames) {}

    /// Publishes \p image as the newest frame; always taken.
    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override;

    /// Publishes a failed acquisition (LatestFrame::publishFailure). Returns whether \p message
    /// is news: not the failure published last without a frame since, so that a lasting failure
    /// is reported once.
    bool failed(const std::string& message);

private:
    LatestFrame& m_frames;
    std::string m_reported; // the failure last published, "" after a frame
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_VIEWSINK_H
