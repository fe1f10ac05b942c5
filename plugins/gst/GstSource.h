#ifndef OSTREL_GST_GSTSOURCE_H
#define OSTREL_GST_GSTSOURCE_H

// One running GStreamer pipeline that ends in an appsink, and the bounded queue of the samples it
// delivers: when the queue is full the oldest sample is dropped and counted, so a slow consumer
// always gets the newest images, as from a camera.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <mutex>
#include <string>

namespace Ostrel::Gst {

/// Makes sure GStreamer is initialised, once per process, whichever thread asks first.
/// \throws Ostrel::SDK::CameraException when GStreamer cannot be initialised.
void ensureGstreamer();

/// What to build: a source, then the conversion to the caps the camera delivers.
struct SourcePlan {
    std::string description;     ///< gst-launch text of the source part (empty with a device)
    GstDevice* device = nullptr; ///< a device to make the source from instead (not owned)
    std::string deviceCaps;      ///< caps right after a device's source, or empty
    std::string outputCaps;      ///< the caps the camera delivers
    bool convertRate = false;    ///< add a videorate (a source that cannot make any rate)
    std::size_t queueLength = 4; ///< samples held before the oldest is dropped
};

/// The error GStreamer's parser gives for \p description followed by the conversion part, or
/// empty when it parses. Nothing is started.
std::string parseError(const std::string& description);

/// A sample taken from the queue, with the number of samples dropped before it since the start.
struct QueuedSample {
    GstSample* sample; ///< owned by the caller
    std::uint64_t drops;
};

class GstSource {
public:
    /// Builds the pipeline and sets it playing.
    /// \throws Ostrel::SDK::CameraException with GStreamer's reason when the pipeline cannot be
    ///         built or started.
    explicit GstSource(const SourcePlan& plan);
    /// Stops the pipeline; samples already handed out stay valid.
    ~GstSource();
    GstSource(const GstSource&) = delete;
    GstSource& operator=(const GstSource&) = delete;

    /// The oldest queued sample, waiting up to \p timeout for one.
    /// \throws Ostrel::SDK::CameraException on a pipeline error, at the end of the stream (once
    ///         the queue is empty) and when no sample arrived in time.
    QueuedSample next(std::chrono::duration<double> timeout);

    /// The full gst-launch text the pipeline was built from (the device's source shown by its
    /// element's name).
    const std::string& description() const { return m_description; }

private:
    static GstFlowReturn onSample(GstAppSink* sink, void* self);
    static void onEos(GstAppSink* sink, void* self);
    static GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, void* self);
    void build(const SourcePlan& plan);
    /// Adds the device's source (and its caps) in front of the conversion; returns its text.
    std::string addDevice(const SourcePlan& plan);
    void start();
    void stop() noexcept;
    [[noreturn]] void fail(const std::string& what) const;

    std::string m_description;
    GstElement* m_pipeline = nullptr;
    std::size_t m_queueLength;

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<GstSample*> m_samples;
    std::uint64_t m_drops = 0;
    bool m_eos = false;
    std::string m_error; // the first error the pipeline reported
};

} // namespace Ostrel::Gst

#endif // OSTREL_GST_GSTSOURCE_H
