/*
 * Turns each acquired image into a frame that shares the image's lifetime, and filters repeated
 * failure messages between frames.
 */
#include "ViewSink.h"

#include <Ostrel/Host/ImageFiles.h>
#include <utility>

namespace Ostrel::Tool::View {

std::shared_ptr<Frame> frameOf(std::unique_ptr<SDK::Image> acquired) {
    std::shared_ptr<SDK::Image> image(std::move(acquired));
    auto frame = std::make_shared<Frame>();
    frame->sequence = image->sequence(0);
    frame->metadataJson = image->zmqPayload()->metadataJson;
    for (std::int32_t i = 0; i < image->count(); ++i) {
        frame->parts.push_back(FramePart{
            image->buffer(i), image->bufferSize(i), image->width(i), image->height(i),
            image->pixelFormat(i),
            Host::partLabel(image->id(i), image->cameraUniqueId(i), image->timestamp(i))});
    }
    // Moved last, because the loop above still reads through image; the parts' buffer pointers
    // stay valid only while owner holds it.
    frame->owner = std::move(image);
    return frame;
}

Host::SinkResult ViewSink::consume(std::unique_ptr<SDK::Image> image) {
    m_frames.publish(frameOf(std::move(image)));
    m_reported.clear();
    return Host::SinkResult::took();
}

bool ViewSink::failed(const std::string& message) {
    m_frames.publishFailure(message);
    // Publishing comes first, so a repeat is still published: "timeout" twice, a frame, then
    // "timeout" returns true, false, true.
    if (m_reported == message) {
        return false;
    }
    m_reported = message;
    return true;
}

} // namespace Ostrel::Tool::View
