/*
 * Holds the terminal side of the streaming commands: a status line that redraws itself, a delayed
 * hint, and the wording of notes, errors and the final summary. StatusLine and LateHint write to
 * standard error, which keeps standard output for the result. The text functions take finished
 * counters and return strings, and printSummary() joins SummaryNumber values, each already JSON
 * text, into one object.
 */
#include "Streaming.h"

#include "Common.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/Transport/Carrier.h>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

namespace Ostrel::Tool {

// Without a terminal on standard error, show() does nothing, so logs get no control sequences;
// clear() then has nothing to erase either.
StatusLine::StatusLine() : m_enabled(isTerminal(stderr)) {}

StatusLine::~StatusLine() {
    clear();
}

void StatusLine::show(const std::string& text, bool force) {
    if (!m_enabled) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Redraws are limited to one in 200 ms: after a draw at 0 ms, a call at 150 ms is dropped and
    // one at 250 ms is drawn. The first call, a call after clear() and a forced one are drawn at
    // once. A dropped text is not kept for later.
    if (!force && m_shown && now - m_last < std::chrono::milliseconds(200)) {
        return;
    }
    m_last = now;
    // Carriage return and erase-to-end-of-line overwrite the previous text. No newline follows, so
    // other output needs clear() first to start on an empty line.
    const std::string line = "\r\033[K" + text;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    m_shown = true;
}

void StatusLine::clear() {
    if (m_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_shown = false;
    }
}

LateHint::LateHint(std::chrono::milliseconds delay, std::string line) {
    m_thread = std::thread([this, delay, line = std::move(line)] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for returns the predicate's value, so false means the delay passed without a
        // cancel. The predicate also catches a cancel() that came before the thread began to wait.
        // The lock is held while the line is written, so the hint cannot appear after cancel() has
        // returned.
        if (!m_cancelled.wait_for(lock, delay, [this] { return m_done; })) {
            const std::string text = line + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
    });
}

// Cancelling first wakes the thread; join() alone would sit out the rest of the delay. The join is
// needed because destroying a joinable std::thread terminates the process.
LateHint::~LateHint() {
    cancel();
    m_thread.join();
}

void LateHint::cancel() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Makes repeated calls harmless, as the destructor cancels again after an explicit
        // cancel().
        if (m_done) {
            return;
        }
        m_done = true;
    }
    m_cancelled.notify_all();
}

// Has the callback shape that StopOnSignal takes. The pointer must have been a
// Transport::Receiver* when it became void*, as the cast back cannot adjust a pointer to another
// type.
void interruptReceiver(void* receiver) noexcept {
    static_cast<Transport::Receiver*>(receiver)->interrupt();
}

std::string silenceHint(const std::string& command, bool sub, const std::string& endpoint) {
    // Shared memory is handled first because the advice below, on matching --sub with --pub and on
    // which side binds, concerns ZeroMQ sockets.
    if (Transport::isSharedMemoryEndpoint(endpoint)) {
        return "ostrel " + command + ": nothing received for " +
               Text::decimal(s_hintDelay.count()) + " s from " + Text::printable(endpoint) +
               ": is its 'ostrel stream' acquiring images?";
    }
    const std::string plain = "'" + command + "'";
    const std::string subscribing = "'" + command + " --sub'";
    return "ostrel " + command + ": nothing received for " + Text::decimal(s_hintDelay.count()) +
           " s: is the sender running? " +
           (sub ? subscribing + " only hears 'stream --pub' (a plain 'stream' pushes to a " +
                      plain + " without --sub)"
                : "a plain " + plain +
                      " takes images from a plain 'stream' (a 'stream --pub' "
                      "sender needs " +
                      subscribing + ")") +
           "; and exactly one side binds the endpoint";
}

void reportLostFrames(const std::string& command, const Transport::ReceivedMessage& message) {
    // front() needs at least one part, so call this only for a message that has parts.
    const Transport::PartInfo& lead = message.check.parts.front();
    std::cerr << "ostrel " << command << ": " << Text::printable(lead.source) << ": "
              << message.missing << (message.missing == 1 ? " frame" : " frames")
              << " lost before frame " << lead.sequence << std::endl;
}

void refuseZeroMqOptions(const std::vector<std::string>& endpoints,
                         std::initializer_list<std::pair<const char*, bool>> given) {
    // One ZeroMQ endpoint is enough for the options to have an effect, so a mixed list is
    // accepted.
    for (const std::string& endpoint : endpoints) {
        if (!Transport::isSharedMemoryEndpoint(endpoint)) {
            return;
        }
    }
    for (const auto& [name, isGiven] : given) {
        if (isGiven) {
            throw UsageError(
                std::string(name) + " applies to ZeroMQ endpoints (tcp://, ipc://) only, and " +
                (endpoints.size() == 1 ? "the endpoint is" : "every endpoint is") + " shm://");
        }
    }
}

