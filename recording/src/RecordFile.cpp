/*
 * Builds one HDF5 recording on disk: root attributes and an empty gap table first, then a run of
 * segments, and the totals at the end. Frames go from add to the current Segment while gaps wait
 * in m_pendingGaps; flush sends both to the file. m_swmr records whether the file is in SWMR mode,
 * in which no group, dataset or attribute can be created, so startSegment and close go through
 * reopen first. The counters m_gapRows, m_segments and m_frames carry on across a reopen.
 */
#include "RecordFile.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/Recording/Layout.h>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace Ostrel::Recording {
namespace {

// A chunk is 256 rows of two 8-byte numbers, 4 KiB.
constexpr hsize_t s_gapChunkRows = 256;

// The table starts with no rows and no upper limit on them; HDF5 lets a dataset grow only when it
// is chunked. It has to exist before SWMR mode starts, where writeGaps can extend it but nothing
// could create it.
Hdf5::Id makeGapTable(hid_t file) {
    const std::string what = "cannot create the gap table";
    hsize_t dims[2] = {0, 2};
    hsize_t most[2] = {H5S_UNLIMITED, 2};
    hsize_t chunk[2] = {s_gapChunkRows, 2};
    const Hdf5::Id space = Hdf5::ownDataspace(H5Screate_simple(2, dims, most), what);
    const Hdf5::Id create = Hdf5::ownPlist(H5Pcreate(H5P_DATASET_CREATE), what);
    Hdf5::check(H5Pset_chunk(create.get(), 2, chunk), what);
    return Hdf5::ownDataset(H5Dcreate2(file, Layout::s_gaps, H5T_STD_U64LE, space.get(),
                                       H5P_DEFAULT, create.get(), H5P_DEFAULT),
                            what);
}

void writeInfo(hid_t file, const RecordingInfo& info) {
    Hdf5::writeInt64(file, Layout::s_versionAttribute, Layout::s_version);
    Hdf5::writeText(file, Layout::s_plugin, info.plugin);
    Hdf5::writeText(file, Layout::s_pluginVersion, info.pluginVersion);
    Hdf5::writeText(file, Layout::s_camera, info.camera);
    Hdf5::writeText(file, Layout::s_endpoint, info.endpoint);
    Hdf5::writeText(file, Layout::s_sdkVersion, OSTREL_RECORDING_SDK_VERSION);
    Hdf5::writeText(file, Layout::s_configuration, info.configuration);
    Hdf5::writeText(file, Layout::s_startTime, utcNow());
}

// Creates new attributes, so the file must be out of SWMR mode when this runs.
void writeAccount(hid_t file, const RecordAccount& account, std::uint64_t segments) {
    Hdf5::writeText(file, Layout::s_stopTime, utcNow());
    Hdf5::writeUint64(file, Layout::s_imagesAcquired, account.acquired);
    Hdf5::writeUint64(file, Layout::s_imagesWritten, account.written);
    Hdf5::writeUint64(file, Layout::s_imagesDropped, account.dropped);
    Hdf5::writeUint64(file, Layout::s_imagesNotWritten, account.notWritten);
    Hdf5::writeUint64(file, Layout::s_writeFailures, account.writeFailures);
    Hdf5::writeUint64(file, Layout::s_largestQueueDepth, account.largestQueueDepth);
    Hdf5::writeUint64(file, Layout::s_framesMissing, account.missing());
    Hdf5::writeUint64(file, Layout::s_segments, segments);
    Hdf5::writeText(file, Layout::s_error, account.error);
}

} // namespace

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Seconds and fraction come from one clock reading, so they agree: 12345 ms gives 12 seconds
    // and 345 for the fraction.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    using Text::zeroPadded;
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    return zeroPadded(static_cast<unsigned long long>(utc.tm_year + 1900), 4) + "-" +
           zeroPadded(static_cast<unsigned long long>(utc.tm_mon + 1), 2) + "-" +
           zeroPadded(static_cast<unsigned long long>(utc.tm_mday), 2) + "T" +
           zeroPadded(static_cast<unsigned long long>(utc.tm_hour), 2) + ":" +
           zeroPadded(static_cast<unsigned long long>(utc.tm_min), 2) + ":" +
           zeroPadded(static_cast<unsigned long long>(utc.tm_sec), 2) + "." +
           zeroPadded(static_cast<unsigned long long>(millis % 1000), 3) + "Z";
}

RecordFile::RecordFile(const std::filesystem::path& path, const RecordingInfo& info,
                       const RecorderOptions& options)
    : m_path(path), m_compression(options.compression) {
    Hdf5::quiet();
    create(info, options.replace);
}

RecordFile::~RecordFile() {
    closeAfterFailure();
}

