/*
 * Stores a run of frames of one shape as an HDF5 group, with a chunked pixel dataset for each part
 * and columns that hold one row a frame. The first frame fixes everything: the constructor derives
 * the chunk rows, layouts and text widths from it and creates the datasets. fits tells whether a
 * later frame matches and must be asked before add, which copies by the first frame's sizes. add
 * gathers rows in memory, and write extends the datasets and stores them when a chunk is full or
 * the file is flushed. The parts share m_chunkRows, so their chunks fill together.
 */
#include "Segment.h"

#include "Lz4Chunk.h"

#include <Ostrel/Recording/Layout.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <algorithm>
#include <cstring>

namespace Ostrel::Recording {
namespace {

/// Pixels gathered into one chunk: about 1 MiB, so small frames do not pay a per-chunk cost.
constexpr std::uint64_t s_chunkBytes = std::uint64_t{1} << 20;
/// Rows per chunk of the columns, and bytes per chunk of the metadata texts.
constexpr hsize_t s_columnChunkRows = 1024;
constexpr hsize_t s_metadataChunkBytes = 64 * 1024;

/// A text column's width: room for texts twice as long as the first frame's (the same camera
/// writes texts of about the same length), at least 32 bytes.
std::size_t columnWidth(const std::string& first) {
    // A first text of 20 bytes gives a width of 40; one of 10 bytes, or an empty one, gives 32. A
    // later text that is longer makes fits return false.
    return std::max<std::size_t>(32, 2 * first.size());
}

/// How a part's pixels are stored: a NumPy-typed image, or one row of bytes a frame.
struct PixelLayout {
    bool image = false;
    hid_t type = H5T_STD_U8LE;
    std::vector<hsize_t> frameDims; ///< the dimensions of one frame
};

// H5I_INVALID_HID means that no stored type matches, for example for 12-bit samples; layoutOf then
// falls back to plain bytes.
hid_t sampleType(const SDK::PixelFormatInfo& info) {
    const unsigned bits = info.bitsPerSample();
    if (info.sample == SDK::SampleKind::Float) {
        return bits == 32 ? H5T_IEEE_F32LE : bits == 64 ? H5T_IEEE_F64LE : H5I_INVALID_HID;
    }
    return bits == 8    ? H5T_STD_U8LE
           : bits == 16 ? H5T_STD_U16LE
           : bits == 32 ? H5T_STD_U32LE
                        : H5I_INVALID_HID;
}

// A 640 x 480 part with one 16-bit channel and 614400 bytes becomes 16-bit samples of {480, 640};
// with three 8-bit channels and 921600 bytes it becomes {480, 640, 3}. Unknown or packed formats,
// and sizes that are not positive, are kept as bytes.
PixelLayout layoutOf(const PartRecord& part) {
    const std::optional<SDK::PixelFormatInfo> info = SDK::pixelFormatInfo(part.format);
    if (info && !info->packed && info->bitsPerPixel % 8 == 0 && part.width > 0 && part.height > 0) {
        const hid_t type = sampleType(*info);
        const auto width = static_cast<std::uint64_t>(part.width);
        const auto height = static_cast<std::uint64_t>(part.height);
        // The byte count must match exactly: padding at the line ends, for example, would shift
        // the rows if the data were read as an image.
        if (type != H5I_INVALID_HID && info->imageBytes(width, height) == part.size) {
            // Height comes first because HDF5, like NumPy, varies the last dimension fastest.
            PixelLayout layout{true, type, {height, width}};
            if (info->channels > 1) {
                layout.frameDims.push_back(info->channels);
            }
            return layout;
        }
    }
    return {false, H5T_STD_U8LE, {part.size}};
}

// Needs at least one digit after the prefix and nothing but digits.
bool isPartLinkName(const std::string& name) {
    const std::string prefix = Layout::s_partPrefix;
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

/// The part's group name: its label when usable and unique in the frame, else "part_<index>".
std::string partGroupName(const FrameRecord& frame, std::size_t index) {
    const std::string& label = frame.parts[index].label;
    const auto same = std::count_if(frame.parts.begin(), frame.parts.end(),
                                    [&](const PartRecord& part) { return part.label == label; });
    // A slash would be read as a path, "." names the group itself, and frames and metadata are
    // taken by the segment's own entries. A label that looks like an index link could occupy the
    // name another part needs. When two parts share a label, both fall back to the index name.
    const bool usable = !label.empty() && same == 1 && label.find('/') == std::string::npos &&
                        label != "." && label != ".." && label != Layout::s_frames &&
                        label != Layout::s_metadata && !isPartLinkName(label);
    return usable ? label : Layout::partLinkName(index);
}

// HDF5 marks link names as ASCII by default, while a label may hold other characters.
Hdf5::Id utf8Names() {
    Hdf5::Id list = Hdf5::ownPlist(H5Pcreate(H5P_LINK_CREATE), "cannot make a link list");
    Hdf5::check(H5Pset_char_encoding(list.get(), H5T_CSET_UTF8), "cannot make a link list");
    return list;
}

Hdf5::Id makeGroup(hid_t parent, const std::string& name) {
    const Hdf5::Id names = utf8Names();
    return Hdf5::ownGroup(H5Gcreate2(parent, name.c_str(), names.get(), H5P_DEFAULT, H5P_DEFAULT),
                          "cannot create group " + name);
}

// Starts with no rows: frameDims {480, 640} and chunkRows 3 give an extent of {0, 480, 640} and
// chunks of {3, 480, 640}, so one chunk holds whole frames.
Hdf5::Id extensible(hid_t group, const char* name, hid_t type, std::vector<hsize_t> frameDims,
                    hsize_t chunkRows, Compression compression) {
    std::vector<hsize_t> dims{0}, most{H5S_UNLIMITED}, chunk{chunkRows};
    for (const hsize_t dim : frameDims) {
        dims.push_back(dim);
        // HDF5 accepts neither a chunk dimension of 0 nor one above a fixed maximum, so an empty
        // dimension gets chunk size 1 and an unlimited maximum.
        most.push_back(dim == 0 ? H5S_UNLIMITED : dim);
        chunk.push_back(std::max<hsize_t>(dim, 1));
    }
    const std::string what = std::string("cannot create dataset ") + name;
    const auto rank = static_cast<int>(dims.size());
    const Hdf5::Id space =
        Hdf5::ownDataspace(H5Screate_simple(rank, dims.data(), most.data()), what);
    const Hdf5::Id create = Hdf5::ownPlist(H5Pcreate(H5P_DATASET_CREATE), what);
    Hdf5::check(H5Pset_chunk(create.get(), rank, chunk.data()), what);
    // Rows are stored right after the extent grows, so filling new chunks beforehand would write
    // them twice.
    Hdf5::check(H5Pset_fill_time(create.get(), H5D_FILL_TIME_NEVER), what);
    // PartPixels::writeChunk compresses the data itself and bypasses the filter when writing; the
    // entry here tells readers how to decode the chunks.
    if (compression == Compression::Lz4) {
        const unsigned block = 0; // the filter's default block size when it compresses itself
        Hdf5::check(H5Pset_filter(create.get(), s_lz4Filter, H5Z_FLAG_OPTIONAL, 1, &block), what);
    }
    return Hdf5::ownDataset(
        H5Dcreate2(group, name, type, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT), what);
}

// Changes the first dimension only; the others are read back from the dataset, since H5Dset_extent
// needs all of them.
void setRows(hid_t dataset, hsize_t rows, const char* what) {
    std::vector<hsize_t> dims = Hdf5::extent(dataset);
    dims[0] = rows;
    Hdf5::check(H5Dset_extent(dataset, dims.data()), std::string("cannot extend ") + what);
}

} // namespace

// The column copies the type because the caller's handle may not last: textColumn releases its own
// on return. rowBytes must be the size of that type, as write passes the gathered bytes with it
// and no conversion takes place.
Column::Column(hid_t group, const char* name, hid_t type, std::size_t rowBytes, hsize_t chunkRows)
    : m_dataset(extensible(group, name, type, {}, chunkRows, Compression::None)),
      m_type(Hdf5::ownType(H5Tcopy(type), "cannot copy a type")), m_rowBytes(rowBytes) {}

// Copies m_rowBytes bytes, so row may point to a local variable.
void Column::add(const void* row) {
    const auto* bytes = static_cast<const std::uint8_t*>(row);
    m_pending.insert(m_pending.end(), bytes, bytes + m_rowBytes);
}

void Column::addRows(const void* rows, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(rows);
    m_pending.insert(m_pending.end(), bytes, bytes + count * m_rowBytes);
}

// A shorter text is padded with zero bytes: 24 bytes in a column of 32 leave 8 zeros. A longer one
// would be cut, which fits prevents by asking for a new segment.
void Column::addText(const std::string& text) {
    const std::size_t start = m_pending.size();
    m_pending.resize(start + m_rowBytes, 0);
    std::memcpy(m_pending.data() + start, text.data(), std::min(text.size(), m_rowBytes));
}

void Column::write() {
    if (m_pending.empty()) {
        return;
    }
    const hsize_t count = m_pending.size() / m_rowBytes;
    const hsize_t start = m_rows;
    // With 100 rows stored and 24 gathered, the extent becomes 124 and the selection covers the 24
    // rows from row 100.
    setRows(m_dataset.get(), start + count, "a column");
    const Hdf5::Id file = Hdf5::ownDataspace(H5Dget_space(m_dataset.get()), "cannot write rows");
    Hdf5::check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr),
                "cannot write rows");
    const Hdf5::Id memory =
        Hdf5::ownDataspace(H5Screate_simple(1, &count, nullptr), "cannot write rows");
    Hdf5::check(H5Dwrite(m_dataset.get(), m_type.get(), memory.get(), file.get(), H5P_DEFAULT,
                         m_pending.data()),
                "cannot write rows");
    // Updated only after the write succeeded, so m_rows matches what the dataset holds.
    m_rows = start + count;
    m_pending.clear();
}