std::string receptionText(const std::string& endpoint, bool sub, Transport::ConsumerPolicy policy) {
    if (Transport::isSharedMemoryEndpoint(endpoint)) {
        return std::string("shared memory, ") + Transport::nameOf(policy);
    }
    return std::string(sub ? "SUB" : "PULL") +
           (policy == Transport::ConsumerPolicy::Latest ? ", latest" : "");
}

std::string consumerLossText(const Transport::ReceiverStats& stats,
                             Transport::ConsumerPolicy policy) {
    std::string text;
    // With the latest policy the skipped count is shown even at 0; otherwise only when something
    // was skipped. A lossless receiver with no skips or drops gets an empty string, which adds
    // nothing to the caller's line.
    if (policy == Transport::ConsumerPolicy::Latest || stats.skipped > 0) {
        text += "; skipped " + Text::decimal(stats.skipped);
    }
    if (stats.dropped > 0) {
        text += "; dropped by the sender " + Text::decimal(stats.dropped);
    }
    return text;
}

void reportSenderEnded(const Transport::ReceiverClosed& closed, std::uint64_t received,
                       std::uint64_t count) {
    const std::string what = std::string("the sender ended: ") + closed.what();
    // A count of 0 means no target was set. An end after 7 of 10 images is an error and marks the
    // command as failed; an end after 10 of 10, or without a target, is just a note.
    if (count > 0 && received < count) {
        printError(what + " (after " + Text::decimal(received) + " of " + Text::decimal(count) +
                   " images)");
        markFailure();
    } else {
        printNote(what);
    }
}

std::string rateText(std::uint64_t images, std::uint64_t bytes,
                     std::chrono::duration<double> elapsed, const RateBasis& rate) {
    // The totals are printed with the elapsed time, but the rates come from the separate basis, so
    // dividing the printed totals need not give them. A basis of 100 images and 200,000,000 bytes
    // over 4 s gives 25.0 images/s and 50.0 MB/s. An empty span gives 0.0 instead of a division by
    // zero.
    const double seconds = rate.span.count();
    const double megabytes = static_cast<double>(bytes) / 1e6;
    const double imageRate = seconds > 0 ? static_cast<double>(rate.images) / seconds : 0.0;
    const double byteRate = seconds > 0 ? static_cast<double>(rate.bytes) / 1e6 / seconds : 0.0;
    return Text::decimal(images) + " images (" + Text::fixed(megabytes, 1) + " MB) in " +
           Text::fixed(elapsed.count(), 2) + " s: " + Text::fixed(imageRate, 1) + " images/s, " +
           Text::fixed(byteRate, 1) + " MB/s";
}

SummaryNumber::SummaryNumber(const char* key, std::uint64_t count)
    : key(key), text(Text::decimal(count)) {}

SummaryNumber::SummaryNumber(const char* key, std::chrono::duration<double> span)
    : key(key), text(Text::fixed(span.count(), 3)) {}

SummaryNumber::SummaryNumber(const char* key, double value, int decimals)
    : key(key), text(Text::fixed(value, decimals)) {}

// The dump adds the quotes and escapes, so the text can be pasted into the object as it is.
SummaryNumber::SummaryNumber(const char* key, const std::string& value)
    : key(key),
      text(nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

SummaryNumber::SummaryNumber(const char* key,
                             const std::vector<std::array<std::uint64_t, 2>>& ranges)
    : key(key), text("[") {
    // The text already holds "[", so a size above 1 means a range came before and a comma is due.
    // The ranges {3,5} and {9,9} become [[3,5],[9,9]]; no ranges give [].
    for (const std::array<std::uint64_t, 2>& range : ranges) {
        text += (text.size() > 1 ? ",[" : "[") + Text::decimal(range[0]) + "," +
                Text::decimal(range[1]) + "]";
    }
    text += "]";
}

// The text is taken over unchecked: it must be one complete JSON value, such as what
// endpointsJson() returns, or the whole summary object becomes invalid. The 0 is only a
// placeholder.
SummaryNumber SummaryNumber::json(const char* key, std::string jsonText) {
    SummaryNumber number(key, std::uint64_t{0});
    number.text = std::move(jsonText);
    return number;
}

void printSummary(bool json, const std::string& line, const std::vector<SummaryNumber>& numbers) {
    if (!json) {
        std::cout << line << std::endl;
        return;
    }
    // With JSON asked for, the readable line moves to standard error so that standard output
    // carries the object alone.
    std::cerr << line << std::endl;
    std::string object = "{";
    for (const SummaryNumber& number : numbers) {
        // Keys are pasted between quotes without escaping, so they must be plain names, and a
        // repeated key would appear twice.
        object +=
            (object.size() > 1 ? ",\"" : "\"") + std::string(number.key) + "\":" + number.text;
    }
    std::cout << object << "}" << std::endl;
}

} // namespace Ostrel::Tool
