/*
 * Carries frames from the threads that offer them to one writer thread through a bounded queue.
 * offer counts a frame, notes gaps in the numbering and then queues, waits or drops; on the
 * thread, run drives writeQueued, which takes frames with next, hands them to the RecordFile and
 * flushes at intervals. m_mutex guards the queue, the account and the flags, and is not held
 * during HDF5 calls. A frame counts as written only after a flush; until then it is in
 * m_unflushed, which turns into notWritten when HDF5 fails.
 */
#include "Writer.h"

#include <algorithm>
#include <utility>

namespace Ostrel::Recording {
namespace {

using Clock = std::chrono::steady_clock;

/// How often waits look at the abort flag, which a signal handler sets without notifying.
constexpr std::chrono::milliseconds s_abortPoll{20};

/// The pixel bytes of \p frame.
std::uint64_t bytesOf(const FrameRecord& frame) {
    std::uint64_t bytes = 0;
    for (const PartRecord& part : frame.parts) {
        bytes += part.size;
    }
    return bytes;
}

} // namespace

// Both ends of a gap are missing numbers: gaps 5 to 7 and 10 to 10 make 3 + 1 = 4.
std::uint64_t RecordAccount::missing() const noexcept {
    std::uint64_t total = 0;
    for (const FrameGap& gap : gaps) {
        total += gap.last - gap.first + 1;
    }
    return total;
}

// The file is created here on the caller's thread, so a failure is thrown to the caller before the
// writer thread starts.
Recorder::Writer::Writer(const std::filesystem::path& path, const RecordingInfo& info,
                         const RecorderOptions& options)
    : m_file(path, info, options), m_options(options) {
    m_thread = std::thread([this] { run(); });
}

// Frames still queued are given up and counted as not written. The join in finish is needed
// because destroying a joinable std::thread ends the program.
Recorder::Writer::~Writer() {
    requestAbort();
    finish(Clock::time_point::max());
}

// Expects m_mutex to be held. After number 4, number 8 notes the gap 5 to 7; the first frame, a
// repeated number or a lower one notes none but becomes the number to compare with next.
void Recorder::Writer::noteGap(std::uint64_t number) {
    if (m_previous && number > *m_previous + 1) {
        const FrameGap gap{*m_previous + 1, number - 1};
        m_account.gaps.push_back(gap);
        // Kept twice: the account holds the gaps of the whole recording, m_newGaps those that next
        // has yet to pass to the file.
        m_newGaps.push_back(gap);
    }
    m_previous = number;
}

/// Whether a frame of \p frameBytes finds no room: the queue holds queueLength frames, or the
/// frame would take it over queueBytes (an empty queue always has room).
bool Recorder::Writer::full(std::uint64_t frameBytes) const {
    const std::size_t room = std::max<std::size_t>(1, m_options.queueLength);
    // With queueBytes 100 and 70 queued, a frame of 40 is over the remaining 30. A single large
    // frame may have taken the queue to 150; std::min then makes the remainder 0 instead of
    // letting the unsigned subtraction wrap. A queueBytes of 0 sets no byte limit.
    const bool overBytes =
        m_options.queueBytes != 0 && !m_queue.empty() &&
        frameBytes > m_options.queueBytes - std::min(m_options.queueBytes, m_queuedBytes);
    return m_queue.size() >= room || overBytes;
}

Pushed Recorder::Writer::offer(FrameRecord frame) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before any wait or drop, so a dropped frame shows up as dropped and not as a gap.
    ++m_account.acquired;
    noteGap(frame.number);
    const std::uint64_t bytes = bytesOf(frame);
    while (!m_stopped && !m_finishing && !m_abort.load() && full(bytes) &&
           m_options.onFull == OnFull::Block) {
        m_hasRoom.wait_for(lock, s_abortPoll);
    }
    // Checked before the queue's room, so a full queue that has stopped answers Stopped and not
    // Dropped.
    if (m_stopped || m_finishing || m_abort.load()) {
        ++m_account.notWritten;
        return Pushed::Stopped;
    }
    if (full(bytes)) {
        ++m_account.dropped;
        return Pushed::Dropped;
    }
    m_queue.push_back(std::move(frame));
    m_queuedBytes += bytes;
    m_account.largestQueueDepth =
        std::max<std::uint64_t>(m_account.largestQueueDepth, m_queue.size());
    lock.unlock();
    m_hasFrame.notify_one();
    return Pushed::Queued;
}

RecordAccount Recorder::Writer::finish(Clock::time_point deadline) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first deadline stands; the destructor's later call does not extend it.
        if (!m_finishing) {
            m_finishing = true;
            m_deadline = deadline;
        }
    }
    m_hasFrame.notify_one();
    if (m_thread.joinable()) {
        // Once the thread has ended, the account is final for the frames it had queued.
        m_thread.join();
    }
    return account();
}

RecordAccount Recorder::Writer::account() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_account;
}

// Holds are counted, so two holds need two releases before the writer takes frames again.
void Recorder::Writer::hold(bool held) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holds += held ? 1 : -1;
    }
    m_hasFrame.notify_one();
}

