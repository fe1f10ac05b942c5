#include "Crc32.h"
#include "MessageCheck.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/Transport/WireFormat.h>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Ostrel::Transport {

namespace {

/// The first fault found in a message; caught by checkMessage and turned into its error text.
struct CheckFailure {
    std::string message;
};

[[noreturn]] void fail(std::string message) {
    throw CheckFailure{std::move(message)};
}

using Text::decimal;

/// Bytes from the wire may be anything: keep error lines to printable ASCII.
std::string printable(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
            c = '?';
        }
    }
    return result;
}

std::string quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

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

std::string kindOf(Kind kind) {
    switch (kind) {
    case Kind::Float:
        return "a floating-point number";
    case Kind::Integer:
    case Kind::Unsigned:
        return "an integer";
    case Kind::Text:
        return "text";
    case Kind::Boolean:
        return "a boolean";
    case Kind::Null:
        return "null";
    case Kind::Array:
        return "an array";
    case Kind::Absent:
    case Kind::Object:
        break;
    }
    return "an object";
}

// ---------------------------------------------------------------------------------------------
// JSON text as the wire format reads it

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// The value of a hexadecimal digit, or -1.
int hexValue(char c) {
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

using Text::appendUtf8;

/// The character a one-letter JSON escape (the letter after the backslash) stands for, or -1
/// for any other letter (`u` included: its four hex digits follow).
int shortEscape(char letter) {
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
const char* findSpecial(const char* from, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    while (end - from >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        // A byte is at most 0x1f exactly when the unsigned minimum of it and 0x1f is itself.
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                      _mm_cmpeq_epi8(bytes, backslash)),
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
long decimalExponent(std::string_view token) {
    constexpr long far = 1L << 40;
    std::size_t at = token.front() == '-' ? 1 : 0;
    long exponent = -1;
    bool seenNonZero = false;
    bool fraction = false;
    for (; at < token.size() && token[at] != 'e' && token[at] != 'E'; ++at) {
        if (token[at] == '.') {
            fraction = true;
        } else if (!seenNonZero && token[at] == '0') {
            exponent -= fraction ? 1 : 0;
        } else {
            seenNonZero = true;
            exponent += fraction ? 0 : 1;
        }
    }
    if (!seenNonZero) {
        exponent = -1;
    }
    long written = 0;
    bool negative = false;
    if (at < token.size()) {
        ++at;
        negative = token[at] == '-';
        if (token[at] == '-' || token[at] == '+') {
            ++at;
        }
        for (; at < token.size() && written < far; ++at) {
            written = written * 10 + (token[at] - '0');
        }
    }
    return exponent + (negative ? -written : written);
}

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
             decimal(at - m_begin));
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
            fail(std::string(m_what) + " nests deeper than " + decimal(maxNestingDepth) +
                 " levels (at byte " + decimal(m_at - m_begin) + ")");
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
                appendUtf8(m_text, character);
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

template <typename Handler>
void readJson(std::string_view text, std::string_view what, Handler& handler) {
    JsonReader<Handler>(text, what, handler).read();
}

// ---------------------------------------------------------------------------------------------
// What the check keeps of frame 0 and of each detail's metadata text

/// One member value the check reads: its kind, and its number or text when it has one. A key
/// that occurs twice in an object keeps its last value, as a parsed document would.
struct Value {
    Kind kind = Kind::Absent;
    std::int64_t integer = 0;        ///< when Integer
    std::uint64_t unsignedValue = 0; ///< when Unsigned
    std::string text;                ///< when Text
};

// ---------------------------------------------------------------------------------------------
// A detail's metadata text read where it stands in frame 0

/// Reads a metadata text in frame 0 through its escapes, without unescaping it into a string
/// first: the bytes from \p at (after the text's opening quote) up to its closing quote. It says
/// nothing (readMetadata gives null) unless the text is a JSON object that JsonReader accepts,
/// written within a subset it reads completely: no \u escape (in the frame or in the text), no
/// number with an exponent or longer than 32 characters, no integer beyond 18 digits (19 when
/// not negative), at most 64 levels of nesting. Anything else, faults included, is left to
/// JsonReader, which then reads the text as before and names the fault.
class InPlaceMetadataReader {
public:
    InPlaceMetadataReader(const char* at, const char* end) : m_at(at), m_end(end) {}

    /// Past the closing quote, with the root's last "crc32" in \p crc32; null when unsure.
    const char* read(Value& crc32) {
        crc32 = Value{};
        skipSpace();
        if (peek() != '{') {
            return nullptr;
        }
        if (!readContainers(crc32)) {
            return nullptr;
        }
        skipSpace();
        return peek() == closing ? m_at + 1 : nullptr;
    }

private:
    static constexpr int closing = -1; ///< the text's closing quote
    static constexpr int unsure = -2;  ///< a byte or escape outside the subset
    static constexpr std::size_t maxDepth = 64;

    /// The character of the text at m_at (its escape resolved), closing or unsure; sets m_width.
    int peek() {
        if (m_at == m_end) {
            return unsure;
        }
        const auto byte = static_cast<unsigned char>(*m_at);
        m_width = 1;
        if (byte == '"') {
            return closing;
        }
        if (byte < 0x20) {
            return unsure;
        }
        if (byte != '\\') {
            return byte;
        }
        if (m_end - m_at < 2) {
            return unsure;
        }
        m_width = 2;
        const int character = shortEscape(m_at[1]);
        return character >= 0 ? character : unsure;
    }
    void next() { m_at += m_width; }

    void skipSpace() {
        for (int c = peek(); c == ' ' || c == '\n' || c == '\r' || c == '\t'; c = peek()) {
            next();
        }
    }

    /// The root object and everything in it, as JsonReader::read walks it.
    bool readContainers(Value& crc32) {
        std::uint64_t objects = 0; // per open container: an object, not an array
        std::size_t depth = 0;
        bool opened = false;
        if (!readValue(nullptr, objects, depth, opened)) {
            return false;
        }
        while (depth > 0) {
            skipSpace();
            const bool object = ((objects >> (depth - 1)) & 1U) != 0;
            const int c = peek();
            if (c == (object ? '}' : ']')) {
                next();
                --depth;
                opened = false;
                continue;
            }
            if (!opened) {
                if (c != ',') {
                    return false;
                }
                next();
                skipSpace();
            }
            opened = false;
            Value* target = nullptr;
            if (object) {
                if (peek() != '"') {
                    return false;
                }
                next();
                bool isChecksum = false;
                if (!readString(depth == 1 ? "crc32" : nullptr, isChecksum)) {
                    return false;
                }
                skipSpace();
                if (peek() != ':') {
                    return false;
                }
                next();
                skipSpace();
                target = isChecksum ? &crc32 : nullptr;
            }
            if (!readValue(target, objects, depth, opened)) {
                return false;
            }
        }
        return true;
    }

    bool readValue(Value* target, std::uint64_t& objects, std::size_t& depth, bool& opened) {
        Kind kind = Kind::Absent;
        bool read = false;
        const int c = peek();
        switch (c) {
        case '{':
        case '[':
            if (depth == maxDepth) {
                return false;
            }
            next();
            objects = c == '{' ? objects | (std::uint64_t{1} << depth)
                               : objects & ~(std::uint64_t{1} << depth);
            ++depth;
            opened = true;
            kind = c == '{' ? Kind::Object : Kind::Array;
            read = true;
            break;
        case '"': {
            next();
            bool unused = false;
            read = readString(nullptr, unused);
            kind = Kind::Text;
            break;
        }
        case 't':
            read = readWord("true");
            kind = Kind::Boolean;
            break;
        case 'f':
            read = readWord("false");
            kind = Kind::Boolean;
            break;
        case 'n':
            read = readWord("null");
            kind = Kind::Null;
            break;
        default:
            return (c == '-' || (c >= '0' && c <= '9')) && readNumber(target);
        }
        if (read && target != nullptr) {
            target->kind = kind;
        }
        return read;
    }

    bool readWord(const char* word) {
        for (; *word != '\0'; ++word) {
            if (peek() != *word) {
                return false;
            }
            next();
        }
        return true;
    }

    /// A string of the text, after its opening quote; \p matches tells whether it equals
    /// \p name (when given).
    bool readString(const char* name, bool& matches) {
        const char* wanted = name; // what is left of the name to match
        for (;;) {
            // A run of bytes that stand for themselves, found sixteen at a time.
            const char* run = m_at;
            m_at = findSpecial(m_at, m_end);
            if (wanted != nullptr) {
                const std::string_view bytes(run, static_cast<std::size_t>(m_at - run));
                wanted = std::string_view(wanted).substr(0, bytes.size()) == bytes
                             ? wanted + bytes.size()
                             : nullptr;
            }
            const int c = peek();
            if (c < 0x20) { // closing, unsure or a control character
                return false;
            }
            next();
            if (c == '"') {
                matches = wanted != nullptr && *wanted == '\0';
                return true;
            }
            if (c == '\\') {
                // An escape of the text's own, written escaped in frame 0 (\\\" for \").
                const int escaped = peek();
                if (escaped < 0 || std::strchr("\"\\/bfnrt", escaped) == nullptr) {
                    return false;
                }
                next();
                wanted = nullptr; // no key the check looks for has an escape in it
            }
        }
    }

    /// A number without exponent, its kind and value reported to \p target as JsonReader does.
    bool readNumber(Value* target) {
        constexpr std::size_t longest = 32;
        char token[longest];
        std::size_t length = 0;
        std::size_t digits = 0;
        bool integral = true;
        const auto take = [&](int c) {
            if (length == longest) {
                return false;
            }
            token[length++] = static_cast<char>(c);
            next();
            return true;
        };
        const auto readDigits = [&] {
            std::size_t count = 0;
            for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
                if (!take(c)) {
                    return std::size_t{0};
                }
                ++count;
            }
            return count;
        };
        const bool negative = peek() == '-';
        if (negative && !take('-')) {
            return false;
        }
        if (peek() == '0') {
            digits = take('0') ? 1 : 0;
        } else {
            digits = readDigits();
        }
        if (digits == 0) {
            return false;
        }
        if (peek() == '.') {
            integral = false;
            if (!take('.') || readDigits() == 0) {
                return false;
            }
        }
        const int after = peek();
        if (after == 'e' || after == 'E') {
            return false;
        }
        if (target == nullptr) {
            return !integral || digits <= (negative ? 18U : 19U);
        }
        *target = Value{};
        if (!integral) {
            target->kind = Kind::Float;
            return true;
        }
        if (digits > (negative ? 18U : 19U)) {
            return false;
        }
        std::uint64_t magnitude = 0;
        std::from_chars(token + (negative ? 1 : 0), token + length, magnitude);
        if (negative) {
            target->kind = Kind::Integer;
            target->integer = -static_cast<std::int64_t>(magnitude);
        } else {
            target->kind = Kind::Unsigned;
            target->unsignedValue = magnitude;
        }
        return true;
    }

    const char* m_at;
    const char* m_end;
    std::ptrdiff_t m_width = 1; ///< bytes of the character peek() read last
};

/// Reads the metadata text whose opening quote is right before \p at; see InPlaceMetadataReader.
const char* readMetadata(const char* at, const char* end, Value& crc32) {
    return InPlaceMetadataReader(at, end).read(crc32);
}

/// What the check needs of one entry of "detail".
struct Entry {
    Kind kind = Kind::Absent;
    Value id, timestamp, seq, width, height, format, metadata;
    /// "metadata" was read where it stands in frame 0 and is a JSON object (its text is then not
    /// kept); metadataCrc32 is its "crc32" member.
    bool metadataRead = false;
    Value metadataCrc32;
};

/// What the check needs of frame 0.
struct Document {
    Kind kind = Kind::Absent;
    Value version, count;
    Kind detail = Kind::Absent;
    std::size_t entryCount = 0; ///< entries of "detail", when it is an array
    std::vector<Entry> entries; ///< the first of them, at most one per buffer frame
};

/// What both readers share: the depth of the next value, and the member whose value is kept
/// (the target). \p Derived chooses targets by key and depth (targetOf), sees the kind and depth
/// of every value (seen) and the depth left when a container closes (left).
template <typename Derived> class MemberReader {
public:
    void beginObject() { enter(Kind::Object); }
    void beginArray() { enter(Kind::Array); }
    void endContainer() {
        --m_depth;
        self().left(m_depth);
    }
    void key(std::string_view name) { m_target = self().targetOf(name, m_depth); }
    /// Whether the next text is kept: the others are only checked.
    bool keepsText() const { return m_target != nullptr; }
    void text(std::string_view value) {
        if (m_target != nullptr) {
            m_target->text.assign(value);
        }
        store(Kind::Text);
    }
    void integer(std::int64_t value) {
        if (m_target != nullptr) {
            m_target->integer = value;
        }
        store(Kind::Integer);
    }
    void unsignedInteger(std::uint64_t value) {
        if (m_target != nullptr) {
            m_target->unsignedValue = value;
        }
        store(Kind::Unsigned);
    }
    void scalar(Kind kind) { store(kind); }
    /// Texts are read by the JSON reader unless a derived reader says otherwise.
    bool readsInPlace(const char*& /*at*/, const char* /*end*/) { return false; }

protected:
    /// The next value, a text, was read in place: its kind is kept, its text is not.
    void textReadInPlace() {
        if (m_target != nullptr) {
            m_target->text.clear();
        }
        store(Kind::Text);
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }

    void enter(Kind kind) {
        store(kind);
        ++m_depth;
    }
    void store(Kind kind) {
        self().seen(kind, m_depth);
        if (m_target != nullptr) {
            m_target->kind = kind;
            m_target = nullptr;
        }
    }

    std::size_t m_depth = 0;   ///< containers open around the next value
    Value* m_target = nullptr; ///< the member whose value comes next, when it is kept
};

/// Keeps the root's "version", "count" and "detail" of frame 0 and, of each "detail" entry, the
/// members the check reads. Of the entries it keeps no more than the message has buffer frames
/// and only counts the others: an array that long fails the check anyway, and a record per entry
/// is a record of some 400 bytes, where a hostile sender spends two bytes of text ("0,").
class DocumentReader : public MemberReader<DocumentReader> {
public:
    /// \p inPlace: each kept entry's "metadata" text is read where it stands (readMetadata)
    /// rather than unescaped into the entry and read again by checkPart.
    DocumentReader(Document& document, std::size_t maxEntries, bool inPlace)
        : m_document(document), m_maxEntries(maxEntries), m_inPlace(inPlace) {}

    Value* targetOf(std::string_view name, std::size_t depth) {
        if (depth == 1) {
            m_detailNext = name == "detail";
            return name == "version" ? &m_document.version
                   : name == "count" ? &m_document.count
                                     : nullptr;
        }
        m_metadataNext = false;
        if (depth != 3 || !m_inDetail || !m_keepEntry) {
            return nullptr;
        }
        Entry& entry = m_document.entries.back();
        if (name == "metadata") {
            // A later "metadata" replaces what an earlier one held.
            entry.metadataRead = false;
            m_metadataNext = m_inPlace;
        }
        return name == "id"          ? &entry.id
               : name == "timestamp" ? &entry.timestamp
               : name == "seq"       ? &entry.seq
               : name == "width"     ? &entry.width
               : name == "height"    ? &entry.height
               : name == "format"    ? &entry.format
               : name == "metadata"  ? &entry.metadata
                                     : nullptr;
    }

    void seen(Kind kind, std::size_t depth) {
        m_metadataNext = false; // a "metadata" that is not text, or a text that was not
        if (depth == 0) {
            m_document.kind = kind;
        } else if (depth == 1 && m_detailNext) {
            // "detail" again replaces what an earlier "detail" held.
            m_detailNext = false;
            m_document.detail = kind;
            m_document.entryCount = 0;
            m_document.entries.clear();
            m_inDetail = kind == Kind::Array;
            const Value& count = m_document.count;
            if (m_inDetail && count.kind == Kind::Unsigned && count.unsignedValue <= m_maxEntries) {
                m_document.entries.reserve(static_cast<std::size_t>(count.unsignedValue));
            }
        } else if (depth == 2 && m_inDetail) {
            ++m_document.entryCount;
            m_keepEntry = m_document.entries.size() < m_maxEntries;
            if (m_keepEntry) {
                m_document.entries.emplace_back().kind = kind;
            }
        }
    }

    void left(std::size_t depth) {
        if (depth == 1) {
            m_inDetail = false;
        }
    }

    /// A kept entry's "metadata" text is read where it stands when readMetadata can tell all
    /// about it; otherwise the JSON reader reads it as before and checkPart reads it again.
    bool readsInPlace(const char*& at, const char* end) {
        if (!m_metadataNext) {
            return false;
        }
        m_metadataNext = false;
        Entry& entry = m_document.entries.back();
        const char* after = readMetadata(at, end, entry.metadataCrc32);
        if (after == nullptr) {
            return false;
        }
        at = after;
        entry.metadataRead = true;
        textReadInPlace();
        return true;
    }

private:
    Document& m_document;
    std::size_t m_maxEntries;
    bool m_inPlace;
    bool m_metadataNext = false; ///< the next value is a kept entry's "metadata", read in place
    bool m_detailNext = false; ///< the next value is the root's "detail"
    bool m_inDetail = false;   ///< inside the root's "detail" array
    bool m_keepEntry = false;  ///< the current "detail" entry is kept
};

/// Keeps the kind of a metadata text's root and its "crc32" member.
class MetadataReader : public MemberReader<MetadataReader> {
public:
    Kind root = Kind::Absent;
    Value crc32;

    Value* targetOf(std::string_view name, std::size_t depth) {
        return depth == 1 && name == "crc32" ? &crc32 : nullptr;
    }
    void seen(Kind kind, std::size_t depth) {
        if (depth == 0) {
            root = kind;
        }
    }
    void left(std::size_t /*depth*/) {}
};

const Value& member(const Value& value, std::string_view key, const std::string& where) {
    if (value.kind == Kind::Absent) {
        fail(where + "key " + quoted(key) + " is missing");
    }
    return value;
}

std::int64_t readInteger(const Value& found, std::string_view key, std::int64_t min,
                         std::int64_t max, const std::string& where) {
    const Value& value = member(found, key, where);
    if (value.kind != Kind::Integer && value.kind != Kind::Unsigned) {
        fail(where + quoted(key) + " is " + kindOf(value.kind) + ", expected an integer");
    }
    const auto outside = [&](const std::string& number) {
        fail(where + quoted(key) + " is " + number + ", outside " + decimal(min) + ".." +
             decimal(max));
    };
    if (value.kind == Kind::Unsigned) {
        const std::uint64_t number = value.unsignedValue;
        if (number > static_cast<std::uint64_t>(max)) {
            outside(decimal(number));
        }
        return static_cast<std::int64_t>(number);
    }
    const std::int64_t number = value.integer;
    if (number < min || number > max) {
        outside(decimal(number));
    }
    return number;
}

const std::string& readText(const Value& found, std::string_view key, const std::string& where) {
    const Value& value = member(found, key, where);
    if (value.kind != Kind::Text) {
        fail(where + quoted(key) + " is " + kindOf(value.kind) + ", expected text");
    }
    return value.text;
}

constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t uint32Max = std::numeric_limits<std::uint32_t>::max();

/// The id without its trailing "_" + timestamp.
std::string sourceOf(const std::string& id, const std::string& timestamp) {
    const std::size_t suffix = 1 + timestamp.size();
    if (id.size() >= suffix && id[id.size() - suffix] == '_' &&
        id.compare(id.size() - timestamp.size(), timestamp.size(), timestamp) == 0) {
        return id.substr(0, id.size() - suffix);
    }
    return id;
}

/// The "crc32" member of a detail's "metadata" text, when it has one.
std::optional<std::uint32_t> readChecksum(const Entry& detail, const std::string& where) {
    const Value& metadata = detail.metadata;
    if (metadata.kind == Kind::Absent) {
        return std::nullopt;
    }
    if (metadata.kind != Kind::Text) {
        fail(where + "\"metadata\" is " + kindOf(metadata.kind) + ", expected text");
    }
    MetadataReader values;
    if (detail.metadataRead) {
        values.crc32 = detail.metadataCrc32; // an object, read in frame 0
    } else {
        readJson(metadata.text, where + "\"metadata\"", values);
        if (values.root != Kind::Object) {
            fail(where + "\"metadata\" holds " + kindOf(values.root) +
                 ", expected a JSON object");
        }
    }
    if (values.crc32.kind == Kind::Absent) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(
        readInteger(values.crc32, "crc32", 0, uint32Max, where + "metadata "));
}

/// What a detail says of its part, every member present with its kind and within its range.
PartInfo readFields(Entry& detail, const std::string& where) {
    if (detail.kind != Kind::Object) {
        fail(where + "the \"detail\" entry is " + kindOf(detail.kind) + ", expected an object");
    }
    PartInfo part;
    readText(detail.id, "id", where);
    const std::string& timestamp = readText(detail.timestamp, "timestamp", where);
    part.sequence = static_cast<std::uint32_t>(readInteger(detail.seq, "seq", 0, uint32Max, where));
    part.width =
        static_cast<std::int32_t>(readInteger(detail.width, "width", int32Min, int32Max, where));
    part.height =
        static_cast<std::int32_t>(readInteger(detail.height, "height", int32Min, int32Max, where));
    readText(detail.format, "format", where);
    part.id = std::move(detail.id.text);
    part.format = std::move(detail.format.text);
    part.source = sourceOf(part.id, timestamp);
    part.crc32 = readChecksum(detail, where);
    return part;
}

/// The frame's size against the part's width, height and format, for the formats the SDK knows.
void checkSize(const PartInfo& part, std::uint64_t size, const std::string& where) {
    const auto format = SDK::pixelFormatInfo(part.format);
    if (!format) {
        return;
    }
    const std::string shape = " (" + printable(part.format) + " " + decimal(part.width) + "x" +
                              decimal(part.height) + ")";
    if (part.width < 0 || part.height < 0) {
        fail(where + "negative size" + shape);
    }
    const auto expected = format->imageBytes(static_cast<std::uint64_t>(part.width),
                                             static_cast<std::uint64_t>(part.height));
    if (expected != size) {
        fail(where + "the buffer has " + decimal(size) + " bytes, expected " +
             (expected ? decimal(*expected)
                       : "more than " + decimal(std::numeric_limits<std::uint64_t>::max())) +
             shape);
    }
}

/// The frame's CRC-32 against the part's "crc32", when it has one.
void checkChecksum(const PartInfo& part, std::string_view bytes, const std::string& where) {
    if (!part.crc32) {
        return;
    }
    const std::uint32_t actual = internal::crc32(bytes);
    if (actual != *part.crc32) {
        fail(where + "CRC-32 mismatch: metadata \"crc32\" is " + decimal(*part.crc32) +
             ", the buffer's is " + decimal(actual));
    }
}

/// Checks part \p index: its detail's fields, then its frame's size, then the frame's CRC-32.
PartInfo checkPart(Entry& detail, std::size_t index, std::string_view bytes) {
    const std::string where = "part " + decimal(index) + ": ";
    PartInfo part = readFields(detail, where);
    part.size = bytes.size();
    checkSize(part, part.size, where);
    checkChecksum(part, bytes, where);
    return part;
}

std::vector<PartInfo> checkFrames(const std::vector<std::string_view>& frames, bool inPlace) {
    if (frames.empty()) {
        fail("empty message (no frames)");
    }
    // One pass over frame 0 keeps only what the checks below read; each detail's "metadata" text
    // is read in turn by checkPart, so the faults are found in the same order as when reading
    // whole documents.
    const std::size_t bufferFrames = frames.size() - 1;
    Document document;
    DocumentReader reader(document, bufferFrames, inPlace);
    readJson(frames.front(), "frame 0", reader);
    if (document.kind != Kind::Object) {
        fail("frame 0 is " + kindOf(document.kind) + ", expected a JSON object");
    }
    const std::string& version = readText(document.version, "version", "");
    if (version != "1") {
        fail("\"version\" is \"" + printable(version) + "\", expected \"1\"");
    }
    const std::int64_t count =
        readInteger(document.count, "count", 0, std::numeric_limits<std::int32_t>::max(), "");
    if (document.detail == Kind::Absent) {
        fail("key \"detail\" is missing");
    }
    if (document.detail != Kind::Array) {
        fail("\"detail\" is " + kindOf(document.detail) + ", expected an array");
    }
    if (bufferFrames != static_cast<std::uint64_t>(count)) {
        fail("wrong frame count: \"count\" is " + decimal(count) + " but the message has " +
             decimal(bufferFrames) + " buffer frames");
    }
    if (document.entryCount != bufferFrames) {
        fail("\"count\" is " + decimal(count) + " but \"detail\" has " +
             decimal(document.entryCount) + " entries");
    }
    std::vector<PartInfo> parts;
    parts.reserve(bufferFrames);
    for (std::size_t i = 0; i < bufferFrames; ++i) {
        parts.push_back(checkPart(document.entries[i], i, frames[i + 1]));
    }
    return parts;
}

} // namespace

