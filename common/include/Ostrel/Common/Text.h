#ifndef OSTREL_COMMON_TEXT_H
#define OSTREL_COMMON_TEXT_H

// Text helpers shared by the host library, the transport, the conformance checks and the ostrel
// tool.
//
// Every function is pure: it reads its arguments only, keeps no state and may be called from any
// thread. None depends on the locale. Apart from std::bad_alloc, none throws.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Ostrel::Text {

/// \p value in decimal digits ("-" first when negative), written with std::to_chars.
template <typename Integer> std::string decimal(Integer value) {
    static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>,
                  "decimal() takes an integer");
    std::array<char, 24> buffer{}; // the longest 64-bit value has 20 digits and a sign
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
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

/// The whole of \p text as a T (no blanks, no sign "+", finite for floating point), or nothing:
/// wholeNumber without "inf" and "nan". How the tool and the checks read a parameter's numbers.
template <typename T> std::optional<T> numberIn(const std::string& text) {
    const std::optional<T> value = wholeNumber<T>(text);
    if constexpr (std::is_floating_point_v<T>) {
        if (value && !std::isfinite(*value)) {
            return std::nullopt;
        }
    }
    return value;
}

/// The truth value of a bool parameter's text: "true" or "1", "false" or "0"; nothing otherwise.
std::optional<bool> flagIn(const std::string& text);

/// The shortest decimal text that reads back as \p value (std::to_chars).
std::string numberText(long long value);
std::string numberText(double value);

/// \p seconds as the user would write them, to the millisecond: "2", "0.5", "1.25".
std::string secondsText(double seconds);

/// \p value with \p decimals digits after a "." (0 to 17); "nan", "inf" and "-inf" as such.
/// A magnitude too large for fixed notation (above 1e100) is written in scientific notation.
std::string fixed(double value, int decimals);

/// \p value in decimal, with leading zeros up to \p width digits: zeroPadded(42, 6) is "000042".
/// A value with more digits than \p width is written in full.
std::string zeroPadded(unsigned long long value, std::size_t width);

/// \p text in single quotes, as messages name a value, a parameter or a camera: 'width'.
inline std::string quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

/// The items with \p separator between them; "" for none.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

/// \p text as one component of a file name: ASCII letters, digits, "-" and "_" are kept and every
/// other byte becomes "_" (so "/", ".", blanks, control bytes and each byte of a multi-byte
/// character are replaced). The result has as many bytes as \p text and can never be "." or "..";
/// it is empty when \p text is.
std::string fileNameSafe(std::string_view text);

/// \p text made safe to print on a terminal, on one line: valid UTF-8 printable text is kept as
/// it is; control bytes are escaped as \n, \t, \r or \xHH (below 0x20 and 0x7F), a backslash as
/// \\, the C1 controls U+0080..U+009F (two bytes in UTF-8) as \xHH per byte, and every byte that
/// is not part of valid UTF-8 (a stray continuation byte, a truncated or overlong sequence, a
/// surrogate, a code point above U+10FFFF) as \xHH. Meant for text from peers: plug-in names,
/// camera ids, received messages.
std::string printable(std::string_view text);

/// Appends \p codePoint to \p out in UTF-8 (one to four bytes). The caller passes a code point
/// of at most U+10FFFF; surrogates are encoded as they are.
void appendUtf8(std::string& out, std::uint32_t codePoint);

/// The edit distance between \p a and \p b in bytes: the fewest single-byte insertions,
/// deletions, substitutions and swaps of two neighbouring bytes that turn one into the other
/// (each byte swapped at most once).
std::size_t editDistance(std::string_view a, std::string_view b);

/// The candidate closest to \p word by editDistance, for a "did you mean" hint: "" when \p word
/// is itself a candidate, when there are none, or when the closest is further than
/// max(2, size of \p word / 3) edits away. Of equally close candidates the first wins.
std::string closestMatch(std::string_view word, const std::vector<std::string>& candidates);

/// The name of signal \p signal as messages give it ("SIGSEGV"), or "signal N" for a number the
/// C library has no name for.
std::string signalName(int signal);

} // namespace Ostrel::Text

#endif // OSTREL_COMMON_TEXT_H
