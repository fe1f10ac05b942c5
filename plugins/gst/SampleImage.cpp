/*
 * Turns one GStreamer sample into a one-part image with its metadata. The caps and the buffer's
 * video meta give the row layout, which decides whether the image part borrows the mapped buffer
 * or gets a copy of its rows. Ownership of the sample follows that choice: a guard holds it from
 * the start, and either passes it to the part, whose release callback gives it back, or drops it
 * once the copy is made. Each refusal is thrown as a CameraException, with the guard releasing the
 * sample on the way out.
 */
#include "SampleImage.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/GStreamer/Formats.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <gst/video/video.h>
#include <limits>

namespace Ostrel::Gst {

namespace SDK = Ostrel::SDK;

namespace {

/// A sample whose mapped bytes an image part holds; given back when the part is destroyed.
struct HeldSample {
    GstSample* sample;
    // Borrowed from the sample, whose reference keeps it alive; it has no reference of its own to
    // give back.
    GstBuffer* buffer;
    GstMapInfo map;
};

void releaseSample(void* context, std::uint8_t*, std::uint64_t) noexcept {
    auto* held = static_cast<HeldSample*>(context);
    // Unmap before the unref: the sample's reference may be the last thing keeping the buffer
    // alive.
    gst_buffer_unmap(held->buffer, &held->map);
    gst_sample_unref(held->sample);
    delete held;
}

/// Owns a sample until it is handed on to an image part.
class SampleOwner {
public:
    explicit SampleOwner(GstSample* sample) : m_sample(sample) {}
    ~SampleOwner() {
        if (m_sample != nullptr) {
            gst_sample_unref(m_sample);
        }
    }
    SampleOwner(const SampleOwner&) = delete;
    SampleOwner& operator=(const SampleOwner&) = delete;
    GstSample* get() const { return m_sample; }
    // To be called only once something else is sure to release the sample. Earlier, an exception
    // would leak it; not at all, and it would be unreferenced twice.
    void handedOver() { m_sample = nullptr; }

private:
    GstSample* m_sample;
};

/// Where the rows of a sample's image lie in its buffer.
struct Layout {
    int width = 0;
    int height = 0;
    std::string_view pixelFormat;
    std::uint64_t rowBytes = 0; // of a tightly packed row
    std::uint64_t stride = 0;   // from one row's start to the next in the buffer
    std::uint64_t offset = 0;   // of the first row
    std::string caps;
};

std::string capsText(const GstCaps* caps) {
    gchar* text = gst_caps_to_string(caps);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

[[noreturn]] void refuse(const std::string&, const std::string& what) {
    throw SDK::CameraException(what);
}

Layout layoutOf(GstSample* sample, const std::string& cameraId) {
    Layout layout;
    GstCaps* caps = gst_sample_get_caps(sample);
    // Taken before the checks so that each refusal below can quote the caps.
    layout.caps = caps != nullptr ? capsText(caps) : "(none)";
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) {
        refuse(cameraId, "the caps are not raw video: " + layout.caps);
    }
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const gchar* format = gst_structure_get_string(structure, "format");
    const auto row =
        GStreamer::gstFormatOf(gst_structure_get_name(structure), format != nullptr ? format : "");
    // A format missing from either lookup ends as an empty optional, so the one check below covers
    // both.
    const auto pixel = row ? SDK::pixelFormatInfo(row->pixelFormat) : std::nullopt;
    if (!pixel) {
        refuse(cameraId, "the caps carry no pixel format of Ostrel's: " + layout.caps);
    }
    layout.width = GST_VIDEO_INFO_WIDTH(&info);
    layout.height = GST_VIDEO_INFO_HEIGHT(&info);
    layout.pixelFormat = pixel->name;
    layout.rowBytes = pixel->imageBytes(static_cast<std::uint64_t>(layout.width), 1).value_or(0);
    // The meta, when present, describes how this very buffer is laid out and wins over the default
    // stride and offset computed from the caps. Only plane 0 is read.
    const GstVideoMeta* meta = gst_buffer_get_video_meta(gst_sample_get_buffer(sample));
    layout.stride = static_cast<std::uint64_t>(
        meta != nullptr ? meta->stride[0] : GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    layout.offset = meta != nullptr ? meta->offset[0] : GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
    return layout;
}

/// The part holding the sample's pixels: the mapped buffer itself when its rows are tightly
/// packed (the part then owns the sample), else a copy without the row padding.
std::unique_ptr<SDK::ImageData> partOf(SampleOwner& owner, const Layout& layout,
                                       const std::string& cameraId, bool& copied) {
    GstBuffer* buffer = gst_sample_get_buffer(owner.get());
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        refuse(cameraId, "the sample's buffer cannot be read");
    }
    const auto rows = static_cast<std::uint64_t>(layout.height);
    const std::uint64_t bytes = layout.rowBytes * rows;
    // The last row counts without its padding, since a buffer may end right after its pixels. For
    // 5x2 RGB8 with offset 0, rowBytes is 15 and a stride of 16 needs 16 * 1 + 15 = 31 bytes, not
    // 32. Zero rows are handled apart because rows - 1 would wrap around.
    const std::uint64_t needed =
        rows == 0 ? 0 : layout.offset + layout.stride * (rows - 1) + layout.rowBytes;
    // From here the buffer is mapped, so whatever throws must pass through the catch below to
    // unmap it.
    try {
        if (map.size < needed || layout.stride < layout.rowBytes) {
            refuse(cameraId, "a buffer of " + Text::decimal(map.size) + " bytes does not hold " +
                                 layout.caps);
        }
        if (layout.stride == layout.rowBytes) {
            // Until the part exists, held frees only its own memory if something throws; the
            // unmapping stays with the catch block and the unref with owner, so neither happens
            // twice.
            auto held = std::make_unique<HeldSample>(HeldSample{owner.get(), buffer, map});
            auto part = std::make_unique<SDK::ImageData>(map.data + layout.offset, bytes,
                                                         &releaseSample, held.get());
            held.release(); // the part gives it back
            owner.handedOver();
            copied = false;
            return part;
        }
        // Padded rows are packed one by one: in the 5x2 example, row 1 is read at byte 16 and
        // written at byte 15, for 30 bytes in all. The sample stays with owner.
        auto part = std::make_unique<SDK::ImageData>(bytes);
        for (std::uint64_t row = 0; row < rows; ++row) {
            std::memcpy(part->data() + row * layout.rowBytes,
                        map.data + layout.offset + row * layout.stride, layout.rowBytes);
        }
        gst_buffer_unmap(buffer, &map);
        copied = true;
        return part;
    } catch (...) {
        gst_buffer_unmap(buffer, &map);
        throw;
    }
}

// The time at which the image is made, not the buffer's own timestamp, which goes separately into
// "pts".
std::string wallClockNanoseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return Text::decimal(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

} // namespace

std::unique_ptr<SDK::Image> imageOfSample(GstSample* sample, const PartFacts& facts) {
    // Must come first, so that the sample is released even when layoutOf() refuses it.
    SampleOwner owner(sample);
    const Layout layout = layoutOf(sample, facts.cameraId);
    const GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);

    SDK::ImageDetail detail(SDK::CameraInformation(facts.cameraId, "video"),
                            SDK::ImageInformation(facts.sequence, layout.width, layout.height,
                                                  std::string(layout.pixelFormat)),
                            SDK::PTPInformation("Disabled", wallClockNanoseconds()));
    // Nanoseconds as decimal texts, like "ptptimestamp": exact whatever their size.
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
        detail.addMetadata("pts", Text::decimal(pts));
    }
    if (GST_CLOCK_TIME_IS_VALID(duration)) {
        detail.addMetadata("duration", Text::decimal(duration));
    }
    detail.addMetadata("caps", layout.caps);
    // Saturates instead of wrapping: 4294967296 drops are reported as 4294967295, where the cast
    // alone would give 0.
    detail.addMetadata("drops", static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                    facts.drops, std::numeric_limits<std::uint32_t>::max())));
    bool copied = false;
    // Has to run before "copied" is added, because it sets that flag.
    std::unique_ptr<SDK::ImageData> part = partOf(owner, layout, facts.cameraId, copied);
    detail.addMetadata("copied", copied);

    auto image = std::make_unique<SDK::Image>();
    image->addImagePart(std::move(part), detail);
    return image;
}

} // namespace Ostrel::Gst
