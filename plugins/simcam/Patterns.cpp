#include "Patterns.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace Ostrel::Simcam {

namespace {

/// \p value in decimal, written without the locale.
template <typename Integer> std::string decimal(Integer value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

constexpr double s_pi = 3.14159265358979323846;

void storeMono16(std::uint8_t* pixel, std::uint16_t value) {
    pixel[0] = static_cast<std::uint8_t>(value & 0xFFu);
    pixel[1] = static_cast<std::uint8_t>(value >> 8);
}

/// A well-mixed 32-bit hash of the pixel position, frame and seed (deterministic noise).
std::uint32_t hashPixel(std::uint32_t x, std::uint32_t y, std::uint32_t frame, std::uint32_t seed) {
    std::uint64_t value = (static_cast<std::uint64_t>(x) << 32) ^ y;
    value ^= (static_cast<std::uint64_t>(frame) << 17) ^ (static_cast<std::uint64_t>(seed) << 47);
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    value ^= value >> 31;
    return static_cast<std::uint32_t>(value);
}

/// The pattern's level in [0, 1] at (x, y), before brightness.
double patternLevel(TestPattern pattern, const FrameSetup& setup, int x, int y) {
    switch (pattern) {
    case TestPattern::Gradient: {
        const double fx = setup.width > 1 ? static_cast<double>(x) / (setup.width - 1) : 0.0;
        const double fy = setup.height > 1 ? static_cast<double>(y) / (setup.height - 1) : 0.0;
        return (fx + fy) / 2.0;
    }
    case TestPattern::Checkerboard: {
        constexpr int cell = 32;
        return ((x / cell) + (y / cell)) % 2 == 0 ? 0.8 : 0.2;
    }
    case TestPattern::MovingBar: {
        const int barWidth = std::max(1, setup.width / 16);
        const int start = static_cast<int>((static_cast<std::uint64_t>(setup.frame) * 8u) %
                                           static_cast<std::uint64_t>(setup.width));
        const int offset = (x - start + setup.width) % setup.width;
        return offset < barWidth ? 0.9 : 0.1;
    }
    case TestPattern::Noise:
        return static_cast<double>(hashPixel(static_cast<std::uint32_t>(x),
                                             static_cast<std::uint32_t>(y), setup.frame,
                                             setup.seed) >>
                                   8) /
               static_cast<double>(1u << 24);
    }
    return 0.0;
}

std::uint8_t toByte(double level) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(level, 0.0, 1.0) * 255.0));
}

std::uint16_t toWord(double level) {
    return static_cast<std::uint16_t>(std::lround(std::clamp(level, 0.0, 1.0) * 65535.0));
}

/// The scene behind the depth parts: a plane rising from 800 mm at the top to 1200 mm at the
/// bottom, and a hemisphere of radius r in front of it whose centre circles with the frame.
struct Scene {
    double centreX;
    double centreY;
    double radius;
    double planeTop = 800.0;
    double planeRise = 400.0;
    int height;

    explicit Scene(const FrameSetup& setup)
        : centreX(setup.width / 2.0 +
                  setup.width / 4.0 * std::cos(setup.frame * 2.0 * s_pi / 60.0)),
          centreY(setup.height / 2.0 +
                  setup.height / 6.0 * std::sin(setup.frame * 2.0 * s_pi / 60.0)),
          radius(std::max(2.0, std::min(setup.width, setup.height) / 5.0)), height(setup.height) {}

    /// Distance from the bump's centre in radii.
    double reach(double x, double y) const { return std::hypot(x - centreX, y - centreY) / radius; }

    /// The partial derivatives of depth(); on the bump's steep rim they are limited to 50.
    void slope(double x, double y, double& dx, double& dy) const {
        dx = 0.0;
        dy = height > 1 ? planeRise / static_cast<double>(height - 1) : 0.0;
        const double ox = x - centreX;
        const double oy = y - centreY;
        const double inside = radius * radius - ox * ox - oy * oy;
        if (inside > 0.0) {
            // depth = plane - sqrt(radius^2 - ox^2 - oy^2)
            const double root = std::max(std::sqrt(inside), radius / 50.0);
            dx += ox / root;
            dy += oy / root;
        }
    }

    double depth(double x, double y) const {
        const double plane =
            planeTop + planeRise * (height > 1 ? y / static_cast<double>(height - 1) : 0.0);
        const double r = reach(x, y);
        const double bump = r < 1.0 ? std::sqrt(1.0 - r * r) * radius : 0.0;
        return plane - bump;
    }
};

// A 3x5 block font for the digits 0 to 9, one row per entry, bit 2 the leftmost column.
constexpr std::array<std::array<std::uint8_t, 5>, 10> s_digitFont{{
    {0b111, 0b101, 0b101, 0b101, 0b111}, // 0
    {0b010, 0b110, 0b010, 0b010, 0b111}, // 1
    {0b111, 0b001, 0b111, 0b100, 0b111}, // 2
    {0b111, 0b001, 0b111, 0b001, 0b111}, // 3
    {0b101, 0b101, 0b111, 0b001, 0b001}, // 4
    {0b111, 0b100, 0b111, 0b001, 0b111}, // 5
    {0b111, 0b100, 0b111, 0b101, 0b111}, // 6
    {0b111, 0b001, 0b010, 0b010, 0b010}, // 7
    {0b111, 0b101, 0b111, 0b101, 0b111}, // 8
    {0b111, 0b101, 0b111, 0b001, 0b111}, // 9
}};

} // namespace