void RecordFile::create(const RecordingInfo& info, bool replace) {
    std::error_code error;
    // symlink_status does not follow a link, so a dangling link counts as an existing file too.
    // H5F_ACC_EXCL below refuses a file that appears after this look.
    if (!replace && std::filesystem::symlink_status(m_path, error).type() !=
                        std::filesystem::file_type::not_found) {
        throw std::runtime_error(m_path.string() + ": the file exists");
    }
    try {
        const Hdf5::Id access = Hdf5::latestFormatAccess();
        m_file = Hdf5::ownFile(H5Fcreate(m_path.c_str(), replace ? H5F_ACC_TRUNC : H5F_ACC_EXCL,
                                         H5P_DEFAULT, access.get()),
                               "cannot create the file");
        writeInfo(m_file.get(), info);
        m_gaps = makeGapTable(m_file.get());
        Hdf5::check(H5Fflush(m_file.get(), H5F_SCOPE_GLOBAL), "cannot write the file");
    } catch (const Hdf5::Error& failure) {
        // The table's handle goes before the file's, the order the other closing paths keep too.
        m_gaps = {};
        m_file = {};
        throw std::runtime_error(m_path.string() + ": " + failure.what());
    }
}

std::uint64_t RecordFile::add(const FrameRecord& frame) {
    std::uint64_t written = 0;
    if (m_segment && !m_segment->fits(frame)) {
        // Dropping a segment writes nothing, so its gathered frames go out first.
        written = flush();
        // After segments of 100 and 40 frames, the next one records 140 as its first frame.
        m_frames += m_segment->frames();
        m_segment.reset();
    }
    if (!m_segment) {
        startSegment(frame);
    }
    // Closing a segment with 3 gathered frames and starting one that holds a single frame per
    // chunk returns 3 + 1 = 4.
    return written + m_segment->add(frame);
}

void RecordFile::startSegment(const FrameRecord& frame) {
    if (m_swmr) {
        reopen();
    }
    m_segment = std::make_unique<Segment>(m_file.get(), m_segments, m_frames, frame, m_compression);
    ++m_segments;
    // Entered once the segment's groups and datasets exist; from here on they can grow, but
    // nothing can be added beside them.
    Hdf5::check(H5Fstart_swmr_write(m_file.get()), "cannot start writing for readers");
    m_swmr = true;
}

/// SWMR mode cannot be left while the file is open: it is closed and opened again.
void RecordFile::reopen() {
    // The segment's handles belong to the file about to be closed, and frames still gathered in it
    // go with it, so a flush has to come before.
    m_segment.reset();
    m_gaps.close("cannot close the gap table");
    m_file.close("cannot close the file");
    m_swmr = false;
    const Hdf5::Id access = Hdf5::latestFormatAccess();
    m_file = Hdf5::ownFile(H5Fopen(m_path.c_str(), H5F_ACC_RDWR, access.get()),
                           "cannot open the file again");
    m_gaps = Hdf5::ownDataset(H5Dopen2(m_file.get(), Layout::s_gaps, H5P_DEFAULT),
                              "cannot open the gap table");
}

void RecordFile::addGaps(const std::vector<FrameGap>& gaps) {
    m_pendingGaps.insert(m_pendingGaps.end(), gaps.begin(), gaps.end());
}

void RecordFile::writeGaps() {
    if (m_pendingGaps.empty()) {
        return;
    }
    std::vector<std::uint64_t> rows;
    for (const FrameGap& gap : m_pendingGaps) {
        rows.push_back(gap.first);
        rows.push_back(gap.last);
    }
    const std::string what = "cannot write the gaps";
    // With 3 rows in the table and 2 gaps pending, start is {3, 0}, count {2, 2} and the new
    // extent {5, 2}.
    hsize_t start[2] = {m_gapRows, 0};
    hsize_t count[2] = {m_pendingGaps.size(), 2};
    hsize_t dims[2] = {m_gapRows + count[0], 2};
    // The extent grows before H5Dget_space, which returns a copy of the current one; rows outside
    // it could not be written.
    Hdf5::check(H5Dset_extent(m_gaps.get(), dims), what);
    const Hdf5::Id file = Hdf5::ownDataspace(H5Dget_space(m_gaps.get()), what);
    Hdf5::check(H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, start, nullptr, count, nullptr),
                what);
    const Hdf5::Id memory = Hdf5::ownDataspace(H5Screate_simple(2, count, nullptr), what);
    Hdf5::check(H5Dwrite(m_gaps.get(), H5T_NATIVE_UINT64, memory.get(), file.get(), H5P_DEFAULT,
                         rows.data()),
                what);
    // Advanced only after the write succeeded, so the next append starts right behind the rows in
    // the file.
    m_gapRows += count[0];
    m_pendingGaps.clear();
}

std::uint64_t RecordFile::flush() {
    const std::uint64_t written = m_segment ? m_segment->write() : 0;
    writeGaps();
    // Comes last, so that the frames and gaps just written go to disk with it.
    Hdf5::check(H5Fflush(m_file.get(), H5F_SCOPE_GLOBAL), "cannot write the file");
    return written;
}

void RecordFile::close(const RecordAccount& account) {
    flush();
    // A recording without frames never entered SWMR mode and is still open as create left it.
    if (m_swmr) {
        reopen();
    }
    writeAccount(m_file.get(), account, m_segments);
    m_segment.reset();
    m_gaps.close("cannot close the gap table");
    m_file.close("cannot close the file");
}

// Writes neither totals nor a stop time, so a recording that ends here lacks those attributes.
void RecordFile::closeAfterFailure() noexcept {
    m_segment.reset();
    m_gaps = {};
    m_file = {};
}

} // namespace Ostrel::Recording
