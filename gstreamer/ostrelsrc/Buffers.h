#ifndef OSTREL_GST_OSTRELSRC_BUFFERS_H
#define OSTREL_GST_OSTRELSRC_BUFFERS_H

// The buffers of ostrelsrc, whatever their image came from (a camera, a received stream): one
// part's bytes wrapped without a copy, its frame number as the buffer's offset and the image's
// metadata JSON as the custom meta kOstrelImageMeta.

#include <Ostrel/Transport/Carrier.h>
#include <cstdint>
#include <gst/gst.h>
#include <string>

namespace Ostrel::GStreamer::Src {

/// What the negotiated caps say about a part; a part that differs needs new caps.
struct PartShape {
    std::string pixelFormat;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PartShape& other) const {
        return pixelFormat == other.pixelFormat && width == other.width && height == other.height;
    }
};

/// "no image part <part> (...; its images have <parts> parts)".
std::string noSuchPart(std::int32_t part, std::int32_t parts);

/// A buffer whose one read-only memory wraps [\p bytes, \p bytes + \p size) without a copy;
/// \p release(\p owner) is called once GStreamer frees it. Its offset is \p sequence, and its
/// kOstrelImageMeta holds \p json (copied).
GstBuffer* wrapBytes(const std::uint8_t* bytes, std::uint64_t size, gpointer owner,
                     GDestroyNotify release, std::uint32_t sequence, const std::string& json);

/// The shape of part \p part of a valid received \p message.
/// \throws std::out_of_range naming the part and the number of parts when it has no such part.
PartShape shapeOf(const Transport::ReceivedMessage& message, std::int32_t part);

/// A buffer that wraps part \p part of a valid received \p message (see shapeOf) without a copy
/// and holds the message's keeper (its memory, and over shared memory the image's release to its
/// sender) until GStreamer frees it.
GstBuffer* wrapReceivedPart(const Transport::ReceivedMessage& message, std::int32_t part);

} // namespace Ostrel::GStreamer::Src

#endif // OSTREL_GST_OSTRELSRC_BUFFERS_H
