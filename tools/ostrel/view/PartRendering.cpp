/*
 * Turns the raw bytes of a part first into statistics, then into a JPEG. partStats counts how
 * often each sample value occurs and derives everything else from those counts, including the
 * value range for false colour. encode takes the statistics back to choose between grey scaling
 * and false colour, so they must come from the same part. Both start with readableFormat, because
 * the loops after it index the bytes without further checks. An encoder reuses its handle and
 * pixel buffer, so calls on one encoder must not overlap.
 */
#include "PartRendering.h"

#include <Ostrel/SDK/PixelFormat.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <turbojpeg.h>

namespace Ostrel::Tool::View {

namespace {

namespace SDK = Ostrel::SDK;

/// How a PNG form is handed to libjpeg-turbo: its pixel layout and chroma subsampling.
struct JpegLayout {
    SDK::PngForm form;
    int pixelFormat;
    int subsampling;
};

// Gray16 is listed with an 8-bit layout because encode reduces its words to bytes first, and
// replaces both settings when it uses false colour. The X layouts make libjpeg-turbo skip the
// fourth byte, as a JPEG has no alpha. A form absent from this table has no picture, though its
// samples may still have statistics.
constexpr JpegLayout s_layouts[] = {
    {SDK::PngForm::Gray8, TJPF_GRAY, TJSAMP_GRAY}, {SDK::PngForm::Gray16, TJPF_GRAY, TJSAMP_GRAY},
    {SDK::PngForm::Rgb8, TJPF_RGB, TJSAMP_420},    {SDK::PngForm::Bgr8, TJPF_BGR, TJSAMP_420},
    {SDK::PngForm::Rgba8, TJPF_RGBX, TJSAMP_420},  {SDK::PngForm::Bgra8, TJPF_BGRX, TJSAMP_420},
};

const JpegLayout* layoutOf(SDK::PngForm form) {
    for (const JpegLayout& layout : s_layouts) {
        if (layout.form == form) {
            return &layout;
        }
    }
    return nullptr;
}

/// The format of \p part when its samples can be read: unpacked, unsigned, with a PNG form, and
/// as many bytes as its geometry needs.
std::optional<SDK::PixelFormatInfo> readableFormat(const FramePart& part) {
    const std::optional<SDK::PixelFormatInfo> info = SDK::pixelFormatInfo(part.format);
    // The signs are checked before the casts below, where a negative width would become a huge
    // unsigned one.
    if (!info || !info->hasPngForm() || part.width <= 0 || part.height <= 0 ||
        part.data == nullptr) {
        return std::nullopt;
    }
    const auto bytes = info->imageBytes(static_cast<std::uint64_t>(part.width),
                                        static_cast<std::uint64_t>(part.height));
    // The size must match exactly, so both missing bytes and padding are refused: 4 by 2 pixels of
    // 16-bit grey need 16 bytes, and neither 15 nor 20 will do.
    if (!bytes || *bytes != part.size) {
        return std::nullopt;
    }
    return info;
}

std::uint16_t sample16(const std::uint8_t* data, std::size_t index) {
    // Low byte first, whatever the host's byte order: the bytes 0x34 0x12 give 0x1234. Reading by
    // bytes also needs no alignment of the part's data.
    return static_cast<std::uint16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}

/// How often each value occurs among \p samples samples read by \p read (values below
/// \p values). Counted in four tables in turn and added up after: runs of equal samples (a flat
/// background) would otherwise wait on each other's increment of the same counter.
template <typename Read>
std::vector<std::uint32_t> valueCounts(std::size_t values, std::size_t samples, const Read& read) {
    // One allocation holds the four tables end to end. The index is not checked, so read must
    // return less than values.
    std::vector<std::uint32_t> tables(4 * values, 0);
    std::uint32_t* const t0 = tables.data();
    std::uint32_t* const t1 = t0 + values;
    std::uint32_t* const t2 = t1 + values;
    std::uint32_t* const t3 = t2 + values;
    std::size_t i = 0;
    for (; i + 4 <= samples; i += 4) {
        ++t0[read(i)];
        ++t1[read(i + 1)];
        ++t2[read(i + 2)];
        ++t3[read(i + 3)];
    }
    // The zero to three samples left over go to the first table: of 10 samples, 8 are counted
    // above and 2 here.
    for (; i < samples; ++i) {
        ++t0[read(i)];
    }
    std::vector<std::uint32_t> counts(values);
    for (std::size_t value = 0; value < values; ++value) {
        counts[value] = t0[value] + t1[value] + t2[value] + t3[value];
    }
    return counts;
}

/// The smallest value with at least \p fraction of the samples at or below it.
double percentile(const std::vector<std::uint32_t>& counts, std::uint64_t samples,
                  double fraction) {
    // Rounded up so that at least the fraction is covered: 1 % of 250 samples is 2.5, so 3 are
    // wanted.
    const auto wanted =
        static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(samples)));
    std::uint64_t seen = 0;
    for (std::size_t value = 0; value < counts.size(); ++value) {
        seen += counts[value];
        // At least one sample is required, or a wanted count of 0 would be met by value 0 even
        // when no sample has it.
        if (seen >= std::max<std::uint64_t>(wanted, 1)) {
            return static_cast<double>(value);
        }
    }
    return static_cast<double>(counts.size() - 1);
}

