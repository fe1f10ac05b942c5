#ifndef OSTREL_SIMCAM_NUMBER_OVERLAY_H
#define OSTREL_SIMCAM_NUMBER_OVERLAY_H

// The frame number that simcam burns into its images (see burnNumber in Patterns.h).

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrel::Simcam {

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
        : m_digits(Text::decimal(number)), m_scale(std::max(1, std::min(width, height) / 96)),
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

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_NUMBER_OVERLAY_H