PartPixels::PartPixels(hid_t group, const PartRecord& part, hsize_t chunkRows,
                       Compression compression)
    : m_frameBytes(part.size), m_chunkRows(chunkRows), m_compression(compression) {
    const PixelLayout layout = layoutOf(part);
    // One more than a frame's dimensions, for the rows.
    m_rank = static_cast<int>(layout.frameDims.size()) + 1;
    m_dataset =
        extensible(group, Layout::s_pixels, layout.type, layout.frameDims, chunkRows, compression);
    Hdf5::writeText(group, Layout::s_layout,
                    layout.image ? Layout::s_layoutImage : Layout::s_layoutBytes);
    // With one row per chunk a frame is written straight from its own memory and needs no buffer.
    // Otherwise the buffer stays within s_chunkBytes, because chunkRowsFor divides that size by
    // the largest part.
    if (chunkRows > 1) {
        m_chunk.resize(chunkRows * m_frameBytes);
    }
}

void PartPixels::add(const PartRecord& part) {
    // Here the chunk number equals the frame number, and the later call of write has nothing left
    // to do.
    if (m_chunkRows == 1) {
        setRows(m_dataset.get(), m_written + 1, "the pixels");
        writeChunk(part.data, m_written);
        ++m_written;
        return;
    }
    // With 3 rows per chunk, the frame added after 4 others goes to row 1. Row 0 is overwritten
    // when the next chunk begins, so the full chunk must have been written by then; Segment::add
    // sees to that.
    const std::size_t row = static_cast<std::size_t>(m_added % m_chunkRows);
    if (m_frameBytes > 0) {
        std::memcpy(m_chunk.data() + row * m_frameBytes, part.data, m_frameBytes);
    }
    ++m_added;
}

