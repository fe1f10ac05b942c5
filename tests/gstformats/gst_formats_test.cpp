// The table of pixel formats with a GStreamer form (gstreamer/formats), which the source element
// and the gst camera plug-in share: pure data, tested without GStreamer.

#include <Ostrel/GStreamer/Formats.h>
#include <gtest/gtest.h>
#include <string>

namespace GstTable {

// Each row's two directions lead to the same row, and no two rows share either key, so the
// source element and the GStreamer camera agree on every format.
TEST(GstFormats, EachRowRoundTripsBothWays) {
    for (const Ostrel::GStreamer::GstFormat& row : Ostrel::GStreamer::gstFormats()) {
        SCOPED_TRACE(std::string(row.pixelFormat));
        const auto byName = Ostrel::GStreamer::gstFormatOf(row.pixelFormat);
        ASSERT_TRUE(byName);
        EXPECT_EQ(byName->format, row.format);
        const auto byCaps = Ostrel::GStreamer::gstFormatOf(row.mediaType, row.format);
        ASSERT_TRUE(byCaps);
        EXPECT_EQ(byCaps->pixelFormat, row.pixelFormat);
    }
}

TEST(GstFormats, FormatsWithoutAnExactFormHaveNone) {
    for (const char* name : {"Mono10", "Mono12p", "BayerRG16", "Coord3D_C16", "mono8", ""}) {
        EXPECT_FALSE(Ostrel::GStreamer::gstFormatOf(name)) << name;
    }
    EXPECT_FALSE(Ostrel::GStreamer::gstFormatOf(Ostrel::GStreamer::kGstBayerVideo, "GRAY8"));
    EXPECT_FALSE(Ostrel::GStreamer::gstFormatOf(Ostrel::GStreamer::kGstRawVideo, "rggb"));
}

} // namespace GstTable
