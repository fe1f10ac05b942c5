#ifndef OSTREL_SIMCAM_ROUNDING_H
#define OSTREL_SIMCAM_ROUNDING_H

#include <cstdint>

namespace Ostrel::Simcam {

/// std::lround for a \p value in [0, 65535], without the library call: the whole part, plus one
/// when the fraction is a half or more. `value - whole` is exact for whole = trunc(value) >=
/// value / 2, so 0.49999999999999994 stays 0 where floor(value + 0.5) would give 1. Written in
/// doubles with no branch, so that a loop of them vectorizes (see CMakeLists.txt).
inline std::uint16_t roundHalfAway(double value) {
    const auto whole = static_cast<double>(static_cast<std::int32_t>(value));
    const double up = value - whole >= 0.5 ? 1.0 : 0.0;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(whole + up));
}

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_ROUNDING_H
