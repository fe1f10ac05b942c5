#ifndef OSTREL_RECORDING_RECORDER_H
#define OSTREL_RECORDING_RECORDER_H

/// \file
/// Recording images into one HDF5 file: the frames to record (FrameRecord, a view of an image's
/// bytes and fields, made without copying pixels), the Recorder that queues them and writes
/// them on its own thread, the account of every frame, and RecordSink, the ImageSink that
/// records what a CameraSession acquires. The file's layout is described in
/// docs/reference/recording-file.md; plain h5py and h5dump read it.
///
/// \code
/// Ostrel::Recording::RecordingInfo info;
/// info.plugin = "simcam";
/// info.camera = "sim-0";
/// Ostrel::Recording::Recorder recorder("run.h5", info, {});
/// Ostrel::Recording::RecordSink sink(recorder, plugin);    // plugin keeps the images' code loaded
/// session.run(sink, limits);
/// const Ostrel::Recording::RecordAccount account = recorder.finish();
/// \endcode

#include <Ostrel/Host/ImageSink.h>
#include <Ostrel/SDK/Image.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel::Recording {

/// One part of a frame to record: where its bytes are and the fields of its detail. The bytes
/// are not copied; FrameRecord::owner keeps them alive.
struct PartRecord {
    const std::uint8_t* data = nullptr; ///< the part's bytes
    std::uint64_t size = 0;             ///< their count
    std::string label; ///< the part's label (the detail's id without camera id and timestamp)
    std::string id;    ///< the detail's "id"
    std::uint32_t sequence = 0; ///< the detail's "seq": the part's frame id
    std::int32_t width = 0;     ///< the detail's "width"
    std::int32_t height = 0;    ///< the detail's "height"
    std::string format;         ///< the detail's "format" (the pixel format's name)
    std::string timestamp;      ///< the detail's "timestamp"
    std::string ptpTimestamp;   ///< the detail's "ptptimestamp": the device's timestamp
    std::string ptpStatus;      ///< the detail's "ptpstatus"
};

/// One image to record: a view of its parts and of its metadata text, with what keeps them
/// alive until the recorder has written them.
struct FrameRecord {
    std::uint64_t number = 0; ///< the image's frame number: part 0's sequence
    std::string timestamp;    ///< the metadata document's "timestamp"
    std::string metadata;     ///< the metadata JSON text, byte for byte as the image rendered it
    std::vector<PartRecord> parts; ///< at least one, in part order
    /// Keeps the parts' bytes (and the code that releases them) alive; released once written.
    std::shared_ptr<const void> owner;
};

/// A frame of \p image, which it takes over, and of \p keeper (what keeps the image's code
/// loaded: PluginHandle::keeper(), or null). Reads the image's fields and renders its metadata
/// text once; copies no pixel.
/// \throws std::invalid_argument for a null image or one without parts; std::bad_alloc.
FrameRecord frameOf(std::unique_ptr<SDK::Image> image, std::shared_ptr<const void> keeper);
/// A frame of \p image, which \p owner keeps alive (and with it what the image's code needs) until
/// the frame is written: the same views as above, for an image owned elsewhere (a Python image).
/// Renders the image's metadata text once, if it was not rendered yet.
/// \throws std::invalid_argument for an image without parts; std::bad_alloc.
FrameRecord frameOf(SDK::Image& image, std::shared_ptr<const void> owner);

/// Who wrote the file and what was recorded: the file's root attributes.
struct RecordingInfo {
    std::string plugin;        ///< the plug-in's name ("" when recorded from a stream)
    std::string pluginVersion; ///< its version
    std::string camera;        ///< the camera's id
    std::string endpoint;      ///< the stream's endpoint when recorded from one, else ""
    /// The camera's configuration when recording started, as `ostrel info --json` writes it
    /// ("" when unknown).
    std::string configuration;
};

/// What a full queue does to the frame being pushed.
enum class OnFull {
    Block, ///< push() waits until the writer makes room: nothing is lost (the default)
    Drop,  ///< the frame is dropped and counted (RecordAccount::dropped)
};

/// Compression of the pixel datasets, done on the writer thread.
enum class Compression {
    None, ///< the bytes as they are
    Lz4,  ///< LZ4 blocks under HDF5's registered LZ4 filter (32004)
};

