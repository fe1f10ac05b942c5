#ifndef OSTREL_SDK_PIXELFORMAT_H
#define OSTREL_SDK_PIXELFORMAT_H

/// \file
/// The pixel formats Ostrel knows by name: how many bits a pixel takes, how its samples are laid
/// out, whether it is a Bayer mosaic, how many bytes a `width × height` image holds, and whether
/// it has a direct PNG form.
///
/// Header-only and `constexpr`: nothing here is exported from libOstrel-SDK.so, so the table can
/// grow in any release without touching the library's ABI. The names are the ones cameras report
/// for their "PixelFormat" feature (`Mono8`, `BayerRG12p`, `Coord3D_C16`, ...), compared byte for
/// byte (case matters). A name not in the table is unknown: `pixelFormatInfo` answers that it is
/// unknown and never guesses a layout from the spelling.
///
/// \context Thread-safe: everything here is immutable.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace Ostrel::SDK {
inline namespace v1 {

/// The colour filter of a Bayer mosaic, named by its first row and first two columns
/// (`BayerRG`: red then green on even rows, green then blue on odd rows).
enum class BayerPattern : std::uint8_t { None, RG, GR, GB, BG };

/// What a sample holds.
enum class SampleKind : std::uint8_t { Unsigned, Float };

/// How an image of the format is written as PNG without changing a value: grey or colour, at
/// 8 or 16 bits (16-bit samples are stored little-endian in memory and big-endian in PNG), and
/// whether red and blue are swapped on the way (`Bgr8`, `Bgra8`). `None`: no lossless PNG form
/// (packed, chroma-subsampled, floating-point and multi-channel 3D formats).
enum class PngForm : std::uint8_t { None, Gray8, Gray16, Rgb8, Bgr8, Rgba8, Bgra8 };

/// The facts about one pixel format.
struct PixelFormatInfo {
    std::string_view name;     ///< The name, as cameras report it.
    std::uint8_t bitsPerPixel; ///< Bits one pixel occupies in memory (packed: exact, e.g. 12).
    std::uint8_t channels;     ///< Samples stored per pixel (Mono 1, RGB 3, RGBa 4, YUV422 2).
    std::uint8_t validBits;    ///< Bits of each sample that carry data (Mono10: 10 of 16).
    bool packed;               ///< Samples are bit-packed across byte boundaries.
    SampleKind sample;         ///< Unsigned integers or IEEE floats.
    BayerPattern bayer;        ///< The mosaic, or `BayerPattern::None`.
    PngForm png;               ///< The direct PNG form, or `PngForm::None`.

    /// Whether the format is a Bayer mosaic.
    constexpr bool isBayer() const noexcept { return bayer != BayerPattern::None; }

    /// Whether the format has a direct PNG form.
    constexpr bool hasPngForm() const noexcept { return png != PngForm::None; }

    /// Bits of memory per sample of an unpacked format (8, 16 or 32); for a packed format, the
    /// bits each sample takes in the bit stream.
    constexpr unsigned bitsPerSample() const noexcept { return bitsPerPixel / channels; }

    /// Bytes of a `width × height` image: the pixels' bits rounded up to whole bytes. Packed
    /// formats are one continuous bit stream, with no padding at the end of a row (`Mono12p`
    /// 5 × 1: 60 bits, 8 bytes). Empty when the count does not fit in 64 bits.
    constexpr std::optional<std::uint64_t> imageBytes(std::uint64_t width,
                                                      std::uint64_t height) const noexcept {
        constexpr std::uint64_t most = ~std::uint64_t{0};
        if (width != 0 && height > most / width) {
            return std::nullopt;
        }
        const std::uint64_t pixels = width * height;
        if (pixels > (most - 7) / bitsPerPixel) {
            return std::nullopt;
        }
        return (pixels * bitsPerPixel + 7) / 8;
    }
};

namespace detail {

using P = PixelFormatInfo;
using B = BayerPattern;
using G = PngForm;
constexpr SampleKind U = SampleKind::Unsigned;
constexpr SampleKind F = SampleKind::Float;

// One row a format: name, bits per pixel, channels, valid bits, packed, sample, Bayer, PNG.
// Unpacked samples wider than 8 bits sit in 16-bit little-endian words, low bits first.
inline constexpr PixelFormatInfo kPixelFormats[] = {
    // Monochrome.
    P{"Mono8", 8, 1, 8, false, U, B::None, G::Gray8},
    P{"Mono10", 16, 1, 10, false, U, B::None, G::Gray16},
    P{"Mono10p", 10, 1, 10, true, U, B::None, G::None},
    P{"Mono10Packed", 12, 1, 10, true, U, B::None, G::None},
    P{"Mono12", 16, 1, 12, false, U, B::None, G::Gray16},
    P{"Mono12p", 12, 1, 12, true, U, B::None, G::None},
    P{"Mono12Packed", 12, 1, 12, true, U, B::None, G::None},
    P{"Mono14", 16, 1, 14, false, U, B::None, G::Gray16},
    P{"Mono16", 16, 1, 16, false, U, B::None, G::Gray16},
    // Bayer mosaics: one sample a pixel, written as grey PNG (the mosaic as it is).
    P{"BayerRG8", 8, 1, 8, false, U, B::RG, G::Gray8},
    P{"BayerGR8", 8, 1, 8, false, U, B::GR, G::Gray8},
    P{"BayerGB8", 8, 1, 8, false, U, B::GB, G::Gray8},
    P{"BayerBG8", 8, 1, 8, false, U, B::BG, G::Gray8},
    P{"BayerRG10", 16, 1, 10, false, U, B::RG, G::Gray16},
    P{"BayerGR10", 16, 1, 10, false, U, B::GR, G::Gray16},
    P{"BayerGB10", 16, 1, 10, false, U, B::GB, G::Gray16},
    P{"BayerBG10", 16, 1, 10, false, U, B::BG, G::Gray16},
    P{"BayerRG10p", 10, 1, 10, true, U, B::RG, G::None},
    P{"BayerGR10p", 10, 1, 10, true, U, B::GR, G::None},
    P{"BayerGB10p", 10, 1, 10, true, U, B::GB, G::None},
    P{"BayerBG10p", 10, 1, 10, true, U, B::BG, G::None},
    P{"BayerRG12", 16, 1, 12, false, U, B::RG, G::Gray16},
    P{"BayerGR12", 16, 1, 12, false, U, B::GR, G::Gray16},
    P{"BayerGB12", 16, 1, 12, false, U, B::GB, G::Gray16},
    P{"BayerBG12", 16, 1, 12, false, U, B::BG, G::Gray16},
    P{"BayerRG12p", 12, 1, 12, true, U, B::RG, G::None},
    P{"BayerGR12p", 12, 1, 12, true, U, B::GR, G::None},
    P{"BayerGB12p", 12, 1, 12, true, U, B::GB, G::None},
    P{"BayerBG12p", 12, 1, 12, true, U, B::BG, G::None},
    P{"BayerRG12Packed", 12, 1, 12, true, U, B::RG, G::None},
    P{"BayerGR12Packed", 12, 1, 12, true, U, B::GR, G::None},
    P{"BayerGB12Packed", 12, 1, 12, true, U, B::GB, G::None},
    P{"BayerBG12Packed", 12, 1, 12, true, U, B::BG, G::None},
    P{"BayerRG16", 16, 1, 16, false, U, B::RG, G::Gray16},
    P{"BayerGR16", 16, 1, 16, false, U, B::GR, G::Gray16},
    P{"BayerGB16", 16, 1, 16, false, U, B::GB, G::Gray16},
    P{"BayerBG16", 16, 1, 16, false, U, B::BG, G::Gray16},
    // Colour, one byte a sample.
    P{"RGB8", 24, 3, 8, false, U, B::None, G::Rgb8},
    P{"BGR8", 24, 3, 8, false, U, B::None, G::Bgr8},
    P{"RGBa8", 32, 4, 8, false, U, B::None, G::Rgba8},
    P{"BGRa8", 32, 4, 8, false, U, B::None, G::Bgra8},
    // 4:2:2 chroma subsampling: two bytes a pixel (luma, then one chroma byte in turn).
    P{"YUV422_8", 16, 2, 8, false, U, B::None, G::None},
    P{"YCbCr422_8", 16, 2, 8, false, U, B::None, G::None},
    // 3D: coordinates A, B, C (C is the depth or range), single or combined, and confidence.
    P{"Coord3D_A8", 8, 1, 8, false, U, B::None, G::Gray8},
    P{"Coord3D_B8", 8, 1, 8, false, U, B::None, G::Gray8},
    P{"Coord3D_C8", 8, 1, 8, false, U, B::None, G::Gray8},
    P{"Coord3D_A16", 16, 1, 16, false, U, B::None, G::Gray16},
    P{"Coord3D_B16", 16, 1, 16, false, U, B::None, G::Gray16},
    P{"Coord3D_C16", 16, 1, 16, false, U, B::None, G::Gray16},
    P{"Coord3D_A32f", 32, 1, 32, false, F, B::None, G::None},
    P{"Coord3D_B32f", 32, 1, 32, false, F, B::None, G::None},
    P{"Coord3D_C32f", 32, 1, 32, false, F, B::None, G::None},
    P{"Coord3D_AC8", 16, 2, 8, false, U, B::None, G::None},
    P{"Coord3D_AC16", 32, 2, 16, false, U, B::None, G::None},
    P{"Coord3D_AC32f", 64, 2, 32, false, F, B::None, G::None},
    P{"Coord3D_ABC8", 24, 3, 8, false, U, B::None, G::None},
    P{"Coord3D_ABC16", 48, 3, 16, false, U, B::None, G::None},
    P{"Coord3D_ABC32f", 96, 3, 32, false, F, B::None, G::None},
    P{"Confidence8", 8, 1, 8, false, U, B::None, G::Gray8},
    P{"Confidence16", 16, 1, 16, false, U, B::None, G::Gray16},
    P{"Confidence32f", 32, 1, 32, false, F, B::None, G::None},
};

} // namespace detail

/// Every known pixel format, in a fixed order (monochrome, Bayer, colour, YUV, 3D), for
/// listing choices and suggesting near names.
struct PixelFormatList {
    /// The first format.
    constexpr const PixelFormatInfo* begin() const noexcept {
        return std::begin(detail::kPixelFormats);
    }
    /// One past the last format.
    constexpr const PixelFormatInfo* end() const noexcept {
        return std::end(detail::kPixelFormats);
    }
    /// The number of formats.
    constexpr std::size_t size() const noexcept { return std::size(detail::kPixelFormats); }
};

/// The known pixel formats.
constexpr PixelFormatList pixelFormats() noexcept {
    return {};
}

/// The facts about the format called `name`, or empty when the name is not known.
constexpr std::optional<PixelFormatInfo> pixelFormatInfo(std::string_view name) noexcept {
    for (const PixelFormatInfo& info : detail::kPixelFormats) {
        if (info.name == name) {
            return info;
        }
    }
    return std::nullopt;
}

} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_PIXELFORMAT_H
