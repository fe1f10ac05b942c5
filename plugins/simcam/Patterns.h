#ifndef OSTREL_SIMCAM_PATTERNS_H
#define OSTREL_SIMCAM_PATTERNS_H

// Pixel generators of the simulated camera. Every function is a pure function of its arguments:
// the same settings and frame number always give the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrel::Simcam {

enum class PixelFormat { Mono8, Mono16, RGB8 };
enum class TestPattern { Gradient, Checkerboard, MovingBar, Noise };

/// Bytes per pixel of \p format (1, 2 or 3).
std::size_t bytesPerPixel(PixelFormat format);
const char* pixelFormatName(PixelFormat format);

/// What every generator needs: geometry, frame number and a per-camera seed for the noise.
struct FrameSetup {
    int width;
    int height;
    std::uint32_t frame;
    std::uint32_t seed;
};

/// Fills width*height pixels of \p format with \p pattern, each level multiplied by
/// \p brightness and clipped. Mono16 samples are little-endian, in this and every other part.
void fillIntensity(std::uint8_t* out, const FrameSetup& setup, PixelFormat format,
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