/// The next frame to write, or nothing: at the time to flush, at an abort, when finishing
/// with an empty queue or past the deadline (and then writing stops).
std::optional<FrameRecord> Recorder::Writer::next(Clock::time_point flushAt) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Held frames stay queued, but an abort and the time to flush still end the wait.
    while (!m_abort.load() && Clock::now() < flushAt &&
           (m_holds > 0 || (m_queue.empty() && !m_finishing))) {
        m_hasFrame.wait_until(lock, std::min(flushAt, Clock::now() + s_abortPoll));
    }
    if (m_abort.load() || (m_finishing && Clock::now() >= m_deadline)) {
        m_stopped = true;
    }
    std::vector<FrameGap> gaps;
    // Taken even when no frame is returned, so a gap reaches the file although the frame that
    // revealed it was dropped.
    gaps.swap(m_newGaps);
    std::optional<FrameRecord> frame;
    if (!m_stopped && m_holds == 0 && !m_queue.empty()) {
        frame = std::move(m_queue.front());
        m_queue.pop_front();
        // The same sum that offer added, so an emptied queue is back at 0 bytes.
        m_queuedBytes -= bytesOf(*frame);
    }
    lock.unlock();
    m_hasRoom.notify_one();
    m_file.addGaps(gaps);
    return frame;
}

/// Writes until finished (queue empty), stopped or failed; false after a failure.
bool Recorder::Writer::writeQueued() {
    Clock::time_point flushAt = Clock::now() + m_options.flushEvery;
    for (;;) {
        std::optional<FrameRecord> frame = next(flushAt);
        bool flushed = false;
        try {
            if (frame) {
                // Counted before add, so a frame whose writing fails is included in what fail
                // reports as not written.
                ++m_unflushed;
                m_file.add(*frame);
                frame.reset(); // the image goes back to its camera
            }
            // Looked at after a frame as well as after an empty wait, so a busy queue does not put
            // off the flush.
            if (Clock::now() >= flushAt) {
                m_file.flush();
                flushed = true;
                flushAt = Clock::now() + m_options.flushEvery;
            }
        } catch (const std::exception& failure) {
            // fail locks m_mutex itself, so it has to run before the lock below is taken.
            fail(failure.what());
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (flushed) {
            m_account.written += std::exchange(m_unflushed, 0);
        }
        // offer refuses frames once m_finishing is set, so a queue found empty here stays empty.
        if (m_stopped || (m_finishing && m_queue.empty() && m_holds == 0)) {
            return true;
        }
    }
}

void Recorder::Writer::fail(const std::string& cause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    ++m_account.writeFailures;
    // The first cause is kept.
    if (m_account.error.empty()) {
        m_account.error = m_file.path().string() + ": " + cause;
    }
    m_account.notWritten += std::exchange(m_unflushed, 0);
}

void Recorder::Writer::run() noexcept {
    Hdf5::quiet();
    if (writeQueued()) {
        close();
    } else {
        m_file.closeAfterFailure();
    }
    // After a failure this counts the frames left in the queue; after close the queue is already
    // empty. Threads blocked in offer are woken and see m_stopped.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_account.notWritten += m_queue.size();
    m_queue.clear();
    m_queuedBytes = 0;
    m_hasRoom.notify_all();
}

/// Writes the gathered frames, the account and the stop time, and closes the file.
void Recorder::Writer::close() noexcept {
    try {
        // Flushed first, so the account written into the file can already count the last frames as
        // written.
        m_file.flush();
        RecordAccount account;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the same lock as the copy of the account, so no frame can enter the queue
            // after its length was counted.
            m_stopped = true;
            m_account.written += std::exchange(m_unflushed, 0);
            m_account.notWritten += m_queue.size();
            m_queue.clear();
            m_queuedBytes = 0;
            account = m_account;
        }
        m_file.close(account);
    } catch (const std::exception& failure) {
        fail(failure.what());
        m_file.closeAfterFailure();
    }
}

Recorder::Recorder(const std::filesystem::path& path, const RecordingInfo& info,
                   const RecorderOptions& options)
    : m_writer(std::make_unique<Writer>(path, info, options)) {}

// Defaulted here, where Writer is a complete type; its destructor aborts and joins the thread.
Recorder::~Recorder() = default;

// A dropped frame still returns true; false means that no more frames are taken.
bool Recorder::push(FrameRecord frame) {
    return offer(std::move(frame)) != Pushed::Stopped;
}

Pushed Recorder::offer(FrameRecord frame) {
    return m_writer->offer(std::move(frame));
}

RecordAccount Recorder::finish(std::chrono::steady_clock::time_point deadline) {
    return m_writer->finish(deadline);
}

void Recorder::requestAbort() noexcept {
    m_writer->requestAbort();
}

RecordAccount Recorder::account() const {
    return m_writer->account();
}

const std::filesystem::path& Recorder::path() const noexcept {
    return m_writer->path();
}

} // namespace Ostrel::Recording
