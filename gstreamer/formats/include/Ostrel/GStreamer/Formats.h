#ifndef OSTREL_GSTREAMER_FORMATS_H
#define OSTREL_GSTREAMER_FORMATS_H

// The pixel formats that have a GStreamer form, and that form: a media type and its "format"
// field. Written once here for both directions: the GStreamer source element turns an image
// part's pixel format into caps, and the GStreamer camera plug-in turns negotiated caps back
// into a pixel format. Pure data, no GStreamer headers, so the table and its checks build and
// test without GStreamer.

#include <Ostrel/SDK/PixelFormat.h>
#include <optional>
#include <string_view>

namespace Ostrel::GStreamer {

inline constexpr std::string_view kGstRawVideo = "video/x-raw";
inline constexpr std::string_view kGstBayerVideo = "video/x-bayer";

// One pixel format and the caps that carry its bytes unchanged.
struct GstFormat {
    std::string_view pixelFormat; // the name in Ostrel's pixel-format table
    std::string_view mediaType;   // kGstRawVideo or kGstBayerVideo
    std::string_view format;      // the caps' "format" field
};

namespace detail {

// Only exact matches: the same bytes in the same order with the same meaning. Formats whose
// samples use part of a 16-bit word (Mono10, Mono12) have no row: GRAY16_LE would show them
// as nearly black, so they are refused by name rather than passed off.
inline constexpr GstFormat kGstFormats[] = {
    {"Mono8", kGstRawVideo, "GRAY8"},     {"Mono16", kGstRawVideo, "GRAY16_LE"},
    {"RGB8", kGstRawVideo, "RGB"},        {"BGR8", kGstRawVideo, "BGR"},
    {"RGBa8", kGstRawVideo, "RGBA"},      {"BGRa8", kGstRawVideo, "BGRA"},
    {"YUV422_8", kGstRawVideo, "YUY2"},   {"BayerRG8", kGstBayerVideo, "rggb"},
    {"BayerGR8", kGstBayerVideo, "grbg"}, {"BayerGB8", kGstBayerVideo, "gbrg"},
    {"BayerBG8", kGstBayerVideo, "bggr"},
};

constexpr bool allGstFormatsKnown() {
    for (const GstFormat& row : kGstFormats) {
        if (!SDK::pixelFormatInfo(row.pixelFormat)) {
            return false;
        }
    }
    return true;
}
static_assert(allGstFormatsKnown(), "every GStreamer row names a known pixel format");

} // namespace detail

// The caps form of the pixel format called `pixelFormat`, or empty when it has none.
constexpr std::optional<GstFormat> gstFormatOf(std::string_view pixelFormat) noexcept {
    for (const GstFormat& row : detail::kGstFormats) {
        if (row.pixelFormat == pixelFormat) {
            return row;
        }
    }
    return std::nullopt;
}

// The pixel format carried by caps of `mediaType` with the "format" field `format`, or empty.
constexpr std::optional<GstFormat> gstFormatOf(std::string_view mediaType,
                                               std::string_view format) noexcept {
    for (const GstFormat& row : detail::kGstFormats) {
        if (row.mediaType == mediaType && row.format == format) {
            return row;
        }
    }
    return std::nullopt;
}

// Every row, for listing the formats a caps template offers.
constexpr const auto& gstFormats() noexcept {
    return detail::kGstFormats;
}

} // namespace Ostrel::GStreamer

#endif // OSTREL_GSTREAMER_FORMATS_H
