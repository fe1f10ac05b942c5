#ifndef OSTREL_GST_SAMPLEIMAGE_H
#define OSTREL_GST_SAMPLEIMAGE_H

// A GStreamer sample as a one-part Ostrel image: the pixel bytes handed over without a copy when
// the buffer holds tightly packed rows, copied once otherwise (padded rows).

#include <Ostrel/SDK/Image.h>
#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <string>

namespace Ostrel::Gst {

/// What the image says besides the sample itself.
struct PartFacts {
    std::string cameraId;
    std::uint32_t sequence;
    std::uint64_t drops; ///< samples dropped from the queue so far
};

/// Makes the image of \p sample, which it takes over (also when it throws).
/// The part's metadata: "pts" and "duration" (nanoseconds as decimal texts, absent when the buffer
/// has none), "caps" (the sample's caps text), "drops" and "copied" (whether the bytes were
/// copied). \throws Ostrel::SDK::CameraException when the caps are not video of a known pixel
/// format or
///         the buffer is smaller than they say.
std::unique_ptr<Ostrel::SDK::Image> imageOfSample(GstSample* sample, const PartFacts& facts);

} // namespace Ostrel::Gst

#endif // OSTREL_GST_SAMPLEIMAGE_H
