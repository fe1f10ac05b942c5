#ifndef OSTREL_TOOL_VIEW_PARTRENDERING_H
#define OSTREL_TOOL_VIEW_PARTRENDERING_H

// What a page shows of one part: its statistics (minimum, maximum, mean, histogram) and a JPEG
// picture of it.
//
// Pictures are made of the unpacked unsigned formats with a PNG form
// (Ostrel::SDK::PixelFormatInfo): 8-bit grey and colour as they are; 16-bit words with fewer valid
// bits (Mono10, Mono12, ...) as grey scaled to their valid bits; full 16-bit grey (Mono16: depth)
// in false colour from the part's 1st percentile (first colour of falseColourStops) to its 99th
// (last colour), so that a few outlying samples (a burned-in label, invalid zeros) do not flatten
// the scene. Other formats (packed, chroma-subsampled, floating point) have statistics and no
// picture.

#include "LatestFrame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Tool::View {

/// The statistics of a part's samples (every channel counted).
struct PartStats {
    bool known = false; ///< false for formats whose samples are not read (packed, float, ...)
    double minimum = 0;
    double maximum = 0;
    double mean = 0;
    /// Sample counts in s_histogramBins equal bins over histogramLow .. histogramTop; samples
    /// outside count in the first or the last bin.
    std::vector<std::uint32_t> histogram;
    double histogramLow = 0;  ///< 0, or for false colour the 1st percentile
    double histogramTop = 0;  ///< the largest value a sample can take, or the 99th percentile
    bool falseColour = false; ///< the picture maps histogramLow..histogramTop onto the stops
    bool picture = false;     ///< whether a picture of the part can be made
};

constexpr int s_histogramBins = 64;

/// The colours of the false-colour scale, from the smallest value to the largest, as 0xRRGGBB.
const std::vector<std::uint32_t>& falseColourStops();

/// Reads the samples of \p part. A part whose byte count does not match its geometry is
/// counted as unknown.
PartStats partStats(const FramePart& part);

/// Encodes parts as JPEG with libjpeg-turbo. One encoder per thread at a time.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    /// The JPEG picture of \p part (see the file comment); \p stats as partStats gave them.
    /// \throws std::runtime_error naming the format for a part without a picture, or what
    ///         libjpeg-turbo reports.
    std::string encode(const FramePart& part, const PartStats& stats, int quality = 80);

private:
    void* m_handle;
    std::vector<std::uint8_t> m_pixels; // converted samples, kept between calls
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_PARTRENDERING_H
