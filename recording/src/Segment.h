#ifndef OSTREL_RECORDING_SEGMENT_H
#define OSTREL_RECORDING_SEGMENT_H

/// \file
/// One segment of a recording file (docs/reference/recording-file.md): its group, the frame
/// table, one group per part with its pixels and columns, and the rows gathered in memory until
/// they are written as whole chunks.

#include "Hdf5.h"

#include <Ostrel/Recording/Recorder.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Recording {

/// An extensible 1-D dataset whose rows are gathered in memory and appended in one write.
class Column {
public:
    /// Creates \p name in \p group with rows of \p type (\p rowBytes each), chunks of
    /// \p chunkRows rows.
    Column(hid_t group, const char* name, hid_t type, std::size_t rowBytes, hsize_t chunkRows);
    /// Gathers one row of rowBytes bytes.
    void add(const void* row);
    /// Gathers \p count rows at \p rows.
    void addRows(const void* rows, std::size_t count);
    /// Gathers \p text null-padded to the row width (it fits: Segment::fits checked it).
    void addText(const std::string& text);
    /// Appends the gathered rows to the dataset.
    void write();

private:
    Hdf5::Id m_dataset;
    Hdf5::Id m_type;
    std::size_t m_rowBytes;
    hsize_t m_rows = 0;
    std::vector<std::uint8_t> m_pending;
};

/// The pixels of one part: whole chunks of chunkRows frames, written directly (one frame per
/// chunk from the part's own memory; several frames gathered into one chunk buffer).
class PartPixels {
public:
    PartPixels(hid_t group, const PartRecord& part, hsize_t chunkRows, Compression compression);
    /// The frame's bytes: written at once (one frame a chunk) or copied into the chunk buffer.
    void add(const PartRecord& part);
    /// Writes the chunk buffer (at \p rows frames in all, a partial chunk at a flush).
    void write(hsize_t rows);

private:
    void writeChunk(const std::uint8_t* data, hsize_t chunk);

    Hdf5::Id m_dataset;
    std::size_t m_frameBytes;
    hsize_t m_chunkRows;
    int m_rank;
    Compression m_compression;
    hsize_t m_added = 0;   ///< frames gathered or written
    hsize_t m_written = 0; ///< frames in the dataset
    std::vector<std::uint8_t> m_chunk;
    std::vector<std::uint8_t> m_packed;
};

/// A segment being written.
class Segment {
public:
    /// Creates "segment_<index>" in \p file with the shape and text widths of \p first, whose
    /// position in the whole recording is \p firstFrame.
    Segment(hid_t file, std::uint64_t index, std::uint64_t firstFrame, const FrameRecord& first,
            Compression compression);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    /// Whether \p frame has this segment's parts and its texts fit the columns.
    bool fits(const FrameRecord& frame) const;
    /// Adds \p frame (which fits); when that completes a chunk, writes the gathered rows.
    /// Returns the frames written now (0 while a chunk is filling).
    std::uint64_t add(const FrameRecord& frame);
    /// Writes the gathered rows (a partial chunk too); returns how many frames that wrote.
    std::uint64_t write();
    /// Frames added, written or not.
    std::uint64_t frames() const noexcept { return m_added; }

private:
    struct Part;
    struct Shape;
    void addPart(std::size_t index, const FrameRecord& first, Compression compression);

    Hdf5::Id m_group;
    std::unique_ptr<Shape> m_shape;
    std::vector<std::unique_ptr<Part>> m_parts;
    hsize_t m_chunkRows;
    std::unique_ptr<Column> m_number, m_timestamp, m_offset, m_size, m_metadata;
    std::uint64_t m_metadataBytes = 0;
    std::uint64_t m_added = 0;
    std::uint64_t m_written = 0;
};

} // namespace Ostrel::Recording

#endif // OSTREL_RECORDING_SEGMENT_H
