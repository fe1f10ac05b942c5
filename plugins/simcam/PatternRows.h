#ifndef OSTREL_SIMCAM_PATTERN_ROWS_H
#define OSTREL_SIMCAM_PATTERN_ROWS_H

// The rows of simcam's intensity patterns, as samples per colour channel before a format's
// layout (see fillIntensity in Patterns.h).

#include "Patterns.h"
#include "Rounding.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Ostrel::Simcam {

/// A level as a format stores it: clipped to [0, 1], scaled to the valid bits, rounded half away
/// from zero.
class Quantiser {
public:
    explicit Quantiser(unsigned validBits) : m_max(static_cast<double>((1u << validBits) - 1u)) {}

    std::uint16_t operator()(double level) const {
        return roundHalfAway(std::min(std::max(level, 0.0), 1.0) * m_max); // as std::clamp
    }

    /// The same for a \p level known to be in [0, 1], without the clipping (which keeps a loop
    /// of it from vectorizing).
    std::uint16_t unclipped(double level) const { return roundHalfAway(level * m_max); }

    /// The largest sample, `2^validBits - 1`.
    std::uint32_t largest() const { return static_cast<std::uint32_t>(m_max); }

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
                bool colour);

    /// Fills the samples of row \p y, each array `setup.width` long.
    void draw(int y, RowSamples& row) const;

    /// Whether row \p y has the same samples as row `y - 1` (false for the first row).
    bool sameAsAbove(int y) const;

private:
    double rowLevel(int y) const;
    void gradient(double fy, RowSamples& row) const;
    bool gradientInSteps(double fy, RowSamples& row) const;
    void checkerboard(int y, RowSamples& row) const;
    void movingBar(RowSamples& row) const;
    void noise(int y, RowSamples& row) const;
    void quantiseLevels(RowSamples& row) const;
    LevelSamples level(double raw) const;
    void fillRun(RowSamples& row, int from, int to, const LevelSamples& samples) const;
    /// Whether levels in [0, 1] stay there once multiplied by the brightness.
    bool brightnessKeepsUnitRange() const { return m_brightness >= 0.0 && m_brightness <= 1.0; }

    FrameSetup m_setup;
    TestPattern m_pattern;
    double m_brightness;
    Quantiser m_quantise;
    bool m_colour;
    std::vector<double> m_fx; // x scaled to [0, 1], per column
};

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_PATTERN_ROWS_H
