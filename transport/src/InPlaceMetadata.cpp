// The in-place metadata reader: a detail's "metadata" text read character by character as frame
// 0 holds it (each escape of frame 0 resolved on the way), keeping only the root's "crc32". It
// walks the text as JsonReader::read does, within the subset documented on readMetadataInPlace,
// and answers "unsure" for everything else rather than naming faults itself.

#include "InPlaceMetadata.h"

#include <charconv>
#include <cstring>

namespace Ostrel::Transport::internal {

namespace {

/// Reads a metadata text in frame 0 through its escapes, without unescaping it into a string
/// first: the bytes from \p at (after the text's opening quote) up to its closing quote, within
/// the subset readMetadataInPlace documents.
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

} // namespace

const char* readMetadataInPlace(const char* at, const char* end, Value& crc32) noexcept {
    return InPlaceMetadataReader(at, end).read(crc32);
}

} // namespace Ostrel::Transport::internal