/// Minimum, maximum, mean and the histogram over \p low .. \p top from the value counts.
void summarise(PartStats& stats, const std::vector<std::uint32_t>& counts, std::uint64_t samples,
               double low, double top) {
    stats.histogram.assign(s_histogramBins, 0);
    stats.histogramLow = low;
    stats.histogramTop = top;
    // The + 1 counts both ends of the range: 0..255 is 256 values, so the scale is 0.25 and value
    // 255 lands at 63.75, in the last of the 64 bins.
    const double binScale = s_histogramBins / std::max(1.0, top - low + 1);
    double sum = 0;
    bool first = true;
    for (std::size_t value = 0; value < counts.size(); ++value) {
        if (counts[value] == 0) {
            continue;
        }
        const double v = static_cast<double>(value);
        // Values are visited in ascending order, so the first one present is the minimum and the
        // last one assigned is the maximum.
        stats.minimum = first ? v : stats.minimum;
        stats.maximum = v;
        first = false;
        sum += v * counts[value];
        // With false colour about 1 % of the samples lie beyond each end of the range; clamping
        // puts them in the outer bins instead of indexing outside the histogram.
        const double bin = std::clamp((v - low) * binScale, 0.0, s_histogramBins - 1.0);
        stats.histogram[static_cast<std::size_t>(bin)] += counts[value];
    }
    stats.mean = samples > 0 ? sum / static_cast<double>(samples) : 0;
}

/// Grey levels 0..255 of 16-bit words with \p validBits valid bits.
void scaleGrey(const FramePart& part, int validBits, std::vector<std::uint8_t>& out) {
    const std::size_t pixels = static_cast<std::size_t>(part.width) * part.height;
    out.resize(pixels);
    // Keeps the top 8 valid bits: with 12 valid bits the shift is 4, and 4095 becomes 255.
    const int shift = std::max(0, validBits - 8);
    for (std::size_t i = 0; i < pixels; ++i) {
        // The limit matters for words with bits set above the valid ones, which would otherwise
        // wrap round to a dark grey.
        out[i] = static_cast<std::uint8_t>(std::min(255, sample16(part.data, i) >> shift));
    }
}

/// RGB pixels of 16-bit words mapped from stats.histogramLow..histogramTop onto
/// falseColourStops.
void falseColour(const FramePart& part, const PartStats& stats, std::vector<std::uint8_t>& out) {
    const std::vector<std::uint32_t>& stops = falseColourStops();
    // One colour per level of a 256-entry table, interpolated between the stops.
    std::array<std::array<std::uint8_t, 3>, 256> table{};
    for (std::size_t level = 0; level < table.size(); ++level) {
        const double at =
            static_cast<double>(level) / 255.0 * static_cast<double>(stops.size() - 1);
        // Stopping at the last but one stop keeps low + 1 in range. With seven stops, level 255
        // gives at = 6, so low is 5 and the weight 1, which is exactly the last colour.
        const std::size_t low = std::min(static_cast<std::size_t>(at), stops.size() - 2);
        const double weight = at - static_cast<double>(low);
        for (int channel = 0; channel < 3; ++channel) {
            const int shift = 16 - 8 * channel;
            const double a = (stops[low] >> shift) & 0xff;
            const double b = (stops[low + 1] >> shift) & 0xff;
            table[level][static_cast<std::size_t>(channel)] =
                static_cast<std::uint8_t>(std::lround(a + (b - a) * weight));
        }
    }
    const std::size_t pixels = static_cast<std::size_t>(part.width) * part.height;
    out.resize(pixels * 3);
    // Levels in 16.16 fixed point: (value - low) * scale >> 16, clamped to 0..255.
    const auto low = static_cast<std::int64_t>(stats.histogramLow);
    // At least 1, since in a part of one flat value both percentiles are equal and the scale would
    // divide by zero.
    const double span = std::max(1.0, stats.histogramTop - stats.histogramLow);
    const auto scale = static_cast<std::int64_t>(255.0 * 65536.0 / span);
    std::uint8_t* pixel = out.data();
    for (std::size_t i = 0; i < pixels; ++i, pixel += 3) {
        // For a range of 200..1200 the scale is 16711, so sample 700 gives 500 * 16711 >> 16 =
        // 127. Samples below the range give negative levels, which is why the arithmetic is signed
        // and the result is clamped before it indexes the table.
        const std::int64_t level = ((sample16(part.data, i) - low) * scale) >> 16;
        const auto& colour =
            table[static_cast<std::size_t>(std::clamp<std::int64_t>(level, 0, 255))];
        pixel[0] = colour[0];
        pixel[1] = colour[1];
        pixel[2] = colour[2];
    }
}

} // namespace

