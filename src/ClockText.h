#ifndef OSTREL_SDK_SRC_CLOCKTEXT_H
#define OSTREL_SDK_SRC_CLOCKTEXT_H

// Private to the library: what the two timestamp texts share (an image detail's UTC text and the
// logger's local-time text): reading the wall clock, splitting a reading into whole seconds and
// milliseconds, and writing numbers without any locale.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace Ostrel::SDK {
inline namespace v1 {
namespace internal {

/// The wall clock, in nanoseconds since the Unix epoch.
inline std::int64_t wallClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// A clock reading as whole seconds since the epoch and the milliseconds past them (0..999).
struct ClockReading {
    std::time_t seconds;
    int milliseconds;
};

/// Splits \p nanosecondsSinceEpoch by floor division, so a reading before 1970 still names a
/// real instant: -1 ns is second -1 and millisecond 999, never a negative millisecond count.
/// Milliseconds are truncated, not rounded.
constexpr ClockReading splitReading(std::int64_t nanosecondsSinceEpoch) {
    constexpr std::int64_t nanosPerSecond = 1'000'000'000;
    constexpr std::int64_t nanosPerMilli = 1'000'000;
    std::int64_t seconds = nanosecondsSinceEpoch / nanosPerSecond;
    std::int64_t remainder = nanosecondsSinceEpoch % nanosPerSecond;
    if (remainder < 0) {
        --seconds;
        remainder += nanosPerSecond;
    }
    return ClockReading{static_cast<std::time_t>(seconds),
                        static_cast<int>(remainder / nanosPerMilli)};
}

/// Appends \p value in decimal, the digits padded with leading zeros to at least \p width (a
/// minus sign, when negative, comes before the zeros).
inline void appendDecimal(std::string& out, long long value, int width = 0) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const bool negative = value < 0;
    const char* first = negative ? digits + 1 : digits;
    const auto length = static_cast<int>(result.ptr - first);
    if (negative) {
        out += '-';
    }
    if (length < width) {
        out.append(static_cast<std::size_t>(width - length), '0');
    }
    out.append(first, static_cast<std::size_t>(length));
}

/// Appends the date and time of \p calendar as "YYYY-MM-DD" + \p betweenDateAndTime +
/// "HH:MM:SS" + \p beforeMilliseconds + \p milliseconds in three digits. The year has at least
/// \p yearWidth digits.
inline void appendCalendar(std::string& out, const std::tm& calendar, int yearWidth,
                           char betweenDateAndTime, char beforeMilliseconds, int milliseconds) {
    appendDecimal(out, static_cast<long long>(calendar.tm_year) + 1900, yearWidth);
    out += '-';
    appendDecimal(out, calendar.tm_mon + 1, 2);
    out += '-';
    appendDecimal(out, calendar.tm_mday, 2);
    out += betweenDateAndTime;
    appendDecimal(out, calendar.tm_hour, 2);
    out += ':';
    appendDecimal(out, calendar.tm_min, 2);
    out += ':';
    appendDecimal(out, calendar.tm_sec, 2);
    out += beforeMilliseconds;
    appendDecimal(out, milliseconds, 3);
}

} // namespace internal
} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_SRC_CLOCKTEXT_H
