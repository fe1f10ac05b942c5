/*
 * Opens a recording as a read-only HDF5 file and serves single frames from it by position.
 * refresh() does all the opening: it checks what the file is, opens the datasets of each segment
 * once and keeps them in File, numbering the frames on from one segment to the next. metadata(),
 * timestamp() and readPart() then turn a position into a segment and a row with segmentAt() and
 * read that row from the open datasets. The helpers take no lock themselves, so a method must hold
 * hdf5Lock() before it calls one that reaches HDF5. Frame counts and the finished flag stay as
 * they were at the last opening.
 */
#include "RecordingReader.h"

#include "Hdf5.h" // the recording library's owners of HDF5 ids

#include <Ostrel/Common/Text.h>
#include <Ostrel/Recording/Layout.h>
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Ostrel::Replay {

namespace Layout = Recording::Layout;
namespace Hdf5 = Recording::Hdf5;

namespace {

/// HDF5 is built without thread safety: every call of every reader goes through this lock.
std::mutex& hdf5Lock() {
    // One mutex for the whole process, created on first use. It is not recursive: a helper called
    // with the lock held must not take it again.
    static std::mutex s_lock;
    return s_lock;
}

/// Opens \p name in \p parent.
Hdf5::Id openDataset(hid_t parent, const std::string& name) {
    return Hdf5::ownDataset(H5Dopen2(parent, name.c_str(), H5P_DEFAULT), "opening " + name);
}

/// Reads \p count elements of 1-D \p dataset from \p first, as \p memoryType, into \p out.
void readRange(hid_t dataset, hid_t memoryType, hsize_t first, hsize_t count, void* out) {
    const Hdf5::Id file = Hdf5::ownDataspace(H5Dget_space(dataset), "reading a dataset's space");
    const hsize_t one = 1;
    // Selects one block of count elements, so first 5 and count 3 read elements 5, 6 and 7. The
    // memory space below must hold the same number of elements.
    Hdf5::check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &first, nullptr, &one, &count),
                "selecting rows");
    const Hdf5::Id memory = Hdf5::ownDataspace(H5Screate_simple(1, &count, nullptr), "a space");
    Hdf5::check(H5Dread(dataset, memoryType, memory.get(), file.get(), H5P_DEFAULT, out),
                "reading rows");
}

/// Reads row \p row of \p dataset (every dimension after the first whole) as the dataset's own
/// type into \p out, which holds \p bytes bytes; refused when the row is not that size.
void readRow(hid_t dataset, hsize_t row, void* out, std::uint64_t bytes) {
    const Hdf5::Id type = Hdf5::ownType(H5Dget_type(dataset), "reading a dataset's type");
    // Both vectors start as the full extent only to get the right number of dimensions; the loop
    // and the lines after the check turn them into the start and size of one row.
    std::vector<hsize_t> start = Hdf5::extent(dataset);
    std::vector<hsize_t> count = start;
    std::uint64_t elements = 1;
    for (std::size_t dimension = 1; dimension < count.size(); ++dimension) {
        elements *= count[dimension];
        start[dimension] = 0;
    }
    // Checked before anything is written, because H5Dread knows nothing of the size of out.
    // Extents {100, 480, 640} with a 2-byte type give 307200 elements, so bytes must be 614400. A
    // dataset without dimensions has no row to read and is refused too.
    if (start.empty() || elements * H5Tget_size(type.get()) != bytes) {
        throw Hdf5::Error("a row of pixels is not " + Text::decimal(bytes) + " bytes");
    }
    start[0] = row;
    count[0] = 1;
    const Hdf5::Id file = Hdf5::ownDataspace(H5Dget_space(dataset), "reading a dataset's space");
    Hdf5::check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                                    nullptr),
                "selecting a row");
    // The row goes into a flat buffer: HDF5 needs equal element counts on both sides of a read,
    // not equal dimensions.
    const hsize_t flat = elements;
    const Hdf5::Id memory = Hdf5::ownDataspace(H5Screate_simple(1, &flat, nullptr), "a space");
    Hdf5::check(H5Dread(dataset, type.get(), memory.get(), file.get(), H5P_DEFAULT, out),
                "reading a row");
}

