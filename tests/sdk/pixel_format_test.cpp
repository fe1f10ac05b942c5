// The pixel-format table against facts worked out by hand from how each layout stores its
// pixels, not from the table's own columns.
#include <Ostrel/SDK/PixelFormat.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>

namespace sdk = Ostrel::SDK;

namespace {

// Usable in constant expressions: the header promises constexpr.
static_assert(sdk::pixelFormatInfo("Mono16")->imageBytes(2, 2) == 8);
static_assert(!sdk::pixelFormatInfo("NotAFormat").has_value());

struct ByteCountCase {
    std::string_view format;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t bytes;
};

// Byte counts of known examples. Packed: Mono10p puts 4 pixels in 5 bytes, Mono12p and
// Mono12Packed 2 pixels in 3 bytes, Mono10Packed 2 pixels (10 bits each, 2 bits unused) in 3
// bytes; a packed image is one bit stream, so an odd tail still takes whole bytes.
const ByteCountCase s_byteCounts[] = {
    {"Mono8", 640, 480, 307200},
    {"Mono10", 640, 480, 614400},
    {"Mono16", 3, 1, 6},
    {"Mono10p", 4, 1, 5},
    {"Mono10p", 3, 1, 4},
    {"Mono10p", 640, 480, 384000},
    {"Mono10Packed", 2, 1, 3},
    {"Mono12p", 2, 1, 3},
    {"Mono12p", 5, 1, 8},
    {"Mono12Packed", 4, 2, 12},
    {"BayerRG12p", 2048, 1536, 4718592},
    {"BayerGB10p", 1920, 1080, 2592000},
    {"RGB8", 2, 2, 12},
    {"BGRa8", 2, 2, 16},
    {"YUV422_8", 4, 2, 16},
    {"Coord3D_ABC32f", 10, 10, 1200},
    {"Coord3D_C16", 1024, 768, 1572864},
    {"Mono8", 0, 480, 0},
};

TEST(PixelFormat, ByteCountsOfKnownImages) {
    for (const ByteCountCase& c : s_byteCounts) {
        const auto info = sdk::pixelFormatInfo(c.format);
        ASSERT_TRUE(info.has_value()) << c.format;
        EXPECT_EQ(info->imageBytes(c.width, c.height), c.bytes)
            << c.format << " " << c.width << "x" << c.height;
    }
}

TEST(PixelFormat, ByteCountThatDoesNotFitIsEmpty) {
    const auto rgb = sdk::pixelFormatInfo("Coord3D_ABC32f");
    ASSERT_TRUE(rgb.has_value());
    EXPECT_FALSE(rgb->imageBytes(std::uint64_t{1} << 32, std::uint64_t{1} << 32).has_value());
    EXPECT_FALSE(rgb->imageBytes(std::uint64_t{1} << 30, std::uint64_t{1} << 30).has_value());
    EXPECT_TRUE(rgb->imageBytes(std::uint64_t{1} << 20, std::uint64_t{1} << 20).has_value());
    EXPECT_FALSE(rgb->imageBytes(~std::uint64_t{0}, 2).has_value());
}

struct LayoutCase {
    std::string_view format;
    unsigned channels;
    unsigned validBits;
    bool packed;
    sdk::BayerPattern bayer;
    sdk::PngForm png;
};

const LayoutCase s_layouts[] = {
    {"Mono8", 1, 8, false, sdk::BayerPattern::None, sdk::PngForm::Gray8},
    {"Mono12", 1, 12, false, sdk::BayerPattern::None, sdk::PngForm::Gray16},
    {"Mono12Packed", 1, 12, true, sdk::BayerPattern::None, sdk::PngForm::None},
    {"BayerRG8", 1, 8, false, sdk::BayerPattern::RG, sdk::PngForm::Gray8},
    {"BayerGR16", 1, 16, false, sdk::BayerPattern::GR, sdk::PngForm::Gray16},
    {"BayerBG10p", 1, 10, true, sdk::BayerPattern::BG, sdk::PngForm::None},
    {"BayerGB12Packed", 1, 12, true, sdk::BayerPattern::GB, sdk::PngForm::None},
    {"RGB8", 3, 8, false, sdk::BayerPattern::None, sdk::PngForm::Rgb8},
    {"BGR8", 3, 8, false, sdk::BayerPattern::None, sdk::PngForm::Bgr8},
    {"RGBa8", 4, 8, false, sdk::BayerPattern::None, sdk::PngForm::Rgba8},
    {"YCbCr422_8", 2, 8, false, sdk::BayerPattern::None, sdk::PngForm::None},
    {"Coord3D_C16", 1, 16, false, sdk::BayerPattern::None, sdk::PngForm::Gray16},
    {"Coord3D_C32f", 1, 32, false, sdk::BayerPattern::None, sdk::PngForm::None},
};

TEST(PixelFormat, LayoutOfEachFamily) {
    for (const LayoutCase& c : s_layouts) {
        const auto info = sdk::pixelFormatInfo(c.format);
        ASSERT_TRUE(info.has_value()) << c.format;
        EXPECT_EQ(info->channels, c.channels) << c.format;
        EXPECT_EQ(info->validBits, c.validBits) << c.format;
        EXPECT_EQ(info->packed, c.packed) << c.format;
        EXPECT_EQ(info->bayer, c.bayer) << c.format;
        EXPECT_EQ(info->isBayer(), c.bayer != sdk::BayerPattern::None) << c.format;
        EXPECT_EQ(info->png, c.png) << c.format;
    }
}

// Names are matched exactly: near spellings are unknown, never guessed.
TEST(PixelFormat, UnknownNamesAreUnknown) {
    for (std::string_view name : {"", "mono8", "Mono8 ", "Mono", "Mono9", "RGB", "BayerXY8"}) {
        EXPECT_FALSE(sdk::pixelFormatInfo(name).has_value()) << "'" << name << "'";
    }
    EXPECT_FALSE(sdk::pixelFormatInfo(std::string_view("Mono8\0", 6)).has_value());
}

// Rules every row must keep, whatever is added later.
TEST(PixelFormat, EveryRowIsConsistent) {
    std::set<std::string_view> names;
    for (const sdk::PixelFormatInfo& info : sdk::pixelFormats()) {
        EXPECT_TRUE(names.insert(info.name).second) << "twice: " << info.name;
        ASSERT_GT(info.channels, 0u) << info.name;
        EXPECT_LE(info.validBits, info.bitsPerSample()) << info.name;
        EXPECT_EQ(info.bitsPerPixel % info.channels, 0u) << info.name;
        // Unpacked samples fill whole bytes; a PNG form needs unpacked 8- or 16-bit samples.
        if (!info.packed) {
            EXPECT_EQ(info.bitsPerPixel % 8, 0u) << info.name;
        }
        if (info.hasPngForm()) {
            EXPECT_FALSE(info.packed) << info.name;
            EXPECT_TRUE(info.bitsPerSample() == 8 || info.bitsPerSample() == 16) << info.name;
            EXPECT_EQ(info.sample, sdk::SampleKind::Unsigned) << info.name;
        }
        EXPECT_EQ(sdk::pixelFormatInfo(info.name)->name, info.name);
    }
    EXPECT_EQ(names.size(), sdk::pixelFormats().size());
}

} // namespace
