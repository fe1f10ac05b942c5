#ifndef OSTREL_TOOL_STREAMING_H
#define OSTREL_TOOL_STREAMING_H

// What `ostrel stream`, `ostrel receive`, `ostrel record` (and grab's progress) share: a redrawn
// statistics line on a terminal, a hint printed when nothing happens for a while, the receivers'
// reports, and rates and summaries written without the locale.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Ostrel::Transport {
struct ReceivedMessage;
struct ReceiverStats;
class ReceiverClosed;
enum class ConsumerPolicy;
} // namespace Ostrel::Transport

namespace Ostrel::Tool {

/// "\r<text>" on standard error, redrawn at most every 200 ms and only when standard error is a
/// terminal; cleared on destruction.
class StatusLine {
public:
    StatusLine();
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool enabled() const noexcept { return m_enabled; }
    /// Draws \p text unless the last drawing is younger than 200 ms (or \p force).
    void show(const std::string& text, bool force = false);
    void clear();

private:
    bool m_enabled;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_last{};
};

/// Prints \p line on standard error, once, when \p delay passes before cancel() is called: a hint
/// for a stream where nothing arrives (most often a sender and a receiver whose patterns do not
/// match, which ZeroMQ refuses without a word). Waits on its own thread, so it also speaks while
/// the command is blocked in a call. cancel() and the destructor may be called from the thread
/// that made it.
class LateHint {
public:
    LateHint(std::chrono::milliseconds delay, std::string line);
    ~LateHint();
    LateHint(const LateHint&) = delete;
    LateHint& operator=(const LateHint&) = delete;

    void cancel();

private:
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    bool m_done = false;
    std::thread m_thread;
};

/// How long a stream or a receiver waits for its first image before it prints its LateHint.
constexpr std::chrono::seconds s_hintDelay{3};

/// For StopOnSignal: interrupts the receiver \p receiver (a Transport::Receiver).
void interruptReceiver(void* receiver) noexcept;

/// The LateHint of `ostrel <command>` (receive, record, view) on \p endpoint when nothing
/// arrives. Over ZeroMQ, which drops a connection between sockets whose patterns do not match
/// without a word so that both sides just wait, it names the patterns; \p sub: the command
/// subscribes (--sub). Over shared memory it asks whether the sender is streaming.
std::string silenceHint(const std::string& command, bool sub, const std::string& endpoint = "");

/// Refuses the options of \p given that were given (their flag true) with a UsageError naming the
/// first, when none of \p endpoints is a ZeroMQ endpoint: those options only apply to ZeroMQ.
void refuseZeroMqOptions(const std::vector<std::string>& endpoints,
                         std::initializer_list<std::pair<const char*, bool>> given);

/// How a receiving command takes part, for its first line: over ZeroMQ "SUB" (\p sub) or "PULL",
/// with ", latest" under that policy; over shared memory "shared memory, <policy>".
std::string receptionText(const std::string& endpoint, bool sub, Transport::ConsumerPolicy policy);

/// What a receiving command's summary line adds for its policy: "; skipped <n>" under
/// Transport::ConsumerPolicy::Latest (or when any was), "; dropped by the sender <n>" when a
/// shared-memory sender dropped any for it; "" otherwise.
std::string consumerLossText(const Transport::ReceiverStats& stats,
                             Transport::ConsumerPolicy policy);

/// The one line of a receiving command whose sender ended (\p closed, over shared memory) after
/// \p received images: an error (markFailure) when a count \p count above 0 was not reached,
/// otherwise a note.
void reportSenderEnded(const Transport::ReceiverClosed& closed, std::uint64_t received,
                       std::uint64_t count);

/// "ostrel <command>: <source>: <n> frames lost before frame <seq>" on standard error, for a valid
/// \p message with frames missing before it.
void reportLostFrames(const std::string& command, const Transport::ReceivedMessage& message);

/// What the rates of rateText() are taken over.
struct RateBasis {
    std::uint64_t images;
    std::uint64_t bytes;
    std::chrono::duration<double> span;
};

/// "<images> images (<MB> MB) in <s> s: <images/s> images/s, <MB/s> MB/s", megabytes of
/// 1,000,000 bytes, where <s> is \p elapsed, the wall time the command ran. The rates are those
/// of \p rate (0 for an empty span): a receiver, timing from its first arrival, leaves that first
/// image out of them.
std::string rateText(std::uint64_t images, std::uint64_t bytes,
                     std::chrono::duration<double> elapsed, const RateBasis& rate);

/// One value of a command's JSON summary: a count, seconds (three decimals), a number, a text or
/// ranges.
struct SummaryNumber {
    SummaryNumber(const char* key, std::uint64_t count);
    SummaryNumber(const char* key, std::chrono::duration<double> span);
    /// A number with \p decimals decimals.
    SummaryNumber(const char* key, double value, int decimals);
    /// A text, as a JSON string.
    SummaryNumber(const char* key, const std::string& text);
    /// Ranges of whole numbers, first and last: a JSON array of two-number arrays.
    SummaryNumber(const char* key, const std::vector<std::array<std::uint64_t, 2>>& ranges);

    /// A value already written as JSON (an array or an object), taken as it is.
    static SummaryNumber json(const char* key, std::string jsonText);

    const char* key; ///< a plain ASCII name: written without escaping
    std::string text;
};

/// Prints a command's final summary. Without \p json: \p line on standard output. With \p json:
/// \p numbers as one JSON object on one line of standard output (`{"images":3,"bytes":...}`) and
/// \p line on standard error, so that standard output holds nothing but the object.
void printSummary(bool json, const std::string& line, const std::vector<SummaryNumber>& numbers);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_STREAMING_H
