/*
 * Lets Python code record images through Recording::Recorder. makeRecorder checks and converts the
 * Python arguments and builds the wrapper class Recorder; each write() then turns an image's store
 * into a FrameRecord and pushes it, and close() trades the live recorder for its final account.
 * The GIL is released around the calls that can wait, push() and finish(), and held again wherever
 * Python objects are built. Bad arguments surface as ValueError, use after close() as RecordError.
 */
#include "Recording.h"

#include "Images.h"

#include <Ostrel/Recording/MessageFrames.h>
#include <Ostrel/Recording/Recorder.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace Ostrel::Python {

namespace {

namespace Recording = Ostrel::Recording;

/// The C++ side of ostrel.RecordError.
struct RecordFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The match is exact and case-sensitive: "Block" raises ValueError rather than falling back to a
// default.
Recording::OnFull onFullOf(const std::string& text) {
    if (text == "block" || text == "drop") {
        return text == "block" ? Recording::OnFull::Block : Recording::OnFull::Drop;
    }
    throw py::value_error("on_full is \"block\" or \"drop\", not \"" + text + "\"");
}

// Python's None arrives as an empty optional and means the same as "none". The optional is tested
// first, so *text is read only when there is a value.
Recording::Compression compressionOf(const std::optional<std::string>& text) {
    if (!text || *text == "none") {
        return Recording::Compression::None;
    }
    if (*text == "lz4") {
        return Recording::Compression::Lz4;
    }
    throw py::value_error("compress is None, \"none\" or \"lz4\", not \"" + *text + "\"");
}

/// A frame of the image of \p store, which FrameRecord::owner keeps alive: views of its parts,
/// no copy. A received image's fields are read as `ostrel record --endpoint` reads them; a
/// grabbed one's from the SDK image. Called holding the GIL (the metadata text is rendered once).
Recording::FrameRecord frameOf(const std::shared_ptr<ImageStore>& store) {
    if (store->parts().empty()) {
        throw py::value_error("an image without parts cannot be recorded");
    }
    // A store is either received or grabbed: a null received() selects the grabbed image, which is
    // dereferenced without a further test. Both branches pass store along as the owner, since the
    // record only views its memory.
    if (const Transport::ReceivedMessage* message = store->received()) {
        return Recording::frameOf(*message, store);
    }
    return Recording::frameOf(*store->grabbed(), store);
}

// Builds Python objects, so the caller must hold the GIL. The keys are what Python callers see,
// and the docstring of close() lists them.
py::dict accountDict(const Recording::RecordAccount& account) {
    py::list gaps;
    for (const Recording::FrameGap& gap : account.gaps) {
        gaps.append(py::make_tuple(gap.first, gap.last));
    }
    py::dict dict;
    dict["acquired"] = account.acquired;
    dict["written"] = account.written;
    dict["dropped"] = account.dropped;
    dict["not_written"] = account.notWritten;
    dict["write_failures"] = account.writeFailures;
    dict["largest_queue_depth"] = account.largestQueueDepth;
    dict["gaps"] = gaps;
    // Computed by the account itself, unlike the neighbouring entries, which are copied from its
    // fields.
    dict["frames_missing"] = account.missing();
    dict["error"] = account.error;
    return dict;
}

/// ostrel.Recorder: a Recorder until close(), then its final account.
class Recorder {
public:
    Recorder(const std::filesystem::path& path, const Recording::RecordingInfo& info,
             const Recording::RecorderOptions& options) {
        try {
            // Construction failures are sorted by type, the specific handlers ahead of
            // std::exception, which would otherwise catch them all. bad_alloc passes through and
            // becomes MemoryError, invalid_argument becomes ValueError, and other standard
            // exceptions become RecordError with their text kept.
            m_recorder = std::make_unique<Recording::Recorder>(path, info, options);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::invalid_argument& failure) {
            throw py::value_error(failure.what());
        } catch (const std::exception& failure) {
            throw RecordFailure(failure.what());
        }
    }

    bool write(const Image& image) {
        // Checked before the frame is built, so a closed recorder raises RecordError whatever the
        // image holds.
        Recording::Recorder& recorder = open();
        Recording::FrameRecord frame = frameOf(image.store);
        // Must come after frameOf, which needs the GIL. Being declared after frame, it is also
        // destroyed first, so the GIL is held again when frame goes out of scope.
        const py::gil_scoped_release unlocked; // push may wait for room in the queue
        return recorder.push(std::move(frame));
    }

    py::dict close() {
        // On a repeated call m_recorder is already null, so the stored account is simply converted
        // again. The inner block ends the GIL release before accountDict creates Python objects,
        // and m_final is filled before the recorder is destroyed.
        if (m_recorder) {
            {
                const py::gil_scoped_release unlocked; // writes what is queued
                m_final = m_recorder->finish();
            }
            m_recorder.reset();
        }
        return accountDict(*m_final);
    }

    // Works before and after close(), unlike write() and abort(), which go through open() and
    // raise.
    py::dict account() const { return accountDict(m_recorder ? m_recorder->account() : *m_final); }

