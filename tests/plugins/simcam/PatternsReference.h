#ifndef OSTREL_TEST_SIMCAM_PATTERNS_REFERENCE_H
#define OSTREL_TEST_SIMCAM_PATTERNS_REFERENCE_H

// The reference of simcam's intensity pixels: the earlier per-pixel drawing, kept unchanged so
// that the tests can prove the faster drawing writes exactly the same bytes.

#include "Patterns.h"

namespace Ostrel::Simcam::Reference {

/// Ostrel::Simcam::fillIntensity as it drew pixel by pixel; same contract.
void fillIntensity(std::uint8_t* out, const FrameSetup& setup, const SDK::PixelFormatInfo& format,
                   TestPattern pattern, double brightness);

} // namespace Ostrel::Simcam::Reference

#endif // OSTREL_TEST_SIMCAM_PATTERNS_REFERENCE_H
