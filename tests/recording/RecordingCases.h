#ifndef OSTREL_TESTS_RECORDING_RECORDINGCASES_H
#define OSTREL_TESTS_RECORDING_RECORDINGCASES_H

// Frames for the recorder's tests: SDK images with a known byte pattern (check_recording.py
// computes the same), and the description of what a recording of them must hold, which
// check_recording.py compares with the file as h5py reads it.

#include <Ostrel/Recording/Recorder.h>
#include <Ostrel/SDK/Image.h>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace recordingcases {

/// One part of a test image, and how h5py must see its pixels.
struct PartCase {
    std::string label;
    std::string format;
    std::int32_t width;
    std::int32_t height;
    std::uint64_t size;     ///< bytes (0: width × height × the format's bytes per pixel)
    std::string dtype;      ///< NumPy's, e.g. "<u2"
    std::vector<int> shape; ///< one frame's shape in the file
    std::string layout;     ///< "image" or "bytes"
    std::string name;       ///< the part's group in the segment
};

/// Byte \p j of part \p part of frame \p number.
inline std::uint8_t pixel(std::uint64_t number, std::uint64_t part, std::uint64_t j) {
    return static_cast<std::uint8_t>((number * 131 + part * 17 + j * 7) % 251);
}

/// An image numbered \p number with \p parts, each filled with the pattern.
inline std::unique_ptr<Ostrel::SDK::Image> makeImage(std::uint64_t number,
                                                     const std::vector<PartCase>& parts) {
    auto image = std::make_unique<Ostrel::SDK::Image>();
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const PartCase& part = parts[index];
        std::vector<std::uint8_t> bytes(part.size);
        for (std::uint64_t j = 0; j < part.size; ++j) {
            bytes[j] = pixel(number, index, j);
        }
        Ostrel::SDK::ImageDetail detail(
            {"sim-0", part.label},
            {static_cast<std::uint32_t>(number), part.width, part.height, part.format},
            {"Slave", std::to_string(1000 * number + index)});
        detail.addMetadata("exposure", 10.5);
        image->addImagePart(bytes.data(), bytes.size(), detail);
    }
    image->addCustomField("note", std::string("frame ") + std::to_string(number));
    return image;
}

/// What a segment of frames made from \p parts must hold; frames are added with addFrame.
inline nlohmann::json segmentOf(const std::vector<PartCase>& parts) {
    nlohmann::json segment{{"parts", nlohmann::json::array()}, {"frames", nlohmann::json::array()}};
    for (const PartCase& part : parts) {
        segment["parts"].push_back({{"name", part.name},
                                    {"label", part.label},
                                    {"format", part.format},
                                    {"width", part.width},
                                    {"height", part.height},
                                    {"size", part.size},
                                    {"layout", part.layout},
                                    {"dtype", part.dtype},
                                    {"shape", part.shape}});
    }
    return segment;
}

/// Adds \p frame's expected rows to \p segment.
inline void addFrame(nlohmann::json& segment, const Ostrel::Recording::FrameRecord& frame) {
    nlohmann::json parts = nlohmann::json::array();
    for (const Ostrel::Recording::PartRecord& part : frame.parts) {
        parts.push_back({{"sequence", part.sequence},
                         {"id", part.id},
                         {"timestamp", part.timestamp},
                         {"ptp_timestamp", part.ptpTimestamp},
                         {"ptp_status", part.ptpStatus}});
    }
    segment["frames"].push_back({{"number", frame.number},
                                 {"timestamp", frame.timestamp},
                                 {"metadata", frame.metadata},
                                 {"parts", parts}});
}

/// A single Mono8 part "intensity" of \p width × \p height.
inline std::vector<PartCase> mono8(std::int32_t width, std::int32_t height) {
    const auto size = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    return {
        {"intensity", "Mono8", width, height, size, "|u1", {height, width}, "image", "intensity"}};
}

} // namespace recordingcases

#endif // OSTREL_TESTS_RECORDING_RECORDINGCASES_H
