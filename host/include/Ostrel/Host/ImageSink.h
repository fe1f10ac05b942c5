#ifndef OSTREL_HOST_IMAGESINK_H
#define OSTREL_HOST_IMAGESINK_H

/// \file
/// A consumer of images: what a CameraSession's run hands each acquired image to (files, a
/// stream, a live view, a recorder), and the account of every image of a run.
///
/// \code
/// class CountingSink : public Ostrel::Host::ImageSink {
/// public:
///     Ostrel::Host::SinkResult consume(std::unique_ptr<Ostrel::SDK::Image> image) override {
///         bytes += image->bufferSize(0);
///         return Ostrel::Host::SinkResult::took();       // the image is released here
///     }
///     std::uint64_t bytes = 0;
/// };
/// \endcode

#include <Ostrel/SDK/Image.h>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Ostrel::Host {

/// Why a sink did not take an image.
enum class DropReason {
    Full,      ///< no room (a full send queue) and the sink drops rather than waits
    Abandoned, ///< the sink gave up waiting for room: a deadline passed or a stop came
    Refused,   ///< the sink does not take images of this kind (a format or shape it cannot keep)
    Failed,    ///< ImageSink::consume threw: the run ends and passes the exception on
};

/// The number of DropReason values: the size of ImageAccount::dropped.
inline constexpr std::size_t s_dropReasons = 4;

/// What became of one image handed to ImageSink::consume.
struct SinkResult {
    /// Taken (written, sent, shown): the sink owns the image's fate from now on. Otherwise
    /// dropped for \p reason, and the image is gone.
    bool taken = true;
    DropReason reason = DropReason::Full; ///< why it was dropped; meaningless when taken
    /// False: the sink can take no more images, and the run ends after this one.
    bool more = true;

    static SinkResult took(bool more = true) noexcept { return {true, DropReason::Full, more}; }
    static SinkResult dropped(DropReason reason, bool more = true) noexcept {
        return {false, reason, more};
    }
};

/// A consumer of images.
///
/// \par Ownership
/// consume() takes each image over; the sink destroys it when it is done with it (at once, or
/// after queued work such as a transmission). A sink that keeps images beyond finish() must
/// keep what they need (PluginHandle::keeper) itself.
///
/// \par Thread safety
/// One thread at a time calls consume() and finish(), the run's (CameraSession::run); each sink
/// documents what else may be called from other threads.
class ImageSink {
public:
    virtual ~ImageSink() = default;

    /// Takes \p image (never null, with at least one part) and says what became of it.
    /// \throws what the sink's work throws (a file that cannot be written): the run counts the
    ///         image as dropped (DropReason::Failed), finishes the sink and throws it on.
    virtual SinkResult consume(std::unique_ptr<SDK::Image> image) = 0;

    /// Completes the queued work of the images taken so far (a transmission, a file closed), or
    /// abandons it at \p deadline, and returns how many taken images did not complete by then
    /// (0: all did). Called once at the end of each run, however the run ends. The default
    /// has nothing queued and returns 0.
    /// \throws what completing the work throws; the run passes it on unless it already ends
    ///         with an exception of its own.
    virtual std::uint64_t finish(std::chrono::steady_clock::time_point deadline) {
        static_cast<void>(deadline);
        return 0;
    }

protected:
    ImageSink() = default;
    ImageSink(const ImageSink&) = default;
    ImageSink& operator=(const ImageSink&) = default;
};

/// Why a run (CameraSession::run) ended.
enum class RunEnd {
    Count,       ///< the count of images was reached
    Stop,        ///< CameraSession::requestStop()
    Deadline,    ///< the deadline passed
    EndOfStream, ///< the camera's stream ended (ImageAccount::endMessage says how)
    SinkDone,    ///< the sink could take no more (SinkResult::more was false)
    Failure,     ///< an acquisition or the sink failed; run() passes the exception on
};

/// Every image of one run, each counted exactly once:
/// acquired == taken + dropped() + notCompleted. Failed acquisitions gave no image and are
/// counted apart.
struct ImageAccount {
    std::uint64_t acquired = 0; ///< images the camera delivered and the run handed to the sink
    /// Images the sink took and completed (written, delivered, shown); the taken images that
    /// did not complete by finish()'s deadline are in notCompleted instead.
    std::uint64_t taken = 0;
    /// Images the sink dropped, by DropReason (its value is the index).
    std::array<std::uint64_t, s_dropReasons> droppedFor{};
    std::uint64_t notCompleted = 0;       ///< taken, but their queued work did not complete
    std::uint64_t failedAcquisitions = 0; ///< acquisitions that failed (retried or the last)
    RunEnd ended = RunEnd::Count;
    /// The message of the end of the stream (RunEnd::EndOfStream) or of the failure that ended
    /// the run (RunEnd::Failure); "" otherwise.
    std::string endMessage;

    /// The images dropped for \p reason.
    std::uint64_t dropped(DropReason reason) const noexcept {
        return droppedFor[static_cast<std::size_t>(reason)];
    }
    /// The images dropped for any reason.
    std::uint64_t dropped() const noexcept {
        std::uint64_t total = 0;
        for (const std::uint64_t count : droppedFor) {
            total += count;
        }
        return total;
    }
};

} // namespace Ostrel::Host

#endif // OSTREL_HOST_IMAGESINK_H
