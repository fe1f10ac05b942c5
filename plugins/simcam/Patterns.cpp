#include "Patterns.h"

#include "Rounding.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace Ostrel::Simcam {

namespace {

using Text::decimal;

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

std::uint8_t toByte(double level) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(level, 0.0, 1.0) * 255.0));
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

/// A level as a format stores it: clipped to [0, 1], scaled to the valid bits, rounded half away
/// from zero.
class Quantiser {
public:
    explicit Quantiser(unsigned validBits) : m_max(static_cast<double>((1u << validBits) - 1u)) {}

    std::uint16_t operator()(double level) const {
        return roundHalfAway(std::min(std::max(level, 0.0), 1.0) * m_max); // as std::clamp
    }

private:
    double m_max;
};

/// One row's samples per colour channel, before the format's order: red carries the pattern's
/// level (and is the grey of mono and the luma of 4:2:2), green its complement, blue the row's
/// height, so that a swapped channel order shows.
struct RowSamples {
    std::vector<std::uint16_t> red;
    std::vector<std::uint16_t> green;
    std::vector<std::uint16_t> blue;
    std::vector<double> level; // the pattern's level before brightness, where it varies per pixel
};

/// The quantised red and green of one pattern level.
struct LevelSamples {
    std::uint16_t red;
    std::uint16_t green;
};

/// Draws the rows of a pattern, each level multiplied by the brightness and quantised; green and
/// blue only for colour formats.
class PatternRows {
public:
    PatternRows(const FrameSetup& setup, TestPattern pattern, double brightness, Quantiser quantise,
                bool colour)
        : m_setup(setup), m_pattern(pattern), m_brightness(brightness), m_quantise(quantise),
          m_colour(colour) {
        for (int x = 0; x < setup.width; ++x) {
            m_fx.push_back(setup.width > 1 ? static_cast<double>(x) / (setup.width - 1) : 0.0);
        }
    }

    /// Fills the samples of row \p y, each array `setup.width` long.
    void draw(int y, RowSamples& row) const {
        const double fy = m_setup.height > 1 ? static_cast<double>(y) / (m_setup.height - 1) : 0.0;
        switch (m_pattern) {
        case TestPattern::Gradient:
            gradient(fy, row);
            break;
        case TestPattern::Checkerboard:
            checkerboard(y, row);
            break;
        case TestPattern::MovingBar:
            movingBar(row);
            break;
        case TestPattern::Noise:
            noise(y, row);
            break;
        }
        if (m_colour) {
            std::fill(row.blue.begin(), row.blue.end(), m_quantise(fy * m_brightness));
        }
    }

private:
    /// The level of (x, y) is the mean of x and y, each scaled to [0, 1].
    void gradient(double fy, RowSamples& row) const {
        for (std::size_t x = 0; x < m_fx.size(); ++x) {
            row.level[x] = (m_fx[x] + fy) / 2.0;
        }
        quantiseLevels(row);
    }

    /// Cells of 32 x 32 pixels, 0.8 where the sum of the cell's column and row is even, else 0.2.
    void checkerboard(int y, RowSamples& row) const {
        constexpr int cell = 32;
        const LevelSamples high = level(0.8);
        const LevelSamples low = level(0.2);
        for (int x = 0; x < m_setup.width; x += cell) {
            const bool even = ((x / cell) + (y / cell)) % 2 == 0;
            fillRun(row, x, std::min(m_setup.width, x + cell), even ? high : low);
        }
    }

    /// A bar of 0.9 a sixteenth of the width wide on 0.1, moving 8 pixels a frame and wrapping.
    void movingBar(RowSamples& row) const {
        const int width = m_setup.width;
        const int barWidth = std::max(1, width / 16);
        const int start = static_cast<int>((static_cast<std::uint64_t>(m_setup.frame) * 8u) %
                                           static_cast<std::uint64_t>(width));
        fillRun(row, 0, width, level(0.1));
        const LevelSamples bar = level(0.9);
        fillRun(row, start, std::min(width, start + barWidth), bar);
        fillRun(row, 0, std::max(0, start + barWidth - width), bar);
    }

