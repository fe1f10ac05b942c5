#include <Ostrel/Transport/WireFormat.h>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>
#include <utility>
#include <zlib.h>

namespace Ostrel::Transport {

namespace {

/// The first fault found in a message; caught by checkMessage and turned into its error text.
struct CheckFailure {
    std::string message;
};

[[noreturn]] void fail(std::string message) {
    throw CheckFailure{std::move(message)};
}

template <typename Number> std::string decimal(Number value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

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

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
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
/// number. The views handed over last until the next call. Iterative: the nesting costs one bit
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
            m_handler.text(readString());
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

    /// The bytes of the string whose opening quote was just read, escapes resolved.
    std::string_view readString() {
        const char* start = m_at;
        const char* stop = findSpecial(start);
        if (stop != m_end && *stop == '"') {
            m_at = stop + 1;
            return std::string_view(start, static_cast<std::size_t>(stop - start));
        }
        m_text.assign(start, stop);
        for (;;) {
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
            readEscape();
            start = m_at;
            stop = findSpecial(start);
            m_text.append(start, stop);
        }
    }

    /// The first '"', '\\' or control byte from \p from on, or the end.
    const char* findSpecial(const char* from) const {
        for (; from != m_end; ++from) {
            const auto byte = static_cast<unsigned char>(*from);
            if (byte == '"' || byte == '\\' || byte < 0x20) {
                break;
            }
        }
        return from;
    }

    /// One escape after its backslash, appended to m_text.
    void readEscape() {
        if (m_at == m_end) {
            failAt(m_at, "unterminated string");
        }
        const char c = *m_at++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            m_text += c;
            return;
        case 'b':
            m_text += '\b';
            return;
        case 'f':
            m_text += '\f';
            return;
        case 'n':
            m_text += '\n';
            return;
        case 'r':
            m_text += '\r';
            return;
        case 't':
            m_text += '\t';
            return;
        case 'u':
            break;
        default:
            failAt(m_at - 2, "invalid escape");
        }
        const char* escape = m_at - 2;
        std::uint32_t unit = readHex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            failAt(escape, "lone UTF-16 surrogate in a \\u escape");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u') {
                failAt(escape, "lone UTF-16 surrogate in a \\u escape");
            }
            m_at += 2;
            const std::uint32_t low = readHex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                failAt(escape, "lone UTF-16 surrogate in a \\u escape");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(m_text, unit);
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

/// What the check needs of one entry of "detail".
struct Entry {
    Kind kind = Kind::Absent;
    Value id, timestamp, seq, width, height, format, metadata;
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
    DocumentReader(Document& document, std::size_t maxEntries)
        : m_document(document), m_maxEntries(maxEntries) {}

    Value* targetOf(std::string_view name, std::size_t depth) {
        if (depth == 1) {
            m_detailNext = name == "detail";
            return name == "version" ? &m_document.version
                   : name == "count" ? &m_document.count
                                     : nullptr;
        }
        if (depth != 3 || !m_inDetail || !m_keepEntry) {
            return nullptr;
        }
        Entry& entry = m_document.entries.back();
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

private:
    Document& m_document;
    std::size_t m_maxEntries;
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

std::uint32_t crc32Of(std::string_view bytes) {
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data, bytes.size()));
}

PartInfo checkPart(Entry& detail, std::size_t index, std::string_view bytes) {
    const std::string where = "part " + decimal(index) + ": ";
    if (detail.kind != Kind::Object) {
        fail(where + "the \"detail\" entry is " + kindOf(detail.kind) + ", expected an object");
    }
    constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t uint32Max = std::numeric_limits<std::uint32_t>::max();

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
    part.size = bytes.size();

    // The id without its trailing "_" + timestamp.
    const std::size_t suffix = 1 + timestamp.size();
    part.source = part.id;
    if (part.id.size() >= suffix && part.id[part.id.size() - suffix] == '_' &&
        part.id.compare(part.id.size() - timestamp.size(), timestamp.size(), timestamp) == 0) {
        part.source.resize(part.id.size() - suffix);
    }

    const Value& metadata = detail.metadata;
    if (metadata.kind != Kind::Absent) {
        if (metadata.kind != Kind::Text) {
            fail(where + "\"metadata\" is " + kindOf(metadata.kind) + ", expected text");
        }
        MetadataReader values;
        readJson(metadata.text, where + "\"metadata\"", values);
        if (values.root != Kind::Object) {
            fail(where + "\"metadata\" holds " + kindOf(values.root) + ", expected a JSON object");
        }
        if (values.crc32.kind != Kind::Absent) {
            part.crc32 = static_cast<std::uint32_t>(
                readInteger(values.crc32, "crc32", 0, uint32Max, where + "metadata "));
        }
    }

    const std::uint32_t pixelBytes = bytesPerPixel(part.format);
    if (pixelBytes > 0) {
        const std::string shape = " (" + printable(part.format) + " " + decimal(part.width) + "x" +
                                  decimal(part.height) + ")";
        if (part.width < 0 || part.height < 0) {
            fail(where + "negative size" + shape);
        }
        // At most (2^31 - 1)^2 * 3, which fits in 64 bits.
        const std::uint64_t expected = static_cast<std::uint64_t>(part.width) *
                                       static_cast<std::uint64_t>(part.height) * pixelBytes;
        if (expected != bytes.size()) {
            fail(where + "the buffer has " + decimal(bytes.size()) + " bytes, expected " +
                 decimal(expected) + shape);
        }
    }
    if (part.crc32) {
        const std::uint32_t actual = crc32Of(bytes);
        if (actual != *part.crc32) {
            fail(where + "CRC-32 mismatch: metadata \"crc32\" is " + decimal(*part.crc32) +
                 ", the buffer's is " + decimal(actual));
        }
    }
    return part;
}

std::vector<PartInfo> checkFrames(const std::vector<std::string_view>& frames) {
    if (frames.empty()) {
        fail("empty message (no frames)");
    }
    // One pass over frame 0 keeps only what the checks below read; each detail's "metadata" text
    // is read in turn by checkPart, so the faults are found in the same order as when reading
    // whole documents.
    const std::size_t bufferFrames = frames.size() - 1;
    Document document;
    DocumentReader reader(document, bufferFrames);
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
    if (pixelFormat == "Mono8") {
        return 1;
    }
    if (pixelFormat == "Mono16") {
        return 2;
    }
    if (pixelFormat == "RGB8") {
        return 3;
    }
    return 0;
}

MessageCheck checkMessage(const std::vector<std::string_view>& frames) {
    MessageCheck result;
    try {
        result.parts = checkFrames(frames);
    } catch (const CheckFailure& failure) {
        result.error = failure.message;
    }
    return result;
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
