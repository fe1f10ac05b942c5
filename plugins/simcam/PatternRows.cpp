#include "PatternRows.h"

#include "Blocks.h"

#include <cstddef>
#include <limits>

namespace Ostrel::Simcam {

namespace {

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

/// Fills out[x] = q(x) for every x in [0, width), for a q that never decreases, by finding where
/// its value changes: a run costs a few calls of q, guessed to be as long as the one before, then
/// searched from there.
template <typename Step> void fillSteps(Step q, std::uint16_t* out, int width) {
    int guess = 1;
    for (int x = 0; x < width;) {
        const std::uint16_t value = q(x);
        int last = x;      // q(last) == value
        int after = width; // q(after) != value, or the end of the row
        const int probe = std::min(width - 1, x + guess - 1);
        if (q(probe) == value) {
            last = probe;
            for (int step = 1; last + step < width; step *= 2) { // gallop forwards
                if (q(last + step) != value) {
                    after = last + step;
                    break;
                }
                last += step;
            }
        } else {
            after = probe;
            for (int step = 1; after - step > x; step *= 2) { // gallop backwards
                if (q(after - step) == value) {
                    last = after - step;
                    break;
                }
                after -= step;
            }
        }
        while (after - last > 1) { // bisect: q(last) == value, q(after) != value
            const int middle = last + (after - last) / 2;
            (q(middle) == value ? last : after) = middle;
        }
        forEachIndex(static_cast<std::size_t>(after - x), [out, x, value](std::size_t i) {
            out[static_cast<std::size_t>(x) + i] = value;
        });
        guess = after - x;
        x = after;
    }
}

} // namespace

PatternRows::PatternRows(const FrameSetup& setup, TestPattern pattern, double brightness,
                         Quantiser quantise, bool colour)
    : m_setup(setup), m_pattern(pattern), m_brightness(brightness), m_quantise(quantise),
      m_colour(colour) {
    for (int x = 0; x < setup.width; ++x) {
        m_fx.push_back(setup.width > 1 ? static_cast<double>(x) / (setup.width - 1) : 0.0);
    }
}

void PatternRows::draw(int y, RowSamples& row) const {
    const double fy = rowLevel(y);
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

bool PatternRows::sameAsAbove(int y) const {
    constexpr int cell = 32; // of the checkerboard
    const bool samePattern = m_pattern == TestPattern::MovingBar ||
                             (m_pattern == TestPattern::Checkerboard && y % cell != 0);
    return y > 0 && samePattern &&
           (!m_colour ||
            m_quantise(rowLevel(y) * m_brightness) == m_quantise(rowLevel(y - 1) * m_brightness));
}

/// y scaled to [0, 1].
double PatternRows::rowLevel(int y) const {
    return m_setup.height > 1 ? static_cast<double>(y) / (m_setup.height - 1) : 0.0;
}

/// The level of (x, y) is the mean of x and y, each scaled to [0, 1].
void PatternRows::gradient(double fy, RowSamples& row) const {
    if (gradientInSteps(fy, row)) {
        return;
    }
    const double* fx = m_fx.data();
    if (brightnessKeepsUnitRange() && !m_colour &&
        (m_brightness == 0.0 || m_brightness >= 2 * std::numeric_limits<double>::min())) {
        // In one pass, without clipping. Halving is exact for these sums and brightnesses, so
        // (sum / 2) * brightness and sum * (brightness / 2) are the same one rounding.
        std::uint16_t* red = row.red.data();
        const double halfBrightness = m_brightness / 2.0;
        const Quantiser quantise = m_quantise;
        forEachIndex(m_fx.size(), [=](std::size_t x) {
            red[x] = quantise.unclipped((fx[x] + fy) * halfBrightness);
        });
        return;
    }
    double* levels = row.level.data();
    forEachIndex(m_fx.size(), [&](std::size_t x) { levels[x] = (fx[x] + fy) / 2.0; });
    quantiseLevels(row);
}

/// A grey gradient row in runs of equal samples, when its samples change seldom enough along the
/// row (few valid bits, a wide image) for that to pay. The samples never decrease along the row,
/// as every step from x to the sample keeps the order. \returns false when it does not pay.
bool PatternRows::gradientInSteps(double fy, RowSamples& row) const {
    constexpr int s_shortestRun = 8; // on average; shorter runs cost more searching than they save
    if (m_colour || !(m_brightness >= 0.0)) {
        return false;
    }
    const double* fx = m_fx.data();
    const double brightness = m_brightness;
    const Quantiser quantise = m_quantise;
    const auto sample = [fx, fy, brightness, quantise](int x) {
        return quantise((fx[x] + fy) / 2.0 * brightness);
    };
    const int width = m_setup.width;
    if (width < s_shortestRun * (sample(width - 1) - sample(0) + 1)) {
        return false;
    }
    fillSteps(sample, row.red.data(), width);
    return true;
}

/// Cells of 32 x 32 pixels, 0.8 where the sum of the cell's column and row is even, else 0.2.
void PatternRows::checkerboard(int y, RowSamples& row) const {
    constexpr int cell = 32;
    const LevelSamples high = level(0.8);
    const LevelSamples low = level(0.2);
    for (int x = 0; x < m_setup.width; x += cell) {
        const bool even = ((x / cell) + (y / cell)) % 2 == 0;
        fillRun(row, x, std::min(m_setup.width, x + cell), even ? high : low);
    }
}

/// A bar of 0.9 a sixteenth of the width wide on 0.1, moving 8 pixels a frame and wrapping.
void PatternRows::movingBar(RowSamples& row) const {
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
void PatternRows::noise(int y, RowSamples& row) const {
    double* levels = row.level.data();
    const auto row32 = static_cast<std::uint32_t>(y);
    const std::uint32_t frame = m_setup.frame;
    const std::uint32_t seed = m_setup.seed;
    if (m_brightness == 1.0 && !m_colour) {
        // The level h / 2^24 of 24 hash bits h, times the largest sample m, is h * m / 2^24
        // exactly in doubles (h * m < 2^40): rounded half away, (h * m + 2^23) / 2^24.
        std::uint16_t* red = row.red.data();
        const std::uint64_t largest = m_quantise.largest();
        forEachIndex(m_fx.size(), [&](std::size_t x) {
            const std::uint32_t hash = hashPixel(static_cast<std::uint32_t>(x), row32, frame, seed);
            red[x] = static_cast<std::uint16_t>(((hash >> 8) * largest + (1u << 23)) >> 24);
        });
        return;
    }
    forEachIndex(m_fx.size(), [&](std::size_t x) {
        const std::uint32_t hash = hashPixel(static_cast<std::uint32_t>(x), row32, frame, seed);
        levels[x] = static_cast<double>(hash >> 8) / static_cast<double>(1u << 24);
    });
    quantiseLevels(row);
}

/// Quantises row.level times the brightness into red and its complement into green.
void PatternRows::quantiseLevels(RowSamples& row) const {
    const double* levels = row.level.data();
    const double brightness = m_brightness;
    std::uint16_t* red = row.red.data();
    std::uint16_t* green = row.green.data();
    if (brightnessKeepsUnitRange()) { // and levels are in [0, 1]
        forEachIndex(m_fx.size(),
                     [&](std::size_t x) { red[x] = m_quantise.unclipped(levels[x] * brightness); });
        if (m_colour) {
            forEachIndex(m_fx.size(), [&](std::size_t x) {
                green[x] = m_quantise.unclipped((1.0 - levels[x]) * brightness);
            });
        }
        return;
    }
    for (std::size_t x = 0; x < m_fx.size(); ++x) {
        red[x] = m_quantise(levels[x] * brightness);
    }
    if (m_colour) {
        for (std::size_t x = 0; x < m_fx.size(); ++x) {
            green[x] = m_quantise((1.0 - levels[x]) * brightness);
        }
    }
}

LevelSamples PatternRows::level(double raw) const {
    return {m_quantise(raw * m_brightness), m_quantise((1.0 - raw) * m_brightness)};
}

/// Sets the pixels [from, to) of \p row to \p samples.
void PatternRows::fillRun(RowSamples& row, int from, int to, const LevelSamples& samples) const {
    std::fill(row.red.begin() + from, row.red.begin() + to, samples.red);
    if (m_colour) {
        std::fill(row.green.begin() + from, row.green.begin() + to, samples.green);
    }
}

} // namespace Ostrel::Simcam