// rows is the total of frames added to the segment, not the number of new ones.
void PartPixels::write(hsize_t rows) {
    if (m_chunkRows == 1 || rows == m_written) {
        return;
    }
    setRows(m_dataset.get(), rows, "the pixels");
    // The whole buffer is stored even when partly filled. With 4 rows per chunk, a flush at 6 rows
    // writes chunk (6 - 1) / 4 = 1, whose last two rows hold leftovers beyond the extent; at 8
    // rows the same chunk is written again, now complete.
    writeChunk(m_chunk.data(), (rows - 1) / m_chunkRows);
    m_written = rows;
}

void PartPixels::writeChunk(const std::uint8_t* data, hsize_t chunk) {
    // Parts without bytes still gain rows through the extent, but have no chunk to store.
    if (m_frameBytes == 0) {
        return;
    }
    std::vector<hsize_t> offset(static_cast<std::size_t>(m_rank), 0);
    // The offset counts rows, not chunks: chunk 1 of 4 rows starts at row 4. The other dimensions
    // stay 0 because a chunk spans the whole frame.
    offset[0] = chunk * m_chunkRows;
    const std::size_t bytes = m_chunkRows * m_frameBytes;
    if (m_compression == Compression::Lz4) {
        compressLz4Chunk(data, bytes, m_packed);
        data = m_packed.data();
    }
    const std::size_t size = m_compression == Compression::Lz4 ? m_packed.size() : bytes;
    // H5Dwrite_chunk stores the bytes as they are, so they must be one complete chunk, already
    // compressed where the dataset has the filter. The mask 0 says that no filter was skipped.
    Hdf5::check(H5Dwrite_chunk(m_dataset.get(), H5P_DEFAULT, 0, offset.data(), size, data),
                "cannot write pixels");
}