// The length of the first dimension, or 0 for a dataset without dimensions, which then offers no
// readable frame.
std::uint64_t rows(hid_t dataset) {
    const std::vector<hsize_t> extent = Hdf5::extent(dataset);
    return extent.empty() ? 0 : extent.front();
}

/// One part of a segment: its shape and its pixels.
struct PartData {
    PartShape shape;
    Hdf5::Id pixels;
};

/// One segment: its frame table and its parts.
struct Segment {
    std::uint64_t first = 0; ///< position of its first frame in the recording
    std::uint64_t count = 0; ///< frames readable in every column
    Hdf5::Id timestamp;
    Hdf5::Id metadataOffset;
    Hdf5::Id metadataSize;
    Hdf5::Id metadata;
    std::vector<PartData> parts;
    // The shape of each entry of parts, in the same order, kept as a vector of its own so that
    // RecordingReader::parts() can return a reference to it.
    std::vector<PartShape> shapes;
};

} // namespace

// What one opening of the file yields; refresh() replaces it as a whole. Members are destroyed in
// reverse order, so the segments' dataset ids go before the file id declared above them.
struct RecordingReader::File {
    Hdf5::Id file;
    std::string camera;
    std::vector<Segment> segments;
    // Sum of the segments' counts. Segments of 10 and 5 frames start at positions 0 and 10 and
    // make 15.
    std::uint64_t frames = 0;
    bool finished = false;
};

namespace {

/// Opens the file read-only: with SWMR read, or plainly when its format has no SWMR (a file not
/// written by the recorder, whose attributes then say what it is).
Hdf5::Id openFile(const std::string& path) {
    const Hdf5::Id access = Hdf5::latestFormatAccess();
    const hid_t swmr = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, access.get());
    if (swmr >= 0) {
        return Hdf5::ownFile(swmr, "opening " + path);
    }
    // Reached after any failure of the first attempt, not only for lack of SWMR support, so the
    // error reported is the one from this plain open.
    return Hdf5::ownFile(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "opening the file");
}

/// Refuses a file without the version attribute or with a version above the one read here.
void checkVersion(hid_t root) {
    if (!Hdf5::hasAttribute(root, Layout::s_versionAttribute)) {
        throw std::runtime_error(std::string("it is not a recording: it has no root attribute '") +
                                 Layout::s_versionAttribute + "'");
    }
    const std::int64_t version = Hdf5::readInt64(root, Layout::s_versionAttribute);
    // Lower versions from 1 up are accepted as well as the current one.
    if (version < 1 || version > Layout::s_version) {
        throw std::runtime_error("it is a recording of layout version " + Text::decimal(version) +
                                 ", which this replay does not read (it reads version " +
                                 Text::decimal(Layout::s_version) + ")");
    }
}

// Reads the shape from the part group's attributes and opens its pixels. The group id is released
// on return, but the dataset id stays usable without it. frameBytes is taken as recorded here and
// compared with the real row size only in readRow().
PartData openPart(hid_t segment, std::uint64_t index) {
    const Hdf5::Id group =
        Hdf5::ownGroup(H5Gopen2(segment, Layout::partLinkName(index).c_str(), H5P_DEFAULT),
                       "opening " + Layout::partLinkName(index));
    PartData part;
    part.shape.label = Hdf5::readText(group.get(), Layout::s_label);
    part.shape.pixelFormat = Hdf5::readText(group.get(), Layout::s_pixelFormat);
    part.shape.width = static_cast<std::int32_t>(Hdf5::readInt64(group.get(), Layout::s_width));
    part.shape.height = static_cast<std::int32_t>(Hdf5::readInt64(group.get(), Layout::s_height));
    part.shape.frameBytes = Hdf5::readUint64(group.get(), Layout::s_frameBytes);
    part.pixels = openDataset(group.get(), Layout::s_pixels);
    return part;
}