std::uint32_t bytesPerPixel(std::string_view pixelFormat) noexcept {
    const auto format = SDK::pixelFormatInfo(pixelFormat);
    return format && format->bitsPerPixel % 8 == 0 ? format->bitsPerPixel / 8U : 0U;
}

namespace {

MessageCheck checkMessage(const std::vector<std::string_view>& frames, bool inPlace) {
    MessageCheck result;
    try {
        result.parts = checkFrames(frames, inPlace);
    } catch (const CheckFailure& failure) {
        result.error = failure.message;
    }
    return result;
}

} // namespace

MessageCheck checkMessage(const std::vector<std::string_view>& frames) {
    return checkMessage(frames, true);
}

MessageCheck internal::checkMessageUnescapingMetadata(const std::vector<std::string_view>& frames) {
    return checkMessage(frames, false);
}

std::uint64_t SequenceTracker::observe(const std::string& source, std::uint32_t sequence) {
    const auto [entry, inserted] = m_last.try_emplace(source, sequence);
    if (inserted) {
        return 0;
    }
    const std::uint32_t step = sequence - entry->second; // modulo 2^32
    entry->second = sequence;
    if (step == 0 || step >= 0x80000000u) {
        return 0; // the same or an earlier number: the camera's counter restarted
    }
    const std::uint64_t skipped = step - 1;
    m_missing += skipped;
    return skipped;
}

} // namespace Ostrel::Transport