/// What every frame of the segment shares, and the widths of its text columns.
struct Segment::Shape {
    // Label, format, width, height and size must match exactly, while the text widths are upper
    // limits.
    struct PartShape {
        std::string label, format;
        std::int32_t width, height;
        std::uint64_t size;
        std::size_t idWidth, timestampWidth, ptpTimestampWidth, ptpStatusWidth;
    };
    std::size_t timestampWidth;
    std::vector<PartShape> parts;
};

/// A part's group (and its "part_<index>" link), pixels and columns.
struct Segment::Part {
    // Declared first and so released last, after the datasets inside the group.
    Hdf5::Id group;
    std::unique_ptr<PartPixels> pixels;
    std::unique_ptr<Column> sequence, id, timestamp, ptpTimestamp, ptpStatus;
};

namespace {

std::unique_ptr<Column> textColumn(hid_t group, const char* name, std::size_t width) {
    const Hdf5::Id type = Hdf5::fixedTextType(width);
    return std::make_unique<Column>(group, name, type.get(), width, s_columnChunkRows);
}

std::unique_ptr<Column> numberColumn(hid_t group, const char* name, hid_t type) {
    return std::make_unique<Column>(group, name, type, H5Tget_size(type), s_columnChunkRows);
}

// These values hold for all frames of the segment, because fits rejects a frame in which one of
// them differs.
void describePart(hid_t group, std::size_t index, const PartRecord& part) {
    Hdf5::writeUint64(group, Layout::s_index, index);
    Hdf5::writeText(group, Layout::s_label, part.label);
    Hdf5::writeText(group, Layout::s_pixelFormat, part.format);
    Hdf5::writeInt64(group, Layout::s_width, part.width);
    Hdf5::writeInt64(group, Layout::s_height, part.height);
    Hdf5::writeUint64(group, Layout::s_frameBytes, part.size);
}

// A largest part of 307200 bytes gives 1048576 / 307200 = 3 rows; a part above 1 MiB gives 0,
// raised to 1. Starting at 1 avoids a division by zero when the parts are empty.
hsize_t chunkRowsFor(const FrameRecord& frame) {
    std::uint64_t largest = 1;
    for (const PartRecord& part : frame.parts) {
        largest = std::max(largest, part.size);
    }
    return std::max<hsize_t>(1, s_chunkBytes / largest);
}

} // namespace

// Creates every group and dataset the segment will use, so it has to run before the file enters
// SWMR mode.
Segment::Segment(hid_t file, std::uint64_t index, std::uint64_t firstFrame,
                 const FrameRecord& first, Compression compression)
    : m_group(makeGroup(file, Layout::segmentName(index))), m_shape(std::make_unique<Shape>()),
      m_chunkRows(chunkRowsFor(first)) {
    Hdf5::writeUint64(m_group.get(), Layout::s_index, index);
    Hdf5::writeUint64(m_group.get(), Layout::s_firstFrame, firstFrame);
    Hdf5::writeUint64(m_group.get(), Layout::s_partCount, first.parts.size());
    // This handle is released at the end of the constructor; HDF5 keeps the datasets opened
    // through it usable.
    const Hdf5::Id frames = makeGroup(m_group.get(), Layout::s_frames);
    m_shape->timestampWidth = columnWidth(first.timestamp);
    m_number = numberColumn(frames.get(), Layout::s_number, H5T_STD_U64LE);
    m_timestamp = textColumn(frames.get(), Layout::s_timestamp, m_shape->timestampWidth);
    m_offset = numberColumn(frames.get(), Layout::s_metadataOffset, H5T_STD_U64LE);
    m_size = numberColumn(frames.get(), Layout::s_metadataSize, H5T_STD_U64LE);
    // Rows of one byte: the frames' metadata texts are stored end to end, so their length needs no
    // limit.
    m_metadata = std::make_unique<Column>(m_group.get(), Layout::s_metadata, H5T_STD_U8LE, 1,
                                          s_metadataChunkBytes);
    // In order, so that one index finds the same part in m_parts, m_shape and a frame.
    for (std::size_t part = 0; part < first.parts.size(); ++part) {
        addPart(part, first, compression);
    }
}

// Defaulted here, where Shape and Part are complete types. Rows not yet written are discarded.
Segment::~Segment() = default;