    /// Each level a hash of the position, frame and seed, 24 bits of it scaled to [0, 1).
    void noise(int y, RowSamples& row) const {
        for (std::size_t x = 0; x < m_fx.size(); ++x) {
            const std::uint32_t hash =
                hashPixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                          m_setup.frame, m_setup.seed);
            row.level[x] = static_cast<double>(hash >> 8) / static_cast<double>(1u << 24);
        }
        quantiseLevels(row);
    }

    /// Quantises row.level times the brightness into red and its complement into green.
    void quantiseLevels(RowSamples& row) const {
        for (std::size_t x = 0; x < m_fx.size(); ++x) {
            row.red[x] = m_quantise(row.level[x] * m_brightness);
        }
        if (m_colour) {
            for (std::size_t x = 0; x < m_fx.size(); ++x) {
                row.green[x] = m_quantise((1.0 - row.level[x]) * m_brightness);
            }
        }
    }

    LevelSamples level(double raw) const {
        return {m_quantise(raw * m_brightness), m_quantise((1.0 - raw) * m_brightness)};
    }

    /// Sets the pixels [from, to) of \p row to \p samples.
    void fillRun(RowSamples& row, int from, int to, const LevelSamples& samples) const {
        std::fill(row.red.begin() + from, row.red.begin() + to, samples.red);
        if (m_colour) {
            std::fill(row.green.begin() + from, row.green.begin() + to, samples.green);
        }
    }

    FrameSetup m_setup;
    TestPattern m_pattern;
    double m_brightness;
    Quantiser m_quantise;
    bool m_colour;
    std::vector<double> m_fx; // x scaled to [0, 1], per column
};

/// Writes samples one after another in any layout that canFillIntensity accepts: 8-bit bytes,
/// 16-bit little-endian words, or packed samples as one bit stream starting at the lowest bit of
/// the first byte.
class SampleStore {
public:
    SampleStore(std::uint8_t* out, const SDK::PixelFormatInfo& format)
        : m_out(out), m_bits(format.validBits),
          m_layout(format.packed                  ? Layout::Packed
                   : format.bitsPerSample() == 16 ? Layout::Word
                                                  : Layout::Byte) {}

    /// Appends \p samples, each below `1 << validBits`.
    void put(const std::vector<std::uint16_t>& samples) {
        switch (m_layout) {
        case Layout::Byte:
            for (const std::uint16_t sample : samples) {
                *m_out++ = static_cast<std::uint8_t>(sample);
            }
            break;
        case Layout::Word:
            for (const std::uint16_t sample : samples) {
                storeMono16(m_out, sample);
                m_out += 2;
            }
            break;
        case Layout::Packed:
            pack(samples);
            break;
        }
    }

    /// Writes the bits still pending into the last byte; its bits beyond the stream stay.
    void finish() {
        if (m_pending > 0) {
            const auto mask = static_cast<std::uint8_t>((1u << m_pending) - 1u);
            *m_out = static_cast<std::uint8_t>((*m_out & ~mask) | (m_accumulator & mask));
        }
    }

private:
    enum class Layout { Byte, Word, Packed };

    void pack(const std::vector<std::uint16_t>& samples) {
        for (const std::uint16_t sample : samples) {
            m_accumulator |= static_cast<std::uint64_t>(sample) << m_pending;
            m_pending += m_bits;
            while (m_pending >= 8) {
                *m_out++ = static_cast<std::uint8_t>(m_accumulator);
                m_accumulator >>= 8;
                m_pending -= 8;
            }
        }
    }

    std::uint8_t* m_out;
    unsigned m_bits;
    Layout m_layout;
    std::uint64_t m_accumulator = 0; // the bits not yet written, lowest first
    unsigned m_pending = 0;          // how many there are, below 8 between samples
};

