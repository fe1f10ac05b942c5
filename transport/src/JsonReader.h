#ifndef OSTREL_TRANSPORT_SRC_JSONREADER_H
#define OSTREL_TRANSPORT_SRC_JSONREADER_H

// Private to the wire format: JSON text as the message check reads it (the rules are documented
// on checkMessage). JsonReader walks a text once and hands each value to a handler, which keeps
// only what it needs; the kinds it tells apart and the failure it throws are shared with the
// document model, the in-place metadata reader and the check. A template, so that each handler's
// calls are inlined into the loop that reads the bytes.

#include <Ostrel/Common/Text.h>
#include <Ostrel/Transport/WireFormat.h>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Ostrel::Transport::internal {

/// The first fault found in a message; caught by checkMessage and turned into its error text.
struct CheckFailure {
    std::string message;
};

/// Ends the check with \p message as its error.
/// \throws CheckFailure always.
[[noreturn]] void fail(std::string message);

/// The kind of a JSON value, as far as the check tells kinds apart. Integers that fit in 64 bits
/// are Unsigned when not negative and Integer when negative; every other number is Float.
enum class Kind : unsigned char {
    Absent,
    Null,
    Boolean,
    Integer,
    Unsigned,
    Float,
    Text,
    Array,
    Object
};

/// How errors name a value of \p kind: "an integer", "text", "an array", ... (Absent as "an
/// object", which no error names).
std::string kindOf(Kind kind);

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// The value of a hexadecimal digit, or -1.
inline int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// The character a one-letter JSON escape (the letter after the backslash) stands for, or -1
/// for any other letter (`u` included: its four hex digits follow).
inline int shortEscape(char letter) {
    switch (letter) {
    case '"':
    case '\\':
    case '/':
        return letter;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return -1;
    }
}

/// The first '"', '\\' or control byte in [\p from, \p end), or \p end. Looks at sixteen (SSE2)
/// or eight bytes at once while none of them is one: most of a metadata document is text.
inline const char* findSpecial(const char* from, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    while (end - from >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        // A byte is at most 0x1f exactly when the unsigned minimum of it and 0x1f is itself.
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
            return from + __builtin_ctz(static_cast<unsigned>(mask));
        }
        from += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - from >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, from, sizeof word);
        const std::uint64_t quotes = word ^ (ones * '"');
        const std::uint64_t backslashes = word ^ (ones * '\\');
        // A byte is zero in quotes or backslashes, or below 0x20 in word.
        const std::uint64_t special = ((quotes - ones) & ~quotes) |
                                      ((backslashes - ones) & ~backslashes) |
                                      ((word - ones * 0x20) & ~word);
        if ((special & highs) != 0) {
            break;
        }
        from += sizeof word;
    }
    for (; from != end; ++from) {
        const auto byte = static_cast<unsigned char>(*from);
        if (byte == '"' || byte == '\\' || byte < 0x20) {
            break;
        }
    }
    return from;
}

/// The power of ten of a number token's leading digit (1234.5 has 3, 0.012 has -2), saturated far
/// beyond a double's range; only its sign is needed. \p token is JSON number grammar and not 0.
long decimalExponent(std::string_view token);