void Segment::addPart(std::size_t index, const FrameRecord& first, Compression compression) {
    const PartRecord& record = first.parts[index];
    Shape::PartShape shape{record.label,
                           record.format,
                           record.width,
                           record.height,
                           record.size,
                           columnWidth(record.id),
                           columnWidth(record.timestamp),
                           columnWidth(record.ptpTimestamp),
                           columnWidth(record.ptpStatus)};
    auto part = std::make_unique<Part>();
    const std::string name = partGroupName(first, index);
    part->group = makeGroup(m_group.get(), name);
    // A group named by its label also gets the index name as a link, so a part can be found either
    // way. When the group already bears the index name, the link would collide with it.
    if (name != Layout::partLinkName(index)) {
        const Hdf5::Id names = utf8Names();
        // The target of a soft link is resolved from the group that holds the link, so the bare
        // group name is enough.
        Hdf5::check(H5Lcreate_soft(name.c_str(), m_group.get(), Layout::partLinkName(index).c_str(),
                                   names.get(), H5P_DEFAULT),
                    "cannot link " + Layout::partLinkName(index));
    }
    const hid_t group = part->group.get();
    describePart(group, index, record);
    part->pixels = std::make_unique<PartPixels>(group, record, m_chunkRows, compression);
    part->sequence = numberColumn(group, Layout::s_sequence, H5T_STD_U32LE);
    part->id = textColumn(group, Layout::s_id, shape.idWidth);
    part->timestamp = textColumn(group, Layout::s_timestamp, shape.timestampWidth);
    part->ptpTimestamp = textColumn(group, Layout::s_ptpTimestamp, shape.ptpTimestampWidth);
    part->ptpStatus = textColumn(group, Layout::s_ptpStatus, shape.ptpStatusWidth);
    m_shape->parts.push_back(std::move(shape));
    m_parts.push_back(std::move(part));
}

// A first id of 20 bytes allows ids of up to 40; one of 41 needs a new segment. The metadata text
// is not compared, since its column takes any length.
bool Segment::fits(const FrameRecord& frame) const {
    if (frame.parts.size() != m_shape->parts.size() ||
        frame.timestamp.size() > m_shape->timestampWidth) {
        return false;
    }
    for (std::size_t index = 0; index < frame.parts.size(); ++index) {
        const PartRecord& part = frame.parts[index];
        const Shape::PartShape& shape = m_shape->parts[index];
        if (part.label != shape.label || part.format != shape.format || part.width != shape.width ||
            part.height != shape.height || part.size != shape.size ||
            part.id.size() > shape.idWidth || part.timestamp.size() > shape.timestampWidth ||
            part.ptpTimestamp.size() > shape.ptpTimestampWidth ||
            part.ptpStatus.size() > shape.ptpStatusWidth) {
            return false;
        }
    }
    return true;
}

// Copies or writes everything it needs, so the caller may release the frame's pixels afterwards.
// The frame must have passed fits.
std::uint64_t Segment::add(const FrameRecord& frame) {
    for (std::size_t index = 0; index < frame.parts.size(); ++index) {
        const PartRecord& record = frame.parts[index];
        Part& part = *m_parts[index];
        part.pixels->add(record);
        part.sequence->add(&record.sequence);
        part.id->addText(record.id);
        part.timestamp->addText(record.timestamp);
        part.ptpTimestamp->addText(record.ptpTimestamp);
        part.ptpStatus->addText(record.ptpStatus);
    }
    const std::uint64_t size = frame.metadata.size();
    m_number->add(&frame.number);
    m_timestamp->addText(frame.timestamp);
    // Stored before the total advances: texts of 300 and 250 bytes get the offsets 0 and 300, and
    // the next one starts at 550.
    m_offset->add(&m_metadataBytes);
    m_size->add(&size);
    m_metadata->addRows(frame.metadata.data(), size);
    m_metadataBytes += size;
    ++m_added;
    // With 3 rows per chunk and no flush between, three calls return 0, 0 and 3.
    return m_added % m_chunkRows == 0 ? write() : 0;
}

// May be called at any fill level: columns and pixels without new rows are left alone, and the
// result is then 0.
std::uint64_t Segment::write() {
    for (const std::unique_ptr<Part>& part : m_parts) {
        part->pixels->write(m_added);
        for (Column* column : {part->sequence.get(), part->id.get(), part->timestamp.get(),
                               part->ptpTimestamp.get(), part->ptpStatus.get()}) {
            column->write();
        }
    }
    // The frame numbers last: a reader of a live file that takes the length of frames/number as
    // the frame count finds every other dataset at least that long.
    for (Column* column :
         {m_metadata.get(), m_timestamp.get(), m_offset.get(), m_size.get(), m_number.get()}) {
        column->write();
    }
    // With 3 rows per chunk, a flush after the fourth frame returns 1, as three were written
    // before, and the sixth frame returns 2.
    const std::uint64_t written = m_added - m_written;
    m_written = m_added;
    return written;
}

} // namespace Ostrel::Recording
