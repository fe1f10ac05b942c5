/*
 * Feeds images to a Recorder: consume turns an image into a frame, passing m_keeper along, and
 * translates the recorder's answer into a SinkResult, while finish returns the number of frames
 * that were not written.
 */
#include <Ostrel/Recording/Recorder.h>

namespace Ostrel::Recording {

RecordSink::RecordSink(Recorder& recorder, std::shared_ptr<const void> keeper)
    : m_recorder(recorder), m_keeper(std::move(keeper)) {}

Host::SinkResult RecordSink::consume(std::unique_ptr<SDK::Image> image) {
    switch (m_recorder.offer(frameOf(std::move(image), m_keeper))) {
    case Pushed::Queued:
        return Host::SinkResult::took();
    case Pushed::Dropped:
        return Host::SinkResult::dropped(Host::DropReason::Full);
    case Pushed::Stopped:
        break;
    }
    // Reached when the recorder has stopped, is finishing or was aborted.
    return Host::SinkResult::dropped(Host::DropReason::Abandoned, false);
}

std::uint64_t RecordSink::finish(std::chrono::steady_clock::time_point deadline) {
    return m_recorder.finish(deadline).notWritten;
}

} // namespace Ostrel::Recording