/// Reads one JSON text under the rules checkMessage documents and reports its values in document
/// order to \p Handler: beginObject(), beginArray(), endContainer(), key(name), text(value),
/// integer(int64), unsignedInteger(uint64) and scalar(kind) for null, booleans and every other
/// number; keepsText() says whether the next text is wanted or only to be checked. The views
/// handed over last until the next call. readsInPlace(at, end) may read a text itself, right
/// after its opening quote: true when it did and moved \p at past the closing quote, false to
/// leave it to the reader. Iterative: the nesting costs one bit
/// per level, not a stack frame.
template <typename Handler> class JsonReader {
public:
    /// \p what names the text in errors ("frame 0", "part 1: \"metadata\"").
    JsonReader(std::string_view text, std::string_view what, Handler& handler)
        : m_begin(text.data()), m_at(text.data()), m_end(text.data() + text.size()), m_what(what),
          m_handler(handler) {}

    /// \throws CheckFailure naming the first fault and its byte offset.
    void read() {
        skipSpace();
        readValue();
        for (;;) {
            skipSpace();
            if (m_depth == 0) {
                if (m_at != m_end) {
                    failAt(m_at, describe(m_at, "after the value"));
                }
                return;
            }
            const bool object = m_objects[m_depth - 1];
            if (m_at == m_end) {
                failAt(m_at, "unexpected end");
            }
            if (*m_at == (object ? '}' : ']')) {
                ++m_at;
                --m_depth;
                m_opened = false;
                m_handler.endContainer();
                continue;
            }
            if (!m_opened) {
                expect(',', object ? "expected ',' or '}'" : "expected ',' or ']'");
                skipSpace();
            }
            m_opened = false;
            if (object) {
                readKey();
            }
            readValue();
        }
    }

private:
    [[noreturn]] void failAt(const char* at, const std::string& cause) const {
        fail(std::string(m_what) + " is not JSON text: " + cause + " at byte " +
             Text::decimal(at - m_begin));
    }

    /// "unexpected 'x' <where>" or "unexpected byte 0xff <where>", for the byte at \p at.
    static std::string describe(const char* at, const char* where) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte > 0x20 && byte < 0x7f) {
            return std::string("unexpected '") + static_cast<char>(byte) + "' " + where;
        }
        const char digits[] = "0123456789abcdef";
        return std::string("unexpected byte 0x") + digits[byte >> 4] + digits[byte & 15] + " " +
               where;
    }

    void skipSpace() {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) {
            ++m_at;
        }
    }

    void expect(char c, const char* cause) {
        if (m_at == m_end || *m_at != c) {
            failAt(m_at, cause);
        }
        ++m_at;
    }

    void readKey() {
        if (m_at == m_end || *m_at != '"') {
            failAt(m_at, "expected a key");
        }
        ++m_at;
        m_handler.key(readString());
        skipSpace();
        expect(':', "expected ':'");
        skipSpace();
    }

    void readValue() {
        if (m_at == m_end) {
            failAt(m_at, "unexpected end");
        }
        switch (*m_at) {
        case '{':
        case '[':
            open(*m_at == '{');
            return;
        case '"':
            ++m_at;
            if (!m_handler.readsInPlace(m_at, m_end)) {
                m_handler.text(readString(m_handler.keepsText()));
            }
            return;
        case 't':
            return readLiteral("true", Kind::Boolean);
        case 'f':
            return readLiteral("false", Kind::Boolean);
        case 'n':
            return readLiteral("null", Kind::Null);
        default:
            if (*m_at == '-' || isDigit(*m_at)) {
                return readNumber();
            }
            failAt(m_at, describe(m_at, "where a value belongs"));
        }
    }

    void open(bool object) {
        if (m_depth == maxNestingDepth) {
            fail(std::string(m_what) + " nests deeper than " + Text::decimal(maxNestingDepth) +
                 " levels (at byte " + Text::decimal(m_at - m_begin) + ")");
        }
        m_objects[m_depth++] = object;
        ++m_at;
        m_opened = true;
        if (object) {
            m_handler.beginObject();
        } else {
            m_handler.beginArray();
        }
    }

    void readLiteral(std::string_view word, Kind kind) {
        if (static_cast<std::size_t>(m_end - m_at) < word.size() ||
            std::string_view(m_at, word.size()) != word) {
            failAt(m_at, describe(m_at, "where a value belongs"));
        }
        m_at += word.size();
        m_handler.scalar(kind);
    }

    /// The bytes of the string whose opening quote was just read, escapes resolved; when not
    /// \p kept, the string is only checked and what is returned means nothing.
    std::string_view readString(bool kept = true) {
        const char* start = m_at;
        const char* stop = findSpecial(start, m_end);
        if (stop != m_end && *stop == '"') {
            m_at = stop + 1;
            return std::string_view(start, static_cast<std::size_t>(stop - start));
        }
        m_text.clear();
        for (;;) {
            if (kept) {
                m_text.append(start, static_cast<std::size_t>(stop - start));
            }
            if (stop == m_end) {
                failAt(m_end, "unterminated string");
            }
            if (*stop == '"') {
                m_at = stop + 1;
                return m_text;
            }
            if (*stop != '\\') {
                failAt(stop, describe(stop, "in a string"));
            }
            m_at = stop + 1;
            const std::uint32_t character = readEscape();
            if (kept && character < 0x80) {
                m_text += static_cast<char>(character); // the common case: \" in nested JSON
            } else if (kept) {
                Text::appendUtf8(m_text, character);
            }
            start = m_at;
            stop = findSpecial(start, m_end);
        }
    }

    /// The character of one escape, after its backslash.
    std::uint32_t readEscape() {
        if (m_at == m_end) {
            failAt(m_at, "unterminated string");
        }
        const char letter = *m_at++;
        if (const int character = shortEscape(letter); character >= 0) {
            return static_cast<std::uint32_t>(character);
        }
        if (letter != 'u') {
            failAt(m_at - 2, "invalid escape");
        }
        const char* escape = m_at - 2;
        const std::uint32_t unit = readHex4();
        if (unit < 0xD800 || unit > 0xDFFF) {
            return unit;
        }
        if (unit >= 0xDC00 || m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u') {
            failAt(escape, "lone UTF-16 surrogate in a \\u escape");
        }
        m_at += 2;
        const std::uint32_t low = readHex4();
        if (low < 0xDC00 || low > 0xDFFF) {
            failAt(escape, "lone UTF-16 surrogate in a \\u escape");
        }
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }

    std::uint32_t readHex4() {
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = m_at == m_end ? -1 : hexValue(*m_at);
            if (digit < 0) {
                failAt(m_at, "expected four hexadecimal digits after \\u");
            }
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
            ++m_at;
        }
        return unit;
    }

    void readDigits() {
        if (m_at == m_end || !isDigit(*m_at)) {
            failAt(m_at, "expected a digit");
        }
        while (m_at != m_end && isDigit(*m_at)) {
            ++m_at;
        }
    }

    void readNumber() {
        const char* start = m_at;
        const bool negative = *m_at == '-';
        m_at += negative ? 1 : 0;
        if (m_at != m_end && *m_at == '0') {
            ++m_at;
        } else {
            readDigits();
        }
        bool integral = true;
        if (m_at != m_end && *m_at == '.') {
            ++m_at;
            readDigits();
            integral = false;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at != m_end && (*m_at == '+' || *m_at == '-')) {
                ++m_at;
            }
            readDigits();
            integral = false;
        }
        if (integral && readInteger(start, negative)) {
            return;
        }
        // A floating-point number, or an integer beyond 64 bits: it must fit in a double.
        double value = 0;
        const auto result = std::from_chars(start, m_at, value);
        if (result.ec == std::errc::result_out_of_range &&
            decimalExponent(std::string_view(start, static_cast<std::size_t>(m_at - start))) >= 0) {
            failAt(start, "number beyond the range of a double");
        }
        m_handler.scalar(Kind::Float);
    }

    /// Reports the integer token [start, m_at) when it fits in 64 bits.
    bool readInteger(const char* start, bool negative) {
        std::uint64_t magnitude = 0;
        const auto result = std::from_chars(start + (negative ? 1 : 0), m_at, magnitude);
        if (result.ec != std::errc()) {
            return false;
        }
        if (!negative) {
            m_handler.unsignedInteger(magnitude);
            return true;
        }
        constexpr std::uint64_t lowest = std::uint64_t{1} << 63;
        if (magnitude > lowest) {
            return false;
        }
        m_handler.integer(magnitude == lowest ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude));
        return true;
    }

    const char* m_begin;
    const char* m_at;
    const char* m_end;
    std::string_view m_what;
    Handler& m_handler;
    std::string m_text;                     ///< a string with escapes, resolved
    std::bitset<maxNestingDepth> m_objects; ///< per open container: an object, not an array
    std::size_t m_depth = 0;                ///< containers open
    bool m_opened = false;                  ///< a container was just opened
};

/// Reads \p text with \p handler; \p what names the text in errors.
/// \throws CheckFailure naming the first fault.
template <typename Handler>
void readJson(std::string_view text, std::string_view what, Handler& handler) {
    JsonReader<Handler>(text, what, handler).read();
}

} // namespace Ostrel::Transport::internal

#endif // OSTREL_TRANSPORT_SRC_JSONREADER_H