/// How a Recorder writes.
struct RecorderOptions {
    std::size_t queueLength = 64; ///< frames waiting to be written, at most
    /// Bytes of pixels waiting to be written, at most; 0: no limit. A frame is always taken into
    /// an empty queue, however large. The bound keeps large frames from holding gigabytes of the
    /// camera's buffers (64 frames of 32 MiB would hold 2 GiB).
    std::uint64_t queueBytes = std::uint64_t{256} << 20;
    OnFull onFull = OnFull::Block;               ///< what a full queue does
    std::chrono::milliseconds flushEvery{1000};  ///< the longest time between two flushes
    Compression compression = Compression::None; ///< of the pixels
    bool replace = false; ///< an existing file is replaced rather than refused
};

/// A range of frame numbers that never reached the recorder (the camera or the stream lost
/// them): first to last, both included.
struct FrameGap {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

/// Every frame pushed to a recorder, each counted once:
/// acquired == written + dropped + notWritten.
struct RecordAccount {
    std::uint64_t acquired = 0;          ///< frames pushed
    std::uint64_t written = 0;           ///< frames in the file
    std::uint64_t dropped = 0;           ///< frames the full queue dropped (OnFull::Drop)
    std::uint64_t notWritten = 0;        ///< frames queued when writing stopped (abort, failure)
    std::uint64_t writeFailures = 0;     ///< writes that failed (the first ends the recording)
    std::uint64_t largestQueueDepth = 0; ///< the most frames queued at once
    std::vector<FrameGap> gaps;          ///< frame numbers missing between pushed frames
    std::string error;                   ///< why writing stopped early, or ""

    /// Frame numbers in the gaps.
    std::uint64_t missing() const noexcept;
};

/// What became of a frame offered to a Recorder.
enum class Pushed {
    Queued,  ///< queued for writing
    Dropped, ///< dropped by a full queue (OnFull::Drop), counted in RecordAccount::dropped
    Stopped, ///< writing has stopped: counted in RecordAccount::notWritten
};

/// Writes frames into one HDF5 file on a writer thread, from a bounded queue of frames (which
/// holds references, not copies).
///
/// \par Thread safety
/// One thread pushes (push, offer); finish() is called by that thread. requestAbort() may
/// be called from any thread and from a signal handler. account() may be called from any thread.
class Recorder {
public:
    /// Creates \p path (refused when it exists, unless RecorderOptions::replace) with \p info as
    /// its root attributes, and starts the writer.
    /// \throws std::runtime_error naming the file and the cause (it exists, it cannot be made).
    Recorder(const std::filesystem::path& path, const RecordingInfo& info,
             const RecorderOptions& options);
    /// Aborts what is still queued (counted as not written) and closes the file.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// Queues \p frame, waiting for room under OnFull::Block, dropping it (counted) under
    /// OnFull::Drop. A frame whose number is above the previous one's + 1 records the numbers
    /// between as a gap. Returns false once writing has stopped (a failure such as a full disk,
    /// an abort): the frame is then counted as not written, and later pushes are too.
    bool push(FrameRecord frame);
    /// push(), saying what became of \p frame.
    Pushed offer(FrameRecord frame);

    /// Stops taking frames, writes every frame still queued (unless an abort comes, or
    /// \p deadline passes: the rest is counted as not written), writes the account and the stop
    /// time into the file and closes it. Once; later calls return the same account.
    /// \throws nothing: a failure to write is in RecordAccount::error and writeFailures.
    RecordAccount finish(std::chrono::steady_clock::time_point deadline =
                             std::chrono::steady_clock::time_point::max());

    /// Stops writing after the frame being written. Async-signal-safe.
    void requestAbort() noexcept;

    /// The account so far (a copy).
    RecordAccount account() const;

    /// The file written to.
    const std::filesystem::path& path() const noexcept;

    class Writer; ///< the writer thread and the file (Recorder.cpp)

private:
    friend class RecorderProbe; // the tests' hold on the writer (tests/recording)
    std::unique_ptr<Writer> m_writer;
};

/// The ImageSink that pushes each image to a Recorder (frameOf, with \p keeper).
///
/// \par Thread safety
/// ImageSink's rule.
class RecordSink : public Host::ImageSink {
public:
    /// Pushes to \p recorder, which must outlive the sink.
    RecordSink(Recorder& recorder, std::shared_ptr<const void> keeper);
    /// Taken when queued; dropped (DropReason::Full) when the queue drops it; dropped
    /// (DropReason::Abandoned) with `more` false once the recorder stopped writing.
    Host::SinkResult consume(std::unique_ptr<SDK::Image> image) override;
    /// Recorder::finish(\p deadline); returns the frames not written.
    std::uint64_t finish(std::chrono::steady_clock::time_point deadline) override;

private:
    Recorder& m_recorder;
    std::shared_ptr<const void> m_keeper;
};

} // namespace Ostrel::Recording

#endif // OSTREL_RECORDING_RECORDER_H
