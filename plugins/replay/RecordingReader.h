#ifndef OSTREL_REPLAY_RECORDINGREADER_H
#define OSTREL_REPLAY_RECORDINGREADER_H

// Reading a recording file (docs/reference/recording-file.md): its segments in order, and per
// frame its metadata text, its frame timestamp and each part's bytes and shape.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Replay {

/// The shape of one part in a segment: what every frame of the segment has in that part.
struct PartShape {
    std::string label;            ///< the part group's "label"
    std::string pixelFormat;      ///< its "pixel_format"
    std::int32_t width = 0;       ///< its "width"
    std::int32_t height = 0;      ///< its "height"
    std::uint64_t frameBytes = 0; ///< its "frame_bytes": the bytes of one frame of the part
};

/// A recording file opened for reading, its frames numbered by position 0..frameCount()-1 across
/// all segments, in order.
///
/// The file is opened read-only, with SWMR read when its format allows it, so a file still being
/// recorded can be read: frames written after opening show after refresh().
///
/// \context One thread at a time per reader (the camera's lock); HDF5 calls of all readers of the
///          process are serialised inside (the library is built without thread safety).
class RecordingReader {
public:
    /// Opens \p path and reads its segments.
    /// \throws std::runtime_error naming the file and what is wrong: it does not exist, is not an
    ///         HDF5 file, has no root attribute "ostrel_recording" (not a recording), has a layout
    ///         version above the one read here, or cannot be read.
    explicit RecordingReader(const std::filesystem::path& path);
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    /// Frames readable in every column of their segment.
    std::uint64_t frameCount() const noexcept;

    /// Closes and opens the file again, to see frames and segments written since it was opened.
    /// \throws std::runtime_error as the constructor; the reader is then unusable (frameCount()
    ///         is 0).
    void refresh();

    /// The parts of the frame at \p position (those of its segment), in part order.
    /// \throws std::out_of_range when \p position is not below frameCount().
    const std::vector<PartShape>& parts(std::uint64_t position) const;

    /// The metadata JSON text of the frame at \p position, byte for byte as recorded.
    /// \throws std::out_of_range for a position past the end; std::runtime_error when the file
    ///         cannot be read (naming the file).
    std::string metadata(std::uint64_t position) const;

    /// The frame's "timestamp" column: its metadata document's "timestamp".
    /// \throws as metadata().
    std::string timestamp(std::uint64_t position) const;

    /// Reads the bytes of part \p part of the frame at \p position into \p out, which holds
    /// parts(position)[part].frameBytes bytes.
    /// \throws std::out_of_range for a position or part past the end; std::runtime_error when
    ///         the file cannot be read.
    void readPart(std::uint64_t position, std::size_t part, std::uint8_t* out) const;

    /// Whether the file was closed properly (it has the root attribute "stop_time"), as of the
    /// last opening: no more frames will come.
    bool finished() const noexcept;

    /// The root attribute "camera": the recorded camera's id.
    const std::string& camera() const noexcept;

    /// The file, as given.
    const std::filesystem::path& path() const noexcept;

private:
    struct File;
    std::filesystem::path m_path;
    std::unique_ptr<File> m_file;
};

} // namespace Ostrel::Replay

#endif // OSTREL_REPLAY_RECORDINGREADER_H