// Opens one segment, whose first frame gets position first: the number of frames in the segments
// before it.
Segment openSegment(hid_t root, std::uint64_t index, std::uint64_t first) {
    const std::string name = Layout::segmentName(index);
    const Hdf5::Id group = Hdf5::ownGroup(H5Gopen2(root, name.c_str(), H5P_DEFAULT), name);
    const Hdf5::Id frames = Hdf5::ownGroup(H5Gopen2(group.get(), Layout::s_frames, H5P_DEFAULT),
                                           name + "/" + Layout::s_frames);
    Segment segment;
    segment.first = first;
    segment.timestamp = openDataset(frames.get(), Layout::s_timestamp);
    segment.metadataOffset = openDataset(frames.get(), Layout::s_metadataOffset);
    segment.metadataSize = openDataset(frames.get(), Layout::s_metadataSize);
    segment.metadata = openDataset(group.get(), Layout::s_metadata);
    const std::uint64_t partCount = Hdf5::readUint64(group.get(), Layout::s_partCount);
    // A file still being written can have columns of different lengths, so a frame counts only
    // when each column has its row. With 10 timestamps, 10 offsets, 9 sizes and 10 pixel rows the
    // segment has 9 frames. The loop below lowers the count further for each part with fewer rows.
    segment.count = std::min({rows(segment.timestamp.get()), rows(segment.metadataOffset.get()),
                              rows(segment.metadataSize.get())});
    for (std::uint64_t part = 0; part < partCount; ++part) {
        segment.parts.push_back(openPart(group.get(), part));
        segment.shapes.push_back(segment.parts.back().shape);
        segment.count = std::min(segment.count, rows(segment.parts.back().pixels.get()));
    }
    return segment;
}

// H5Lexists gives 0 for a missing link and a negative value on failure; both count as absent here.
bool exists(hid_t root, const std::string& name) {
    return H5Lexists(root, name.c_str(), H5P_DEFAULT) > 0;
}

} // namespace

RecordingReader::RecordingReader(const std::filesystem::path& path) : m_path(path) {
    refresh();
}

// Resets m_file explicitly so that its HDF5 ids are closed while the lock is held; left to the
// implicit member destruction, they would be closed after the lock is released.
RecordingReader::~RecordingReader() {
    const std::lock_guard<std::mutex> lock(hdf5Lock());
    m_file.reset();
}

void RecordingReader::refresh() {
    const std::string name = m_path.string();
    const std::lock_guard<std::mutex> lock(hdf5Lock());
    // Dropped before any check, so that a failure further down leaves the reader without a file
    // and frameCount() at 0. References returned earlier by parts() and camera() end here.
    m_file.reset();
    std::error_code error;
    // With the error code passed, a path that cannot be examined gives false instead of a
    // filesystem exception, and so ends in the same message as a missing file or a directory.
    if (!std::filesystem::is_regular_file(m_path, error)) {
        throw std::runtime_error(name + ": no such recording file");
    }
    Hdf5::quiet();
    if (H5Fis_hdf5(name.c_str()) <= 0) {
        throw std::runtime_error(name + " is not a recording: it is not an HDF5 file");
    }
    try {
        // Filled as a local and moved into m_file only when complete. If a step throws, the ids
        // opened so far are closed during unwinding, still under the lock.
        auto file = std::make_unique<File>();
        file->file = openFile(name);
        checkVersion(file->file.get());
        file->camera = Hdf5::readText(file->file.get(), Layout::s_camera);
        // Read before the segments are scanned: a file seen as finished has its last frames
        // already, so the scan cannot miss any. The other way round, frames added between the two
        // steps could be missed, and a finished file is not refreshed by the camera.
        file->finished = Hdf5::hasAttribute(file->file.get(), Layout::s_stopTime);
        // Segments are numbered from 0 and the first missing name ends the scan. file->frames is
        // at once the running total and the next segment's first position.
        for (std::uint64_t index = 0; exists(file->file.get(), Layout::segmentName(index));
             ++index) {
            file->segments.push_back(openSegment(file->file.get(), index, file->frames));
            file->frames += file->segments.back().count;
        }
        m_file = std::move(file);
    } catch (const std::exception& failure) {
        throw std::runtime_error(name + ": " + failure.what());
    }
}

std::uint64_t RecordingReader::frameCount() const noexcept {
    return m_file ? m_file->frames : 0;
}

