/*
 * Turns values and raw bytes into text: numbers, padded and joined strings, file names, escaped
 * terminal output, UTF-8 and near-miss suggestions. The functions keep no state between calls and
 * build their results in strings of their own or append to the caller's. Escaping is the one
 * longer path: printable walks the input, sends bytes below 0x80 to appendAscii, has
 * sequenceLength judge the others, and writes through appendHex what may not stay as it is.
 * closestMatch ranks its candidates by editDistance in the same way for every word.
 */
#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Ostrel::Text {

namespace {

constexpr char s_hexDigits[] = "0123456789ABCDEF";

// Always writes two digits, so an escape is four characters long: 0x9F gives 9 from the high half
// and F from the low one.
void appendHex(std::string& out, unsigned char byte) {
    out += "\\x";
    out += s_hexDigits[byte >> 4];
    out += s_hexDigits[byte & 0x0F];
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

/// The length of the valid UTF-8 sequence of two or more bytes at the start of \p text, or 0
/// when there is none (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t sequenceLength(std::string_view text) {
    // The text must not be empty. The cast matters because char may be signed, and bytes from 0x80
    // up would then compare as negative.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    // Starting at C2 rules out C0 and C1, which could only encode values below 0x80; so the
    // overlong test further down needs no two-byte case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so that a sequence cut off at the end of the text is never read
    // past.
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!isContinuation(byte)) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    const bool overlong =
        (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    // The upper bound is still needed after the lead check: F4 90 80 80 has an allowed lead but
    // decodes to 0x110000.
    if (overlong || surrogate || codePoint > 0x10FFFF) {
        return 0;
    }
    return length;
}

/// Escapes one byte below 0x80.
void appendAscii(std::string& out, unsigned char byte) {
    switch (byte) {
    case '\n':
        out += "\\n";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\r':
        out += "\\r";
        return;
    // Doubled so that a backslash in the input cannot be mistaken for the start of an escape
    // written here.
    case '\\':
        out += "\\\\";
        return;
    default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
        appendHex(out, byte);
    } else {
        out += static_cast<char>(byte);
    }
}

} // namespace

// Matches exactly, case included; anything else, the empty string too, gives nothing, which keeps
// "not a flag" apart from false.
std::optional<bool> flagIn(const std::string& text) {
    if (text == "true" || text == "1") {
        return true;
    }
    if (text == "false" || text == "0") {
        return false;
    }
    return std::nullopt;
}

std::string numberText(long long value) {
    return decimal(value);
}

std::string numberText(double value) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // which fit easily in 64 bytes. It writes no terminator, so the end comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string secondsText(double seconds) {
    std::string text = fixed(seconds, 3);
    // In fixed notation the point stops this loop, so zeros of the whole part survive: 10 goes
    // "10.000", "10.", "10", and 1.5 becomes "1.5".
    while (text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string fixed(double value, int decimals) {
    // The cap also bounds the length: up to 1e100 there are at most 101 whole digits, a sign, a
    // point and 17 decimals, 120 characters in a buffer of 160.
    if (decimals < 0) {
        decimals = 0;
    } else if (decimals > 17) {
        decimals = 17;
    }
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 160> buffer{};
    const auto format =
        std::fabs(value) > 1e100 ? std::chars_format::scientific : std::chars_format::fixed;
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format, decimals);
    return std::string(buffer.data(), result.ptr);
}

std::string zeroPadded(unsigned long long value, std::size_t width) {
    std::string digits = decimal(value);
    // The width is a minimum: 7 at width 3 gives "007", 1234 stays whole. The test also keeps the
    // unsigned subtraction from wrapping.
    if (digits.size() < width) {
        digits.insert(0, width - digits.size(), '0');
    }
    return digits;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Goes by index, not by whether text is empty, so an empty first item still gets its
        // separator.
        if (i > 0) {
            text += separator;
        }
        text += items[i];
    }
    return text;
}

// Works byte by byte, so the length stays the same and a multi-byte character becomes several
// underscores. Different texts can share a name: "a.b" and "a/b" both give "a_b".
std::string fileNameSafe(std::string_view text) {
    std::string name(text);
    for (char& c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        c = keep ? c : '_';
    }
    return name;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            appendAscii(out, byte);
            ++at;
            continue;
        }
        // The loop condition guarantees the non-empty text sequenceLength needs; a length of 2 in
        // turn guarantees that the byte at + 1 exists.
        const std::size_t length = sequenceLength(text.substr(at));
        // U+0080..U+009F are C2 80..C2 9F: control characters a terminal acts on.
        const bool c1Control =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        if (length == 0 || c1Control) {
            // An invalid sequence gives up only its first byte, so reading resumes at the next
            // one: E2 41 becomes an escaped E2 followed by a plain A.
            const std::size_t bytes = c1Control ? 2 : 1;
            for (std::size_t i = 0; i < bytes; ++i) {
                appendHex(out, static_cast<unsigned char>(text[at + i]));
            }
            at += bytes;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

// Picks the shortest form for the value; U+20AC becomes E2 82 AC. Surrogates are not singled out,
// so the caller must exclude them where valid UTF-8 is required.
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

// Counts bytes, not characters. Swapping two neighbours costs one step, so "ab" and "ba" are 1
// apart.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // Three rows of the distance table: two rows back for a swap, the last one and this one.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> last(b.size() + 1);
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        // Row zero: making the first j bytes of b out of nothing takes j insertions.
        last[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a byte of a, inserting one of b, or keeping or replacing
            // the current one.
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            // The bounds come first: they keep the indexes valid, and before holds a real row only
            // from i = 2 on.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
        }
        // Rotates the buffers without copying: last becomes before, the new row becomes last, and
        // the oldest is overwritten in the next round.
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

std::string closestMatch(std::string_view word, const std::vector<std::string>& candidates) {
    // Longer words tolerate more: 5 bytes allow 2 edits, 12 allow 4.
    const std::size_t limit = std::max<std::size_t>(2, word.size() / 3);
    const std::string* best = nullptr;
    std::size_t bestDistance = limit + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = editDistance(word, candidate);
        if (distance == 0) {
            // The word is itself a candidate, so there is nothing to suggest.
            return {};
        }
        // Starting at limit + 1 admits a distance equal to the limit; the strict comparison keeps
        // the earliest candidate on a tie.
        if (distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    return best != nullptr ? *best : std::string();
}

std::string signalName(int signal) {
    // Gives the name without its prefix, "SEGV" for SIGSEGV, or null for a number it does not
    // know, which is then shown as a number.
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + decimal(signal);
}

} // namespace Ostrel::Text
