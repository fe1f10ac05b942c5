#ifndef OSTREL_PLUGINKIT_DETAIL_TEXT_H
#define OSTREL_PLUGINKIT_DETAIL_TEXT_H

// The few text helpers of the plug-in kit: numbers read and written with std::from_chars and
// std::to_chars (never the locale), names in quotes, lists joined. Not an interface of the SDK.
// Every function is pure and may be called from any thread; none throws but std::bad_alloc.

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Ostrel::PluginKit::detail {

/// \p text in single quotes, as refusals name a value or a parameter: 'width'.
inline std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

/// The items with \p separator between them; "" for none.
inline std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += i > 0 ? std::string(separator) : std::string();
        text += items[i];
    }
    return text;
}

/// The whole of \p text read as a \p Number by std::from_chars, or nothing when \p text is
/// empty, has anything before or after the number (blanks, a "+"), or is out of the type's range.
/// Floating-point types accept what std::from_chars does, "inf" and "nan" included.
template <typename Number> std::optional<Number> wholeNumber(std::string_view text) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end) {
        return std::nullopt;
    }
    return value;
}

/// Room for any double in fixed notation: 309 digits before the point, 17 after, sign and point;
/// or up to 327 characters for the shortest fixed form of the smallest denormal.
using NumberBuffer = std::array<char, 400>;

/// \p value in decimal digits, "-" first when negative.
inline std::string decimal(long long value) {
    NumberBuffer buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

/// The shortest text that reads back as \p value, in fixed or scientific notation, whichever is
/// shorter (1e6 is "1e+06"): how values are answered.
inline std::string shortest(double value) {
    NumberBuffer buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

/// The shortest text in fixed notation that reads back as \p value, never an exponent (1e6 is
/// "1000000"): how limits and increments are written.
inline std::string plain(double value) {
    NumberBuffer buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

/// \p value with \p decimals digits after the point (0 to 17, others are clamped).
inline std::string fixed(double value, int decimals) {
    const int precision = decimals < 0 ? 0 : decimals > 17 ? 17 : decimals;
    NumberBuffer buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, precision);
    return std::string(buffer.data(), result.ptr);
}

} // namespace Ostrel::PluginKit::detail

#endif // OSTREL_PLUGINKIT_DETAIL_TEXT_H
