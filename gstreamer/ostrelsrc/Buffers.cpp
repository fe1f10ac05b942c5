/*
 * Turns one part of an image into a GstBuffer that borrows the part's bytes. For a received
 * message, shapeOf comes first: it rejects an index past the last part and gives the shape for the
 * caps. wrapReceivedPart then passes wrapBytes the part's frame and a keeper that lasts until the
 * memory is freed.
 */
#include "Buffers.h"

#include "OstrelSrc.h"

#include <Ostrel/Common/Text.h>
#include <memory>
#include <stdexcept>

namespace Ostrel::GStreamer::Src {

namespace {

void releaseKeeper(gpointer keeper) {
    // Drops one reference; the message's memory goes with the last one.
    delete static_cast<std::shared_ptr<const void>*>(keeper);
}

} // namespace

std::string noSuchPart(std::int32_t part, std::int32_t parts) {
    return "no image part " + Ostrel::Text::decimal(part) +
           " (property part counts from 0; its images have " + Ostrel::Text::decimal(parts) +
           (parts == 1 ? " part)" : " parts)");
}

GstBuffer* wrapBytes(const std::uint8_t* bytes, std::uint64_t size, gpointer owner,
                     GDestroyNotify release, std::uint32_t sequence, const std::string& json) {
    const auto length = static_cast<gsize>(size);
    GstBuffer* buffer = gst_buffer_new();
    // The cast only fits GStreamer's signature: READONLY keeps the memory from being mapped for
    // writing.
    gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY,
                                                            const_cast<std::uint8_t*>(bytes),
                                                            length, 0, length, owner, release));
    GST_BUFFER_OFFSET(buffer) = sequence;
    // Widened before adding, so sequence 4294967295 ends at 4294967296 instead of wrapping to 0.
    GST_BUFFER_OFFSET_END(buffer) = static_cast<guint64>(sequence) + 1;
    GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, kOstrelImageMeta);
    gst_structure_set(gst_custom_meta_get_structure(meta), kOstrelImageMetaJson, G_TYPE_STRING,
                      json.c_str(), nullptr);
    return buffer;
}

PartShape shapeOf(const Transport::ReceivedMessage& message, std::int32_t part) {
    const auto parts = static_cast<std::int32_t>(message.check.parts.size());
    if (part >= parts) {
        throw std::out_of_range(noSuchPart(part, parts));
    }
    const Transport::PartInfo& info = message.check.parts[static_cast<std::size_t>(part)];
    return PartShape{info.format, info.width, info.height};
}

GstBuffer* wrapReceivedPart(const Transport::ReceivedMessage& message, std::int32_t part) {
    const auto index = static_cast<std::size_t>(part);
    // Frame 0 is the metadata JSON, so part 0 is frame 1.
    const std::string_view bytes = message.frames.at(index + 1);
    // The heap copy of the keeper lets the buffer outlive message.
    return wrapBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                     new std::shared_ptr<const void>(message.keeper), &releaseKeeper,
                     message.check.parts.at(index).sequence, std::string(message.frames.at(0)));
}

} // namespace Ostrel::GStreamer::Src
