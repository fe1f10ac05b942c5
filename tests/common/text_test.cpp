// The shared text helpers: numbers without the locale, joined lists, file-name components and
// terminal-safe peer text, each as a table of inputs and the exact text expected.

#include <Ostrel/Common/Text.h>
#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace Text = Ostrel::Text;

TEST(TextDecimal, EveryIntegerTypeAtItsLimits) {
    EXPECT_EQ(Text::decimal(0), "0");
    EXPECT_EQ(Text::decimal(-1), "-1");
    // The magnitude 9223372036854775808 is one more than the largest int64_t, so a conversion that
    // negates the value first and then writes the digits would overflow here.
    EXPECT_EQ(Text::decimal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // This value does not fit a signed 64-bit integer: passed through int64_t it would come out as
    // "-1".
    EXPECT_EQ(Text::decimal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(Text::decimal(std::int8_t{-128}), "-128");
    EXPECT_EQ(Text::decimal(std::uint8_t{255}), "255"); // a number, not a character
    EXPECT_EQ(Text::decimal(std::size_t{42}), "42");
}

struct FixedCase {
    double value;
    int decimals;
    const char* expected;
};

TEST(TextFixed, DigitsAfterThePoint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The ties are real ones, since 1.25 and 2.5 are exact in binary. The number of decimals is
    // bounded at both ends: -4 gives the same text as 0, and 40 stops at 17 digits after the
    // point. A value as large as 1e300 switches to exponent form instead of printing some 300
    // digits.
    const std::vector<FixedCase> cases{
        {0.0, 1, "0.0"},       {1.25, 1, "1.2"}, // round half to even, as printf does
        {2.5, 0, "2"},         {-0.5, 2, "-0.50"},   {1234567.891, 2, "1234567.89"},
        {1e-9, 3, "0.000"},    {3.0, -4, "3"},       {1.0 / 3, 40, "0.33333333333333331"},
        {nan, 2, "nan"},       {infinity, 1, "inf"}, {-infinity, 1, "-inf"},
        {1e300, 1, "1.0e+300"}};
    for (const FixedCase& c : cases) {
        EXPECT_EQ(Text::fixed(c.value, c.decimals), c.expected)
            << c.value << " with " << c.decimals << " decimals";
    }
}

// The width is a minimum: 42 at width 6 gains four zeros, while 1234567 keeps its seven digits,
// because cutting one would turn it into a different number.
TEST(TextZeroPadded, PadsToTheWidthAndNeverCuts) {
    EXPECT_EQ(Text::zeroPadded(42, 6), "000042");
    EXPECT_EQ(Text::zeroPadded(0, 3), "000");
    EXPECT_EQ(Text::zeroPadded(123456, 6), "123456");
    EXPECT_EQ(Text::zeroPadded(1234567, 6), "1234567");
    EXPECT_EQ(Text::zeroPadded(7, 0), "7");
}

TEST(TextJoined, SeparatorOnlyBetweenItems) {
    EXPECT_EQ(Text::joined({}, ", "), "");
    EXPECT_EQ(Text::joined({"a"}, ", "), "a");
    // An empty item still takes its place between two separators, so the number of items can be
    // read back from the text.
    EXPECT_EQ(Text::joined({"a", "", "c"}, ", "), "a, , c");
    EXPECT_EQ(Text::joined({"x", "y"}, ""), "xy");
    EXPECT_EQ(Text::joined({"Mono8", "RGB8"}, "|"), "Mono8|RGB8");
}

// The input is a std::string rather than a C string so that a row can carry a NUL byte, given with
// an explicit length. The label identifies a failing row whose text may not be readable.
struct TextCase {
    const char* label;
    std::string input;
    std::string expected;
};

// Each replaced byte becomes one underscore, so the length stays the same, but different inputs
// can meet: "cam 1:a" and "cam_1_a" both give "cam_1_a". The result is therefore no unique key.
TEST(TextFileNameSafe, KeepsLettersDigitsDashAndUnderscoreOnly) {
    const std::vector<TextCase> cases{{"plain", "sim-0_Left", "sim-0_Left"},
                                      {"empty", "", ""},
                                      {"folder separators", "../etc/passwd", "___etc_passwd"},
                                      {"dot names", "..", "__"},
                                      {"blank and colon", "cam 1:a", "cam_1_a"},
                                      {"control bytes", std::string("a\0b\n", 4), "a_b_"},
                                      {"one underscore per byte", "caf\xC3\xA9", "caf__"}};
    for (const TextCase& c : cases) {
        EXPECT_EQ(Text::fileNameSafe(c.input), c.expected) << c.label;
    }
}

// Valid UTF-8 passes through unless it encodes a control character, and malformed sequences are
// escaped byte by byte. The backslash is doubled so that a typed backslash followed by "n" stays
// distinct from an escaped newline.
TEST(TextPrintable, EscapesWhatATerminalWouldActOnAndKeepsText) {
    // Some literals are split because a hex escape takes every hex digit that follows: "\x85b"
    // would be read as one oversized escape, not as a byte and the letter b.
    const std::vector<TextCase> cases{
        {"plain ASCII", "sim-0 v1.0 (ok)", "sim-0 v1.0 (ok)"},
        {"empty", "", ""},
        {"named escapes", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"backslash", "C:\\cam", "C:\\\\cam"},
        {"escape sequence", "\x1B[2Jgone", "\\x1B[2Jgone"},
        {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
        {"bell and backspace", "\a\b", "\\x07\\x08"},
        {"two-byte letter", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte letters", "\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"four-byte emoji", "\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
        {"no-break space U+00A0 stays",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"C1 control U+0085",
         "a\xC2\x85"
         "b",
         "a\\xC2\\x85b"},
        {"C1 CSI U+009B",
         "\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a\\x80b"},
        {"Latin-1 byte", "caf\xE9", "caf\\xE9"},
        {"truncated at the end", "ok\xE6\x97", "ok\\xE6\\x97"},
        {"truncated before ASCII",
         "\xE6\x97"
         "a",
         "\\xE6\\x97a"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"invalid lead bytes", "\xF8\xFF", "\\xF8\\xFF"}};
    for (const TextCase& c : cases) {
        EXPECT_EQ(Text::printable(c.input), c.expected) << c.label;
    }
}

TEST(TextWholeNumber, ReadsTheWholeTextOrNothing) {
    EXPECT_EQ(Text::wholeNumber<int>("640"), 640);
    EXPECT_EQ(Text::wholeNumber<long long>("-9223372036854775808"),
              std::numeric_limits<long long>::min());
    // The comparison is exact, so the parsed value must be the very double the compiler makes of
    // 0.1.
    EXPECT_EQ(Text::wholeNumber<double>("0.1"), 0.1);
    EXPECT_EQ(Text::wholeNumber<double>("1e3"), 1000.0);
    // Leading blanks and a plus sign are refused, though strtol would take them. "1x", "0x10" and
    // "1.5" start with a valid number but leave text over, and 2147483648 is one above the largest
    // 32-bit int.
    for (const char* text : {"", " 1", "1 ", "+1", "1x", "0x10", "1.5", "2147483648"}) {
        EXPECT_FALSE(Text::wholeNumber<int>(text).has_value()) << "'" << text << "'";
    }
    // strtoul would accept this and wrap it round to the largest value; here it has to fail.
    EXPECT_FALSE(Text::wholeNumber<unsigned>("-1").has_value());
    EXPECT_FALSE(Text::wholeNumber<double>("1e999").has_value()) << "out of range";
}

// Code points at each length boundary, against their known encodings.
TEST(TextAppendUtf8, EncodesEachLengthAtItsBoundaries) {
    // The rows pair the last code point of one length with the first of the next, such as 0x7F
    // with one byte and 0x80 with two. In between, 0x20AC splits into the bits 0010, 000010 and
    // 101100, which gives E2 82 AC. NUL needs an explicit length, or its view would be empty.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0x00, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [codePoint, bytes] : cases) {
        // The text starts non-empty to show that the bytes are added behind what is there and do
        // not replace it.
        std::string out = "a";
        Text::appendUtf8(out, codePoint);
        EXPECT_EQ(out, "a" + std::string(bytes)) << std::hex << codePoint;
    }
}

TEST(TextEditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t expected;
    };
    // A swap of neighbours costs one edit, so "widht" is 1 from "width" and not 2. Swapped letters
    // cannot be edited again: "ca" to "abc" costs 3, although swapping to "ac" and then inserting
    // "b" would take 2.
    const Case cases[] = {
        {"", "", 0},           {"", "abc", 3},           {"abc", "", 3},
        {"sim-0", "sim-0", 0}, {"sim-0", "sim-1", 1},    {"simcam", "simcm", 1},
        {"width", "widht", 1}, {"width", "wdith", 1},    {"ca", "abc", 3},
        {"gain", "grain", 1},  {"kitten", "sitting", 3}, {"abc", "xyz", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::editDistance(c.a, c.b), c.expected) << c.a << " / " << c.b;
        // The distance must not depend on the order of the arguments, so each row is also checked
        // reversed.
        EXPECT_EQ(Text::editDistance(c.b, c.a), c.expected) << c.b << " / " << c.a;
    }
}

TEST(TextClosestMatch, SuggestsOnlyNearCandidates) {
    const std::vector<std::string> names{"width", "height", "gain", "pixel_format", "sim-0"};
    struct Case {
        const char* word;
        const char* expected;
    };
    const Case cases[] = {
        {"widht", "width"},              // a swap
        {"hieght", "height"},            // a swap
        {"gian", "gain"},                // a swap in a short word
        {"pixelformat", "pixel_format"}, // a deletion
        {"pxl_fromat", "pixel_format"},  // three edits, within a third of 10 bytes
        {"sm0", "sim-0"},                // two edits, the least limit
        {"width", ""},                   // a candidate itself needs no hint
        {"exposure", ""},                // nothing near
        {"", ""},                        // nothing typed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::closestMatch(c.word, names), c.expected) << c.word;
    }
    // Both candidates are one substitution away, so the order of the list decides which is
    // suggested.
    EXPECT_EQ(Text::closestMatch("sim-9", {"sim-0", "sim-1"}), "sim-0") << "the first of equals";
    EXPECT_EQ(Text::closestMatch("anything", {}), "");
}

TEST(TextSignalName, NamesKnownSignalsAndNumbersTheRest) {
    EXPECT_EQ(Text::signalName(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(Text::signalName(SIGKILL), "SIGKILL");
    // 200 lies above the signal numbers Linux uses, so no name can exist for it and the number
    // itself is shown.
    EXPECT_EQ(Text::signalName(200), "signal 200");
}

} // namespace
