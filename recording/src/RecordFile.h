#ifndef OSTREL_RECORDING_RECORDFILE_H
#define OSTREL_RECORDING_RECORDFILE_H

/// \file
/// The recording file being written (docs/reference/recording-file.md): root attributes, the
/// gaps, one Segment at a time, and HDF5's single-writer/multiple-reader mode, which is left
/// and entered again around each change that creates datasets or attributes.

#include "Hdf5.h"
#include "Segment.h"

#include <Ostrel/Recording/Recorder.h>
#include <filesystem>
#include <memory>
#include <vector>

namespace Ostrel::Recording {

class RecordFile {
public:
    /// Creates \p path with \p info and the start time as root attributes, and an empty gap
    /// table; flushed, so a reader can open it at once.
    /// \throws std::runtime_error "<path>: exists" unless \p options.replace, or naming the file
    ///         and HDF5's cause when it cannot be created.
    RecordFile(const std::filesystem::path& path, const RecordingInfo& info,
               const RecorderOptions& options);
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    /// Adds \p frame, starting a new segment when it does not fit the current one; returns the
    /// frames written by it (gathered frames complete a chunk, or a segment was closed).
    /// \throws Hdf5::Error when HDF5 fails (the file is then only fit for closeAfterFailure).
    std::uint64_t add(const FrameRecord& frame);
    /// Appends \p gaps to the gap table at the next flush.
    void addGaps(const std::vector<FrameGap>& gaps);
    /// Writes what is gathered, the gaps, and flushes the file to disk; returns the frames
    /// written by it.
    std::uint64_t flush();
    /// Flushes, leaves SWMR mode, writes \p account and the stop time, and closes.
    void close(const RecordAccount& account);
    /// Closes after a failure, dropping what HDF5 cannot write. Never throws.
    void closeAfterFailure() noexcept;

    /// The path written to.
    const std::filesystem::path& path() const noexcept { return m_path; }
    /// Segments created so far.
    std::uint64_t segments() const noexcept { return m_segments; }

private:
    void create(const RecordingInfo& info, bool replace);
    void reopen();
    void startSegment(const FrameRecord& frame);
    void writeGaps();

    std::filesystem::path m_path;
    Compression m_compression;
    Hdf5::Id m_file;
    Hdf5::Id m_gaps;
    std::unique_ptr<Segment> m_segment;
    std::vector<FrameGap> m_pendingGaps;
    std::uint64_t m_gapRows = 0;
    std::uint64_t m_segments = 0;
    std::uint64_t m_frames = 0; ///< added to earlier segments
    bool m_swmr = false;
};

/// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcNow();

} // namespace Ostrel::Recording

#endif // OSTREL_RECORDING_RECORDFILE_H
