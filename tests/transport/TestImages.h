#ifndef OSTREL_TESTS_TRANSPORT_TESTIMAGES_H
#define OSTREL_TESTS_TRANSPORT_TESTIMAGES_H

// Images with known bytes for the transport tests, and their wire-format frames.

#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

namespace transport_test {

namespace sdk = Ostrel::SDK;

struct PartLayout {
    std::int32_t width;
    std::int32_t height;
    std::string format;
    std::size_t bytesPerPixel; // for formats the SDK does not know, the size to use anyway
    bool withCrc = true;
};

/// Formats of one, two and three bytes per pixel, in one small image.
inline std::vector<PartLayout> threeParts() {
    return {{4, 3, "Mono8", 1}, {4, 3, "Mono16", 2}, {2, 2, "RGB8", 3}};
}

/// Byte j of part p of frame `sequence`: different for every frame, part and position.
inline std::uint8_t patternByte(std::uint32_t sequence, std::size_t part, std::size_t j) {
    return static_cast<std::uint8_t>(sequence * 31u + part * 7u + j * 13u + (j >> 8));
}

inline std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data, size));
}

/// An image of camera `camera` with frame number `sequence`, one part per layout (label "part<i>"),
/// filled with patternByte and carrying each part's "crc32" where its layout asks for it.
inline std::unique_ptr<sdk::Image> makeImage(std::uint32_t sequence,
                                             const std::vector<PartLayout>& layouts = threeParts(),
                                             const std::string& camera = "cam-0") {
    auto image = std::make_unique<sdk::Image>();
    for (std::size_t p = 0; p < layouts.size(); ++p) {
        const PartLayout& layout = layouts[p];
        const std::size_t size = static_cast<std::size_t>(layout.width) *
                                 static_cast<std::size_t>(layout.height) * layout.bytesPerPixel;
        auto data = std::make_unique<sdk::ImageData>(size);
        for (std::size_t j = 0; j < size; ++j) {
            data->data()[j] = patternByte(sequence, p, j);
        }
        const std::uint32_t crc = crc32Of(data->data(), size);
        sdk::ImageDetail detail(
            sdk::CameraInformation(camera, "part" + std::to_string(p)),
            sdk::ImageInformation(sequence, layout.width, layout.height, layout.format),
            sdk::PTPInformation("Disabled", "0"));
        if (layout.withCrc) {
            detail.addMetadata("crc32", crc);
        }
        image->addImagePart(std::move(data), detail);
    }
    return image;
}

/// The wire-format frames of `image`: metadata text, then every buffer.
inline std::vector<std::string> framesOf(sdk::Image& image) {
    const sdk::ZmqPayload& payload = *image.zmqPayload();
    std::vector<std::string> frames{payload.metadataJson};
    for (const auto& [address, size] : payload.buffers) {
        frames.emplace_back(reinterpret_cast<const char*>(address), static_cast<std::size_t>(size));
    }
    return frames;
}

} // namespace transport_test

#endif // OSTREL_TESTS_TRANSPORT_TESTIMAGES_H
