#ifndef OSTREL_TOOL_STREAMING_H
#define OSTREL_TOOL_STREAMING_H

// What `ostrel stream` and `ostrel receive` share: stopping on Ctrl-C, a redrawn statistics line
// on a terminal, and rates written without the locale.

#include <chrono>
#include <cstdint>
#include <string>

namespace Ostrel::Tool {

/// While it exists, SIGINT and SIGTERM do not end the process: they set stopRequested() and call
/// \p interrupt(\p context) (which must be async-signal-safe), so a command can stop cleanly and
/// print its summary. The previous handlers come back on destruction. One at a time.
class StopOnSignal {
public:
    StopOnSignal(void (*interrupt)(void*) noexcept, void* context);
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    static bool stopRequested() noexcept;
};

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

/// \p value in decimal digits.
std::string decimal(std::uint64_t value);

/// \p value with \p decimals digits after the point, "." whatever the locale.
std::string fixed(double value, int decimals);

/// "<images> images (<MB> MB) in <s> s: <images/s> images/s, <MB/s> MB/s", megabytes of
/// 1,000,000 bytes. The rates are \p rateImages and \p rateBytes over \p span (0 for an empty
/// span): a receiver, timing from its first arrival, leaves that first image out of them.
std::string rateText(std::uint64_t images, std::uint64_t bytes, std::chrono::duration<double> span,
                     std::uint64_t rateImages, std::uint64_t rateBytes);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_STREAMING_H
