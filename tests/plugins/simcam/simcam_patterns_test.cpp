// simcam's row-wise drawing of the intensity part against the reference of the pixels it drew
// pixel by pixel (PatternsReference.cpp): every byte the same, for every format it accepts.

#include "Patterns.h"
#include "PatternsReference.h"
#include "Rounding.h"

#include <Ostrel/SDK/PixelFormat.h>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace SDK = Ostrel::SDK;
namespace Simcam = Ostrel::Simcam;
using Simcam::TestPattern;

/// The image bytes of one drawing; the buffer starts as garbage, since the last byte of a packed
/// image keeps its bits beyond the stream.
std::vector<std::uint8_t> draw(bool reference, const Simcam::FrameSetup& setup,
                               const SDK::PixelFormatInfo& format, TestPattern pattern,
                               double brightness) {
    std::vector<std::uint8_t> out(*format.imageBytes(static_cast<std::uint64_t>(setup.width),
                                                     static_cast<std::uint64_t>(setup.height)),
                                  0xA5);
    if (reference) {
        Simcam::Reference::fillIntensity(out.data(), setup, format, pattern, brightness);
    } else {
        Simcam::fillIntensity(out.data(), setup, format, pattern, brightness);
    }
    return out;
}

std::vector<SDK::PixelFormatInfo> acceptedFormats() {
    std::vector<SDK::PixelFormatInfo> formats;
    for (const SDK::PixelFormatInfo& format : SDK::pixelFormats()) {
        if (Simcam::canFillIntensity(format)) {
            formats.push_back(format);
        }
    }
    return formats;
}

// Every accepted format, pattern and brightness over sizes that cut the overlay off (1x1, 5x3),
// odd widths and widths not a multiple of 8 (packed rows that end mid-byte), a bar that wraps,
// an image large enough for an overlay scaled by 2, and rows wide enough for a gradient drawn in
// runs of equal samples (2100, 4096). The brightnesses: none, below 1 (no clipping), 1, above 1
// (clipped) and one so small that halving it is not exact.
TEST(SimcamPatterns, IntensityMatchesTheReferenceByteForByte) {
    struct Size {
        int width;
        int height;
    };
    const Size sizes[] = {{1, 1},   {5, 3},     {7, 9},    {33, 17}, {61, 40},
                          {100, 2}, {250, 200}, {2100, 5}, {4096, 3}};
    const TestPattern patterns[] = {TestPattern::Gradient, TestPattern::Checkerboard,
                                    TestPattern::MovingBar, TestPattern::Noise};
    const double brightnesses[] = {0.0, 1e-310, 0.37, 1.0, 1.7, 1000.0};
    const std::uint32_t frames[] = {0, 7, 123456};
    const auto formats = acceptedFormats();
    ASSERT_GE(formats.size(), 10u); // mono, packed, colour, alpha and 4:2:2 among them
    for (const SDK::PixelFormatInfo& format : formats) {
        for (const Size size : sizes) {
            for (std::size_t p = 0; p < std::size(patterns); ++p) {
                for (const double brightness : brightnesses) {
                    const std::uint32_t frame = frames[(p + size.width) % std::size(frames)];
                    const Simcam::FrameSetup setup{size.width, size.height, frame,
                                                   static_cast<std::uint32_t>(size.height * 31)};
                    ASSERT_EQ(draw(true, setup, format, patterns[p], brightness),
                              draw(false, setup, format, patterns[p], brightness))
                        << format.name << " " << size.width << "x" << size.height << " pattern "
                        << p << " brightness " << brightness << " frame " << frame;
                }
            }
        }
    }
}

// The frame number moves the bar and changes the digits; the seed changes the noise.
TEST(SimcamPatterns, IntensityMatchesTheReferenceOverFramesAndSeeds) {
    const auto mono8 = *SDK::pixelFormatInfo("Mono8");
    const auto mono12p = *SDK::pixelFormatInfo("Mono12p");
    for (const auto& format : {mono8, mono12p}) {
        for (std::uint32_t frame = 0; frame < 40; frame += 3) {
            for (const std::uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
                const Simcam::FrameSetup setup{203, 97, frame, seed};
                for (const TestPattern pattern : {TestPattern::MovingBar, TestPattern::Noise}) {
                    ASSERT_EQ(draw(true, setup, format, pattern, 0.8),
                              draw(false, setup, format, pattern, 0.8))
                        << format.name << " frame " << frame << " seed " << seed;
                }
            }
        }
    }
}

// The rounding of levels to samples is std::lround, half away from zero, also at the values where
// a cheaper rounding differs: exact halves, the double just below a half, and their neighbours.
TEST(SimcamPatterns, RoundingIsLround) {
    std::vector<double> values{0.0, 0.49999999999999994, 65535.0};
    for (double half = 0.5; half < 65535.0; half += 1.0) {
        for (const double value : {std::nextafter(half, 0.0), half, std::nextafter(half, 1e9)}) {
            values.push_back(value);
        }
    }
    for (std::uint32_t i = 0; i < 100000; ++i) { // and spread over the whole range
        values.push_back(static_cast<double>(i * 2654435761u >> 8) / (1u << 24) * 65535.0);
    }
    for (const double value : values) {
        ASSERT_EQ(Simcam::roundHalfAway(value), std::lround(value)) << value;
    }
}

} // namespace
