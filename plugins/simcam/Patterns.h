#ifndef OSTREL_SIMCAM_PATTERNS_H
#define OSTREL_SIMCAM_PATTERNS_H

// Pixel generators of the simulated camera. Every function is a pure function of its arguments:
// the same settings and frame number always give the same bytes.

#include <Ostrel/SDK/PixelFormat.h>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrel::Simcam {

enum class TestPattern { Gradient, Checkerboard, MovingBar, Noise };

/// Whether fillIntensity can write \p format: unpacked samples of 8 or 16 bits, or a packed
/// single-channel stream, unsigned, with 1 to 4 channels.
bool canFillIntensity(const SDK::PixelFormatInfo& format);

/// What every generator needs: geometry, frame number and a per-camera seed for the noise.
struct FrameSetup {
    int width;
    int height;
    std::uint32_t frame;
    std::uint32_t seed;
};

/// Fills the `format.imageBytes(width, height)` bytes at \p out with \p pattern, each level
/// multiplied by \p brightness and clipped to the format's valid bits, with the frame number
/// burnt in (see burnNumber). Colour formats get three different channels, so a swapped order
/// shows; alpha is opaque; 4:2:2 chroma is neutral. Samples wider than 8 bits are little-endian,
/// in this and every other part; packed formats are one bit stream, low bits first.
void fillIntensity(std::uint8_t* out, const FrameSetup& setup, const SDK::PixelFormatInfo& format,
                   TestPattern pattern, double brightness);

/// Mono16 depth in millimetres: a tilted plane with a round bump that moves with the frame.
void fillDepth(std::uint8_t* out, const FrameSetup& setup);

/// Mono8 confidence of the depth: high on the plane, low on the bump's rim and the image border.
void fillConfidence(std::uint8_t* out, const FrameSetup& setup);

/// RGB8 surface normals of the depth, each component mapped from [-1, 1] to [0, 255].
void fillNormals(std::uint8_t* out, const FrameSetup& setup);

/// Writes \p number in a block font into the top-left corner of the image: digit pixels with all
/// bytes 0xFF, the box around them 0x00, in any format of \p pixelBytes bytes per pixel.
void burnNumber(std::uint8_t* out, int width, int height, std::size_t pixelBytes,
                std::uint32_t number);

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_PATTERNS_H
