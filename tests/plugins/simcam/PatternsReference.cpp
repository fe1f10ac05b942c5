// The intensity pixels simcam drew before its row-wise drawing: a verbatim copy of the earlier
// per-pixel code, kept only as the reference that the faster drawing must match byte for byte.

#include "PatternsReference.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>

namespace Ostrel::Simcam::Reference {

namespace {

using Text::decimal;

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

/// Where the frame number is burnt in: a black box in the top-left corner holding the digits
/// in a 3x5 block font, scaled with the image. Pixels outside an image too small to hold it
/// are cut off.
class NumberOverlay {
public:
    enum Mark { None = -1, Box = 0, Digit = 1 };

    NumberOverlay(int width, int height, std::uint32_t number)
        : m_digits(decimal(number)), m_scale(std::max(1, std::min(width, height) / 96)),
          m_left(2 * m_scale), m_top(2 * m_scale),
          m_width(static_cast<int>(m_digits.size()) * 4 * m_scale + m_scale),
          m_height(7 * m_scale) {}

    int left() const { return m_left; }
    int top() const { return m_top; }
    int right() const { return m_left + m_width; }
    int bottom() const { return m_top + m_height; }

    /// What pixel (x, y) shows: nothing of the overlay, the box, or a digit's stroke.
    Mark at(int x, int y) const {
        if (x < m_left || y < m_top || x >= right() || y >= bottom()) {
            return None;
        }
        const int inX = x - m_left - m_scale; // the digits start one margin in
        const int inY = y - m_top - m_scale;
        if (inX < 0 || inY < 0 || inY >= 5 * m_scale) {
            return Box;
        }
        const int step = 4 * m_scale; // 3 columns and one blank
        const auto digit = static_cast<std::size_t>(inX / step);
        const int column = (inX % step) / m_scale;
        if (digit >= m_digits.size() || column > 2) {
            return Box;
        }
        const auto& glyph = s_digitFont[static_cast<std::size_t>(m_digits[digit] - '0')];
        const auto row = static_cast<std::size_t>(inY / m_scale);
        return (glyph[row] >> (2 - column) & 1u) != 0 ? Digit : Box;
    }

private:
    std::string m_digits;
    int m_scale;
    int m_left;
    int m_top;
    int m_width;
    int m_height;
};

/// A pixel's level per channel in [0, 1], before the format's order and depth.
struct Colour {
    double red;
    double green;
    double blue;
};

/// Writes pixels one after another in any format that canFillIntensity accepts: samples scaled
/// to the format's valid bits, 16-bit words little-endian, packed samples as one bit stream
/// starting at the lowest bit of the first byte.
class SampleWriter {
public:
    SampleWriter(std::uint8_t* out, const SDK::PixelFormatInfo& format)
        : m_out(out), m_format(format), m_max(static_cast<double>((1u << format.validBits) - 1u)),
          m_swap(format.png == SDK::PngForm::Bgr8 || format.png == SDK::PngForm::Bgra8) {}

    void pixel(const Colour& colour) {
        switch (m_format.channels) {
        case 1:
            sample(colour.red);
            break;
        case 2: // 4:2:2 luma, then neutral chroma
            sample(colour.red);
            sample(0.5);
            break;
        default:
            sample(m_swap ? colour.blue : colour.red);
            sample(colour.green);
            sample(m_swap ? colour.red : colour.blue);
            if (m_format.channels == 4) {
                sample(1.0); // opaque
            }
            break;
        }
    }

private:
    void sample(double level) {
        const auto value =
            static_cast<std::uint32_t>(std::lround(std::clamp(level, 0.0, 1.0) * m_max));
        if (m_format.packed) {
            for (unsigned bit = 0; bit < m_format.validBits; ++bit, ++m_bit) {
                std::uint8_t& byte = m_out[m_bit / 8];
                const auto mask = static_cast<std::uint8_t>(1u << (m_bit % 8));
                byte = static_cast<std::uint8_t>((value >> bit & 1u) != 0 ? byte | mask
                                                                          : byte & ~mask);
            }
        } else if (m_format.bitsPerSample() == 16) {
            storeMono16(m_out, static_cast<std::uint16_t>(value));
            m_out += 2;
        } else {
            *m_out++ = static_cast<std::uint8_t>(value);
        }
    }

    std::uint8_t* m_out;
    SDK::PixelFormatInfo m_format;
    double m_max;
    bool m_swap;
    std::uint64_t m_bit = 0;
};

} // namespace

void fillIntensity(std::uint8_t* out, const FrameSetup& setup, const SDK::PixelFormatInfo& format,
                   TestPattern pattern, double brightness) {
    SampleWriter writer(out, format);
    const NumberOverlay overlay(setup.width, setup.height, setup.frame);
    for (int y = 0; y < setup.height; ++y) {
        const double fy = setup.height > 1 ? static_cast<double>(y) / (setup.height - 1) : 0.0;
        for (int x = 0; x < setup.width; ++x) {
            const double raw = patternLevel(pattern, setup, x, y);
            // Three different channels, so a swapped channel order shows.
            Colour colour{raw * brightness, (1.0 - raw) * brightness, fy * brightness};
            const int mark = overlay.at(x, y);
            if (mark != NumberOverlay::None) {
                const double level = mark == NumberOverlay::Digit ? 1.0 : 0.0;
                colour = {level, level, level};
            }
            writer.pixel(colour);
        }
    }
}

} // namespace Ostrel::Simcam::Reference
