#ifndef OSTREL_RECORDING_WRITER_H
#define OSTREL_RECORDING_WRITER_H

/// \file
/// The Recorder's queue, account and writer thread.

#include "RecordFile.h"

#include <Ostrel/Recording/Recorder.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace Ostrel::Recording {

class Recorder::Writer {
public:
    /// Creates the file (RecordFile's errors) and starts the thread.
    Writer(const std::filesystem::path& path, const RecordingInfo& info,
           const RecorderOptions& options);
    /// Aborts and joins (finish).
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    /// Recorder::offer.
    Pushed offer(FrameRecord frame);
    /// Recorder::finish.
    RecordAccount finish(std::chrono::steady_clock::time_point deadline);
    /// Recorder::requestAbort: only sets an atomic flag, which the waits below look at.
    void requestAbort() noexcept { m_abort.store(true); }
    /// Recorder::account.
    RecordAccount account() const;
    const std::filesystem::path& path() const noexcept { return m_file.path(); }

    /// For the tests: while held, the writer takes no frame from the queue (an abort still
    /// ends it), so a test fills the queue as far as it likes.
    void hold(bool held);

private:
    void run() noexcept;
    bool writeQueued();
    std::optional<FrameRecord> next(std::chrono::steady_clock::time_point flushAt);
    void fail(const std::string& cause);
    void close() noexcept;
    void noteGap(std::uint64_t number);
    bool full(std::uint64_t frameBytes) const;

    RecordFile m_file;
    const RecorderOptions m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_hasFrame;
    std::condition_variable m_hasRoom;
    std::deque<FrameRecord> m_queue;
    std::uint64_t m_queuedBytes = 0; ///< pixel bytes of the frames in m_queue
    std::vector<FrameGap> m_newGaps;
    RecordAccount m_account;
    std::optional<std::uint64_t> m_previous;
    /// Frames added to the file since its last flush: written once it succeeds, not written
    /// when writing fails before.
    std::uint64_t m_unflushed = 0;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    bool m_finishing = false;
    bool m_stopped = false; ///< writing stopped (failure, abort, deadline): pushes are refused
    int m_holds = 0;
    std::atomic<bool> m_abort{false};
    std::thread m_thread;
};

} // namespace Ostrel::Recording

#endif // OSTREL_RECORDING_WRITER_H
