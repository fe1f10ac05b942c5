/*
 * Turns an SDK image into a FrameRecord whose parts point at the image's own buffers. Both
 * overloads end in the one that takes a reference, which fills in the fields and stores the owner
 * in the frame. The overload that takes the image over first puts it and its keeper into a shared
 * Held, and that becomes the owner.
 */
#include <Ostrel/Host/ImageFiles.h>
#include <Ostrel/Recording/Recorder.h>
#include <stdexcept>

namespace Ostrel::Recording {
namespace {

/// The image and what keeps its code loaded; the image goes first (members are destroyed in
/// reverse order), while its release function is still there.
struct Held {
    std::shared_ptr<const void> keeper;
    std::unique_ptr<SDK::Image> image;
};

PartRecord partOf(const SDK::Image& image, std::int32_t index) {
    PartRecord part;
    part.data = image.buffer(index);
    part.size = image.bufferSize(index);
    part.id = image.id(index);
    part.timestamp = image.timestamp(index);
    // Built from the id and timestamp stored just above, so both must be read first.
    part.label = Host::partLabel(part.id, image.cameraUniqueId(index), part.timestamp);
    part.sequence = image.sequence(index);
    part.width = image.width(index);
    part.height = image.height(index);
    part.format = image.pixelFormat(index);
    part.ptpTimestamp = image.ptpTimestamp(index);
    part.ptpStatus = image.ptpStatus(index);
    return part;
}

} // namespace

FrameRecord frameOf(SDK::Image& image, std::shared_ptr<const void> owner) {
    const std::int32_t parts = image.count();
    if (parts < 1) {
        throw std::invalid_argument("frameOf: the image has no parts");
    }
    FrameRecord frame;
    frame.metadata = image.zmqPayload()->metadataJson;
    frame.timestamp = static_cast<const SDK::Image&>(image).timestamp();
    frame.parts.reserve(static_cast<std::size_t>(parts));
    for (std::int32_t index = 0; index < parts; ++index) {
        frame.parts.push_back(partOf(image, index));
    }
    // The check at the top guarantees a first part, so front() is valid.
    frame.number = frame.parts.front().sequence;
    frame.owner = std::move(owner);
    return frame;
}

FrameRecord frameOf(std::unique_ptr<SDK::Image> image, std::shared_ptr<const void> keeper) {
    if (!image) {
        throw std::invalid_argument("frameOf: no image");
    }
    // Bound before the pointer moves into Held; the move leaves the image at its address, so the
    // reference stays good.
    SDK::Image& view = *image;
    auto held = std::make_shared<Held>(Held{std::move(keeper), std::move(image)});
    return frameOf(view, std::move(held));
}

} // namespace Ostrel::Recording