const std::vector<std::uint32_t>& falseColourStops() {
    // Dark blue through cyan, green and yellow to red: near is blue, far is red.
    static const std::vector<std::uint32_t> s_stops{0x30123b, 0x2a7ffa, 0x1ae4b6, 0xa3fd3d,
                                                    0xfabb2e, 0xe4460a, 0x7a0403};
    return s_stops;
}

PartStats partStats(const FramePart& part) {
    PartStats stats;
    const std::optional<SDK::PixelFormatInfo> info = readableFormat(part);
    if (!info) {
        return stats;
    }
    stats.known = true;
    stats.picture = layoutOf(info->png) != nullptr;
    const std::size_t samples = static_cast<std::size_t>(part.width) * part.height * info->channels;
    // The 16-bit table covers every possible word, not just the valid bits, so a stray high bit
    // cannot index past its end.
    const std::vector<std::uint32_t> counts =
        info->bitsPerSample() == 8
            ? valueCounts(256, samples, [&](std::size_t i) { return part.data[i]; })
            : valueCounts(65536, samples, [&](std::size_t i) { return sample16(part.data, i); });
    // Full 16-bit grey alone gets the percentile range. Other formats use the whole range of their
    // valid bits, for example 0..4095 for 12, so their histograms stay comparable from frame to
    // frame.
    stats.falseColour = info->png == SDK::PngForm::Gray16 && info->validBits == 16;
    if (stats.falseColour) {
        summarise(stats, counts, samples, percentile(counts, samples, 0.01),
                  percentile(counts, samples, 0.99));
    } else {
        summarise(stats, counts, samples, 0, std::ldexp(1.0, info->validBits) - 1);
    }
    return stats;
}

JpegEncoder::JpegEncoder() : m_handle(tjInitCompress()) {
    // There is no handle to ask when the start failed, hence the null argument. The destructor
    // does not run after this throw.
    if (m_handle == nullptr) {
        throw std::runtime_error("libjpeg-turbo could not start: " +
                                 std::string(tjGetErrorStr2(nullptr)));
    }
}

JpegEncoder::~JpegEncoder() {
    tjDestroy(m_handle);
}

std::string JpegEncoder::encode(const FramePart& part, const PartStats& stats, int quality) {
    const std::optional<SDK::PixelFormatInfo> info = readableFormat(part);
    const JpegLayout* layout = info ? layoutOf(info->png) : nullptr;
    if (layout == nullptr) {
        throw std::runtime_error("a part in pixel format '" + part.format +
                                 "' has no picture (only unpacked grey and RGB formats have)");
    }
    // 8-bit grey and colour are compressed straight from the frame's bytes; the 16-bit branches
    // below point this at m_pixels instead.
    const std::uint8_t* pixels = part.data;
    int pixelFormat = layout->pixelFormat;
    int subsampling = layout->subsampling;
    if (info->png == SDK::PngForm::Gray16 && stats.falseColour) {
        falseColour(part, stats, m_pixels);
        pixels = m_pixels.data();
        pixelFormat = TJPF_RGB;
        subsampling = TJSAMP_420;
    } else if (info->png == SDK::PngForm::Gray16) {
        scaleGrey(part, info->validBits, m_pixels);
        pixels = m_pixels.data();
    }
    // A null buffer makes libjpeg-turbo allocate the output itself, so it must be released with
    // tjFree, on the error path too.
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    // The 0 after the width is the row pitch and means rows without padding, which the size check
    // in readableFormat has established.
    if (tjCompress2(m_handle, pixels, part.width, 0, part.height, pixelFormat, &jpeg, &jpegSize,
                    subsampling, quality, TJFLAG_FASTDCT) != 0) {
        const std::string message = tjGetErrorStr2(m_handle);
        tjFree(jpeg);
        throw std::runtime_error("JPEG encoding failed: " + message);
    }
    // Frees the buffer even if building the string throws.
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    return std::string(reinterpret_cast<const char*>(jpeg), jpegSize);
}

} // namespace Ostrel::Tool::View
