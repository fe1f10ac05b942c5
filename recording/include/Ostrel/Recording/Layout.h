#ifndef OSTREL_RECORDING_LAYOUT_H
#define OSTREL_RECORDING_LAYOUT_H

/// \file
/// The names of a recording file's groups, datasets and attributes, written once for the
/// recorder and the replay camera (docs/reference/recording-file.md describes the layout).

#include <cstdint>
#include <string>

namespace Ostrel::Recording::Layout {

/// The layout's version, the root attribute versionAttribute.
inline constexpr std::int64_t s_version = 1;

// Root attributes.
inline constexpr const char* s_versionAttribute = "ostrel_recording";
inline constexpr const char* s_plugin = "plugin";
inline constexpr const char* s_pluginVersion = "plugin_version";
inline constexpr const char* s_camera = "camera";
inline constexpr const char* s_endpoint = "endpoint";
inline constexpr const char* s_sdkVersion = "sdk_version";
inline constexpr const char* s_configuration = "configuration";
inline constexpr const char* s_startTime = "start_time";
inline constexpr const char* s_stopTime = "stop_time";
inline constexpr const char* s_imagesAcquired = "images_acquired";
inline constexpr const char* s_imagesWritten = "images_written";
inline constexpr const char* s_imagesDropped = "images_dropped";
inline constexpr const char* s_imagesNotWritten = "images_not_written";
inline constexpr const char* s_writeFailures = "write_failures";
inline constexpr const char* s_largestQueueDepth = "largest_queue_depth";
inline constexpr const char* s_framesMissing = "frames_missing";
inline constexpr const char* s_segments = "segments";
inline constexpr const char* s_error = "error";

/// Root dataset of missing frame-number ranges, uint64 [G, 2].
inline constexpr const char* s_gaps = "gaps";

// Segment groups, "segment_<k>", and their attributes.
inline constexpr const char* s_segmentPrefix = "segment_";
inline constexpr const char* s_index = "index";
inline constexpr const char* s_firstFrame = "first_frame";
inline constexpr const char* s_partCount = "part_count";

// The per-frame table of a segment.
inline constexpr const char* s_frames = "frames";
inline constexpr const char* s_number = "number";
inline constexpr const char* s_timestamp = "timestamp";
inline constexpr const char* s_metadataOffset = "metadata_offset";
inline constexpr const char* s_metadataSize = "metadata_size";
inline constexpr const char* s_metadata = "metadata";

// Part groups ("part_<index>" or the label, with a "part_<index>" link) and their contents.
inline constexpr const char* s_partPrefix = "part_";
inline constexpr const char* s_label = "label";
inline constexpr const char* s_pixelFormat = "pixel_format";
inline constexpr const char* s_width = "width";
inline constexpr const char* s_height = "height";
inline constexpr const char* s_frameBytes = "frame_bytes";
inline constexpr const char* s_layout = "layout";
inline constexpr const char* s_layoutImage = "image";
inline constexpr const char* s_layoutBytes = "bytes";
inline constexpr const char* s_pixels = "pixels";
inline constexpr const char* s_sequence = "sequence";
inline constexpr const char* s_id = "id";
inline constexpr const char* s_ptpTimestamp = "ptp_timestamp";
inline constexpr const char* s_ptpStatus = "ptp_status";

/// "segment_<index>".
std::string segmentName(std::uint64_t index);
/// "part_<index>".
std::string partLinkName(std::uint64_t index);

} // namespace Ostrel::Recording::Layout

#endif // OSTREL_RECORDING_LAYOUT_H