/// Puts the frame number's overlay over row \p y: digits at the format's maximum, the box 0.
void overlayRow(const NumberOverlay& overlay, int y, std::uint16_t digit, bool colour,
                RowSamples& row) {
    if (y < overlay.top() || y >= overlay.bottom()) {
        return;
    }
    const int end = std::min(static_cast<int>(row.red.size()), overlay.right());
    for (int x = overlay.left(); x < end; ++x) {
        const std::uint16_t value = overlay.at(x, y) == NumberOverlay::Digit ? digit : 0;
        const auto i = static_cast<std::size_t>(x);
        row.red[i] = value;
        if (colour) {
            row.green[i] = value;
            row.blue[i] = value;
        }
    }
}

/// Interleaves one row's channels in the format's order into \p samples; 4:2:2 chroma is
/// neutral and alpha opaque.
void interleave(const RowSamples& row, const SDK::PixelFormatInfo& format, Quantiser quantise,
                std::vector<std::uint16_t>& samples) {
    const bool swap = format.png == SDK::PngForm::Bgr8 || format.png == SDK::PngForm::Bgra8;
    const std::vector<std::uint16_t>& first = swap ? row.blue : row.red;
    const std::vector<std::uint16_t>& third = swap ? row.red : row.blue;
    const std::uint16_t chroma = quantise(0.5);
    const std::uint16_t alpha = quantise(1.0);
    std::size_t i = 0;
    for (std::size_t x = 0; x < row.red.size(); ++x) {
        if (format.channels == 2) {
            samples[i++] = row.red[x];
            samples[i++] = chroma;
            continue;
        }
        samples[i++] = first[x];
        samples[i++] = row.green[x];
        samples[i++] = third[x];
        if (format.channels == 4) {
            samples[i++] = alpha;
        }
    }
}
} // namespace

bool canFillIntensity(const SDK::PixelFormatInfo& format) {
    const unsigned sampleBits = format.bitsPerSample();
    const bool layout =
        format.packed ? format.channels == 1 : (sampleBits == 8 || sampleBits == 16);
    return layout && format.sample == SDK::SampleKind::Unsigned && format.channels <= 4 &&
           format.validBits <= 16;
}

void fillIntensity(std::uint8_t* out, const FrameSetup& setup, const SDK::PixelFormatInfo& format,
                   TestPattern pattern, double brightness) {
    if (setup.width <= 0 || setup.height <= 0) {
        return;
    }
    const Quantiser quantise(format.validBits);
    const bool colour = format.channels >= 3;
    const PatternRows rows(setup, pattern, brightness, quantise, colour);
    const NumberOverlay overlay(setup.width, setup.height, setup.frame);
    const auto width = static_cast<std::size_t>(setup.width);
    RowSamples row{std::vector<std::uint16_t>(width),
                   std::vector<std::uint16_t>(colour ? width : 0),
                   std::vector<std::uint16_t>(colour ? width : 0), std::vector<double>(width)};
    std::vector<std::uint16_t> samples(format.channels > 1 ? width * format.channels : 0);
    SampleStore store(out, format);
    for (int y = 0; y < setup.height; ++y) {
        rows.draw(y, row);
        overlayRow(overlay, y, quantise(1.0), colour, row);
        if (format.channels == 1) {
            store.put(row.red);
        } else {
            interleave(row, format, quantise, samples);
            store.put(samples);
        }
    }
    store.finish();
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
    const NumberOverlay overlay(width, height, number);
    for (int y = overlay.top(); y < std::min(height, overlay.bottom()); ++y) {
        for (int x = overlay.left(); x < std::min(width, overlay.right()); ++x) {
            const int mark = overlay.at(x, y);
            std::uint8_t* pixel = out + (static_cast<std::size_t>(y) * width + x) * pixelBytes;
            std::fill(pixel, pixel + pixelBytes, mark == NumberOverlay::Digit ? 0xFF : 0x00);
        }
    }
}

} // namespace Ostrel::Simcam