namespace {

/// The segment holding \p position, and the row of the frame in it.
template <typename Segments>
auto& segmentAt(Segments& segments, std::uint64_t position, std::uint64_t& row) {
    // Segments are in position order, so the first one ending after the position holds it. With
    // segments of 10 and 5 frames, position 12 fails 12 < 10, passes 12 < 15 and gives row 2 of
    // the second. A segment without frames is passed over.
    for (auto& segment : segments) {
        if (position < segment.first + segment.count) {
            row = position - segment.first;
            return segment;
        }
    }
    throw std::out_of_range("frame " + Text::decimal(position) + " is past the recording's end");
}

} // namespace

const std::vector<PartShape>& RecordingReader::parts(std::uint64_t position) const {
    std::uint64_t row = 0;
    // No lock is needed, as the shapes are already in memory.
    return segmentAt(m_file->segments, position, row).shapes;
}

std::string RecordingReader::metadata(std::uint64_t position) const {
    std::uint64_t row = 0;
    // Looked up outside the try block, so that a position past the end stays std::out_of_range
    // instead of becoming the std::runtime_error thrown below.
    const Segment& segment = segmentAt(m_file->segments, position, row);
    const std::lock_guard<std::mutex> lock(hdf5Lock());
    try {
        Hdf5::quiet();
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        readRange(segment.metadataOffset.get(), H5T_NATIVE_UINT64, row, 1, &offset);
        readRange(segment.metadataSize.get(), H5T_NATIVE_UINT64, row, 1, &size);
        // The texts of a segment lie in one byte dataset, and each frame has an offset and a size
        // in it. Offset 300 and size 120 mean bytes 300 to 419, so the dataset must have at least
        // 420.
        if (offset + size > rows(segment.metadata.get())) {
            throw std::runtime_error("the metadata of frame " + Text::decimal(position) +
                                     " is past the end of its dataset");
        }
        std::string text(size, '\0');
        if (size > 0) {
            readRange(segment.metadata.get(), H5T_NATIVE_UINT8, offset, size, text.data());
        }
        return text;
    } catch (const std::exception& failure) {
        throw std::runtime_error(m_path.string() + ": " + failure.what());
    }
}

std::string RecordingReader::timestamp(std::uint64_t position) const {
    std::uint64_t row = 0;
    const Segment& segment = segmentAt(m_file->segments, position, row);
    const std::lock_guard<std::mutex> lock(hdf5Lock());
    try {
        Hdf5::quiet();
        const Hdf5::Id type =
            Hdf5::ownType(H5Dget_type(segment.timestamp.get()), "the timestamp's type");
        // The column's own type gives the buffer size, and reading with that type converts
        // nothing.
        std::string text(H5Tget_size(type.get()), '\0');
        readRange(segment.timestamp.get(), type.get(), row, 1, text.data());
        // A text shorter than the field ends at its first NUL: 24 characters in a 32-byte field
        // come back as 24. A text filling the field has no NUL and is kept whole.
        text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
        return text;
    } catch (const std::exception& failure) {
        throw std::runtime_error(m_path.string() + ": " + failure.what());
    }
}

void RecordingReader::readPart(std::uint64_t position, std::size_t part, std::uint8_t* out) const {
    std::uint64_t row = 0;
    const Segment& segment = segmentAt(m_file->segments, position, row);
    // Also outside the try block: a part index past the end leaves as std::out_of_range.
    const PartData& data = segment.parts.at(part);
    const std::lock_guard<std::mutex> lock(hdf5Lock());
    try {
        Hdf5::quiet();
        readRow(data.pixels.get(), row, out, data.shape.frameBytes);
    } catch (const std::exception& failure) {
        throw std::runtime_error(m_path.string() + ": part " + Text::decimal(part) + " of frame " +
                                 Text::decimal(position) + ": " + failure.what());
    }
}

bool RecordingReader::finished() const noexcept {
    // False as well when the last refresh() failed, so a caller that refreshes unfinished files
    // tries again.
    return m_file && m_file->finished;
}

const std::string& RecordingReader::camera() const noexcept {
    // Static, so that the reference returned for a reader without a file stays valid.
    static const std::string s_none;
    return m_file ? m_file->camera : s_none;
}

const std::filesystem::path& RecordingReader::path() const noexcept {
    return m_path;
}

} // namespace Ostrel::Replay
