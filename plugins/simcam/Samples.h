#ifndef OSTREL_SIMCAM_SAMPLES_H
#define OSTREL_SIMCAM_SAMPLES_H

#include <cstdint>

namespace Ostrel::Simcam {

/// Stores a 16-bit sample little-endian at \p pixel.
inline void storeMono16(std::uint8_t* pixel, std::uint16_t value) {
    pixel[0] = static_cast<std::uint8_t>(value & 0xFFu);
    pixel[1] = static_cast<std::uint8_t>(value >> 8);
}

} // namespace Ostrel::Simcam

#endif // OSTREL_SIMCAM_SAMPLES_H