    // Only passes on the request: m_recorder stays set, so close() is still what finishes the
    // recording and yields the final account.
    void abort() { open().requestAbort(); }

private:
    Recording::Recorder& open() {
        if (!m_recorder) {
            throw RecordFailure("the recorder is closed");
        }
        return *m_recorder;
    }

    // Set by the constructor, which throws otherwise, and reset only by close(). Null means
    // closed.
    std::unique_ptr<Recording::Recorder> m_recorder;
    // Empty until close() stores the result of finish(). It is dereferenced only when m_recorder
    // is null.
    std::optional<Recording::RecordAccount> m_final;
};

// All checks, including those in onFullOf and compressionOf, run before the Recorder is
// constructed, so a bad argument raises before the path is passed on.
std::unique_ptr<Recorder> makeRecorder(const std::filesystem::path& path, std::string plugin,
                                       std::string pluginVersion, std::string camera,
                                       std::string configuration, const std::string& onFull,
                                       std::size_t queue, std::uint64_t queueMib, double flush,
                                       const std::optional<std::string>& compress, bool force) {
    if (queue == 0) {
        throw py::value_error("queue must be at least 1");
    }
    // The limit also keeps the shift to bytes below in range: 2^20 MiB becomes 2^40 bytes, well
    // within 64 bits.
    if (queueMib > (std::uint64_t{1} << 20)) {
        throw py::value_error("queue_mib is a number of MiB from 0 (no limit) to 1048576");
    }
    // Written as !(flush >= 0) so that NaN, for which every such comparison is false, is refused
    // too; flush < 0 would let it through to llround. Infinity fails the upper bound.
    if (!(flush >= 0) || flush > 86400) {
        throw py::value_error("flush is a number of seconds from 0 to 86400");
    }
    Recording::RecordingInfo info;
    info.plugin = std::move(plugin);
    info.pluginVersion = std::move(pluginVersion);
    info.camera = std::move(camera);
    info.configuration = std::move(configuration);
    Recording::RecorderOptions options;
    options.onFull = onFullOf(onFull);
    options.queueLength = queue;
    // MiB to bytes: the default 256 gives 268435456, and 0 stays 0, the value for no limit.
    options.queueBytes = queueMib << 20;
    // Rounded to whole milliseconds: 0.25 s gives 250 ms, while 0.0004 s gives 0 ms.
    options.flushEvery = std::chrono::milliseconds(std::llround(flush * 1000));
    options.compression = compressionOf(compress);
    options.replace = force;
    return std::make_unique<Recorder>(path, info, options);
}

} // namespace

void bindRecording(py::module_& module, py::handle error) {
    // error becomes the Python base class of RecordError. Without this registration pybind11 would
    // report a RecordFailure as a plain RuntimeError, after its base class.
    py::register_exception<RecordFailure>(module, "RecordError", error);
    // The unique_ptr returned by makeRecorder matches the default holder of py::class_, so the
    // Python object takes over ownership. __enter__ returns by reference because Recorder, holding
    // a unique_ptr, cannot be copied.
    py::class_<Recorder>(
        module, "Recorder",
        "Records images (grabbed from a camera or received from a stream) into one HDF5 file, "
        "as `ostrel record` does, on a writer thread and without copying their pixels. An "
        "existing file is refused (RecordError) unless force=True. on_full is \"block\" (write() "
        "waits for room in the queue of queue images and queue_mib MiB of pixels) or \"drop\" (the "
        "image is dropped and "
        "counted); flush is the longest time in seconds between two flushes; compress None or "
        "\"lz4\". The root attributes plugin, plugin_version, camera and configuration say what "
        "was recorded. A context manager: the end of the with block closes it.")
        .def(py::init(&makeRecorder), py::arg("path"), py::kw_only(), py::arg("plugin") = "",
             py::arg("plugin_version") = "", py::arg("camera") = "", py::arg("configuration") = "",
             py::arg("on_full") = "block", py::arg("queue") = 64, py::arg("queue_mib") = 256,
             py::arg("flush") = 1.0, py::arg("compress") = py::none(), py::arg("force") = false)
        .def("write", &Recorder::write, py::arg("image"),
             "Queues image to be written (its store is kept until then, no copy). False once "
             "writing has stopped (a failure such as a full disk, or abort()): the image is "
             "counted as not written. Raises RecordError once closed.")
        .def("close", &Recorder::close,
             "Writes every queued image, closes the file and returns the account (a dict: "
             "acquired, written, dropped, not_written, write_failures, largest_queue_depth, gaps "
             "as (first, last) frame numbers, frames_missing, error). Later calls return it "
             "again.")
        .def_property_readonly("account", &Recorder::account,
                               "The account so far (as close() returns it).")
        .def("abort", &Recorder::abort,
             "Stops writing after the image being written: close() then counts the queued "
             "images as not written. Raises RecordError once closed.")
        .def(
            "__enter__", [](Recorder& self) -> Recorder& { return self; },
            py::return_value_policy::reference, "Returns the recorder.")
        .def(
            "__exit__",
            [](Recorder& self, const py::object&, const py::object&, const py::object&) {
                // Runs whether or not the with block raised. The account is discarded and None
                // returned, so an exception from the block carries on; an earlier close() inside
                // the block does no harm.
                self.close();
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
            "Closes the recorder (close()), writing every queued image.");
}

} // namespace Ostrel::Python
