#ifndef OSTREL_TOOL_VIEW_VIEWSINK_H
#define OSTREL_TOOL_VIEW_VIEWSINK_H

// The image sink of `ostrel view PLUGIN CAMERA`: each image of the camera session's run becomes
// the newest frame of a LatestFrame (replacing the one before), and each failed acquisition its
// failure, until the next frame comes.

#include "LatestFrame.h"

#include <Ostrel/Host/ImageSink.h>
#include <Ostrel/SDK/Image.h>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace Ostrel::Tool::View {

/// The frame of a camera's image: the parts point into the image, which the frame keeps.
std::shared_ptr<Frame> frameOf(std::unique_ptr<SDK::Image> image);

/// Publishes into \p frames, which must outlive the sink, and reports each failure that is news
/// to \p report (which must not throw). Thread rule: one thread (the run's) calls consume() and
/// failed(); the pages read \p frames from their own threads.
class ViewSink : public Host::ImageSink {
public:
    ViewSink(LatestFrame& frames, std::function<void(const std::string&)> report)
        : m_frames(frames), m_report(std::move(report)) {}

    /// Publishes \p image as the newest frame. An image that cannot become a frame (its
    /// metadata does not render) is a failure like a failed acquisition, and refused.
    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override;

    /// Publishes a failure (LatestFrame::publishFailure), and reports \p message unless it is
    /// the failure published last without a frame since: a lasting failure is reported once.
    void failed(const std::string& message);

private:
    LatestFrame& m_frames;
    std::function<void(const std::string&)> m_report;
    std::string m_reported; // the failure last published, "" after a frame
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_VIEWSINK_H