std::size_t bytesPerPixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::Mono8:
        return 1;
    case PixelFormat::Mono16:
        return 2;
    case PixelFormat::RGB8:
        return 3;
    }
    return 1;
}

const char* pixelFormatName(PixelFormat format) {
    switch (format) {
    case PixelFormat::Mono8:
        return "Mono8";
    case PixelFormat::Mono16:
        return "Mono16";
    case PixelFormat::RGB8:
        return "RGB8";
    }
    return "Mono8";
}

void fillIntensity(std::uint8_t* out, const FrameSetup& setup, PixelFormat format,
                   TestPattern pattern, double brightness) {
    const std::size_t pixelBytes = bytesPerPixel(format);
    for (int y = 0; y < setup.height; ++y) {
        std::uint8_t* row = out + static_cast<std::size_t>(y) * setup.width * pixelBytes;
        for (int x = 0; x < setup.width; ++x) {
            const double raw = patternLevel(pattern, setup, x, y);
            const double level = raw * brightness;
            std::uint8_t* pixel = row + static_cast<std::size_t>(x) * pixelBytes;
            switch (format) {
            case PixelFormat::Mono8:
                pixel[0] = toByte(level);
                break;
            case PixelFormat::Mono16:
                storeMono16(pixel, toWord(level));
                break;
            case PixelFormat::RGB8: {
                // Three different channels, so a swapped channel order shows.
                const double fy =
                    setup.height > 1 ? static_cast<double>(y) / (setup.height - 1) : 0.0;
                pixel[0] = toByte(level);
                pixel[1] = toByte((1.0 - raw) * brightness);
                pixel[2] = toByte(fy * brightness);
                break;
            }
            }
        }
    }
}

void fillDepth(std::uint8_t* out, const FrameSetup& setup) {
    const Scene scene(setup);
    for (int y = 0; y < setup.height; ++y) {
        for (int x = 0; x < setup.width; ++x) {
            const double millimetres = scene.depth(x, y);
            storeMono16(
                out + (static_cast<std::size_t>(y) * setup.width + x) * 2,
                static_cast<std::uint16_t>(std::lround(std::clamp(millimetres, 0.0, 65535.0))));
        }
    }
}

void fillConfidence(std::uint8_t* out, const FrameSetup& setup) {
    const Scene scene(setup);
    constexpr int border = 4;
    for (int y = 0; y < setup.height; ++y) {
        for (int x = 0; x < setup.width; ++x) {
            std::uint8_t confidence = 240;
            if (x < border || y < border || x >= setup.width - border ||
                y >= setup.height - border) {
                confidence = 96;
            }
            const double r = scene.reach(x, y);
            if (r > 0.9 && r < 1.05) {
                confidence = 32; // steep rim: little light returns
            }
            out[static_cast<std::size_t>(y) * setup.width + x] = confidence;
        }
    }
}

void fillNormals(std::uint8_t* out, const FrameSetup& setup) {
    const Scene scene(setup);
    for (int y = 0; y < setup.height; ++y) {
        for (int x = 0; x < setup.width; ++x) {
            // The normal of the surface z(x, y) is (-dz/dx, -dz/dy, 1), normalised.
            double dx = 0.0;
            double dy = 0.0;
            scene.slope(x, y, dx, dy);
            const double length = std::sqrt(dx * dx + dy * dy + 1.0);
            const std::array<double, 3> normal{-dx / length, -dy / length, 1.0 / length};
            std::uint8_t* pixel = out + (static_cast<std::size_t>(y) * setup.width + x) * 3;
            for (std::size_t c = 0; c < 3; ++c) {
                pixel[c] = toByte((normal[c] + 1.0) / 2.0);
            }
        }
    }
}

void burnNumber(std::uint8_t* out, int width, int height, std::size_t pixelBytes,
                std::uint32_t number) {
    const std::string digits = decimal(number);
    const int scale = std::max(1, std::min(width, height) / 96);
    const int margin = scale;
    const int digitStep = 4 * scale; // 3 columns and one blank
    const int boxWidth = static_cast<int>(digits.size()) * digitStep + margin;
    const int boxHeight = 5 * scale + 2 * margin;
    const int left = 2 * scale;
    const int top = 2 * scale;

    auto setPixel = [&](int x, int y, std::uint8_t value) {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return; // the number is cut off on an image too small to hold it
        }
        std::uint8_t* pixel = out + (static_cast<std::size_t>(y) * width + x) * pixelBytes;
        std::fill(pixel, pixel + pixelBytes, value);
    };

    for (int y = 0; y < boxHeight; ++y) {
        for (int x = 0; x < boxWidth; ++x) {
            setPixel(left + x, top + y, 0x00);
        }
    }
    for (std::size_t d = 0; d < digits.size(); ++d) {
        const auto& glyph = s_digitFont[static_cast<std::size_t>(digits[d] - '0')];
        const int glyphLeft = left + margin + static_cast<int>(d) * digitStep;
        for (int row = 0; row < 5; ++row) {
            for (int column = 0; column < 3; ++column) {
                if ((glyph[static_cast<std::size_t>(row)] >> (2 - column) & 1u) == 0) {
                    continue;
                }
                for (int sy = 0; sy < scale; ++sy) {
                    for (int sx = 0; sx < scale; ++sx) {
                        setPixel(glyphLeft + column * scale + sx, top + margin + row * scale + sy,
                                 0xFF);
                    }
                }
            }
        }
    }
}

} // namespace Ostrel::Simcam
