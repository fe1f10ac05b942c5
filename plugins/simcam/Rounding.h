#ifndef OSTREL_SIMCAM_ROUNDING_H
#define OSTREL_SIMCAM_ROUNDING_H

#include <cstdint>

namespace Ostrel::Simcam {

/// std::lround for a \p value in [0, 65535], without the library call: the whole part, plus one
/// when the fraction is a half or more. `value - whole` is exact for whole = trunc(value) >=
/// value / 2, and so is twice it, whose whole part is 1 exactly when the fraction is a half or
/// more: 0.49999999999999994 stays 0 where floor(value + 0.5) would give 1. Conversions and
/// arithmetic only, no comparison, so that a loop of them vectorizes without any floating-point
/// flag (a comparison is a possible trap that the compiler keeps scalar).
inline std::uint16_t roundHalfAway(double value) {
    const auto whole = static_cast<std::int32_t>(value);
    const auto up = static_cast<std::int32_t>((value - static_cast<double>(whole)) * 2.0);
    return static_cast<std::uint16_t>(whole + up);
}

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_ROUNDING_H
