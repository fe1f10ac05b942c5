// The JSON text of an Object: the text of each kind of value, string escaping (values and keys,
// across the eight-byte words the scanner reads), the "%f" doubles whatever the locale, hidden
// keys and their separators, null pointers, the converter table, and the refusal of cycles and
// of nesting beyond the limit.
#include "../support/CycleCases.h"
#include "../support/Objects.h"

#include <Ostrel/SDK/Object.h>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using Ostrel::SDK::Object;
using Ostrel::SDK::ObjectValue;
using Ostrel::SDK::ValueTypeIndex;
using test_objects::Entries;
using test_objects::make;
using test_objects::ObjectPtr;

// The "%f" text of the C library; the test process runs in the "C" locale (only the locale
// test changes it, and it restores it).
std::string printfDouble(double value) {
    char buffer[400];
    // "%f" follows the decimal separator of the current C locale, so the expected texts hold a dot
    // only while the "C" locale is active.
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

// A plain byte-at-a-time escaper: the reference for the renderer's word-at-a-time one.
std::string referenceQuoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case 0x08:
            out += "\\b";
            break;
        case 0x0C:
            out += "\\f";
            break;
        case 0x0A:
            out += "\\n";
            break;
        case 0x0D:
            out += "\\r";
            break;
        case 0x09:
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// The result includes the surrounding quotes, so it can be compared directly with
// referenceQuoted().
std::string quotedByRenderer(const std::string& text) {
    return Object::stringToString(ObjectValue(text));
}

// Builds a chain of \p levels nested Objects (the root is level 1), each parent holding its
// child under "c".
ObjectPtr chain(int levels, bool throughArrays = false) {
    // Built from the innermost empty Object outwards, one wrapper per pass: chain(3) renders as
    // {"c":{"c":{}}}. In array mode each child sits in a one-element array, which adds brackets
    // but no level to the count.
    ObjectPtr node = make({});
    for (int level = 1; level < levels; ++level) {
        node = throughArrays ? make({{"c", std::vector<ObjectPtr>{node}}}) : make({{"c", node}});
    }
    return node;
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// The text of each kind of value, alone and as an entry

struct ValueCase {
    // Becomes part of the test's name, so it must be unique in the table and use only letters and
    // digits.
    const char* name;
    ObjectValue value;
    std::string text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ValueCase> valueCases() {
    // The C++ type of each initializer picks the variant's alternative, hence the explicit
    // std::int32_t, std::uint32_t and std::string. The string with control bytes passes its length
    // of 8, because the constructor without a length would stop at the embedded NUL.
    return {
        {"True", true, "true"},
        {"False", false, "false"},
        {"IntZero", std::int32_t{0}, "0"},
        {"IntNegative", std::int32_t{-3}, "-3"},
        {"IntMin", std::numeric_limits<std::int32_t>::min(), "-2147483648"},
        {"IntMax", std::numeric_limits<std::int32_t>::max(), "2147483647"},
        {"UIntZero", std::uint32_t{0}, "0"},
        {"UIntWidth", std::uint32_t{1920}, "1920"},
        {"UIntMax", std::numeric_limits<std::uint32_t>::max(), "4294967295"},
        {"DoubleOneAndAHalf", 1.5, "1.500000"},
        {"DoubleNegativeZero", -0.0, "-0.000000"},
        {"DoubleNaN", kNaN, "null"},
        {"DoubleNegativeNaN", -kNaN, "null"},
        {"DoubleInfinity", kInf, "null"},
        {"DoubleNegativeInfinity", -kInf, "null"},
        {"StringEmpty", std::string(), R"("")"},
        {"StringPlain", std::string("cam 1"), R"("cam 1")"},
        {"StringSingleQuote", std::string("\""), R"("\"")"},
        {"StringBackslashQuote", std::string("\\\""), R"("\\\"")"},
        {"StringTwoQuotes", std::string("\"\""), R"("\"\"")"},
        {"StringControlBytes", std::string("a\nb\tc\0d\r", 8), R"("a\nb\tc\u0000d\r")"},
        {"StringSlashAndHighBytesRaw", std::string("/\x7f\x80\xff\xc3\xa9"),
         "\"/\x7f\x80\xff\xc3\xa9\""},
        {"StringArrayEmpty", std::vector<std::string>{}, "[]"},
        {"StringArrayEscaped", std::vector<std::string>{"a", "", "\"", "\\"},
         R"(["a","","\"","\\"])"},
        {"ObjectArrayEmpty", std::vector<ObjectPtr>{}, "[]"},
        {"ObjectArrayTwoEmpty", std::vector<ObjectPtr>{make({}), make({})}, "[{},{}]"},
        {"ObjectArrayNullElements", std::vector<ObjectPtr>{nullptr, make({}), nullptr},
         "[null,{},null]"},
        {"ObjectArrayNested",
         std::vector<ObjectPtr>{make({{"k", false}, {"l", std::vector<ObjectPtr>{make({})}}})},
         R"([{"k":false,"l":[{}]}])"},
        {"ObjectNull", ObjectPtr(), "null"},
        {"ObjectEmpty", make({}), "{}"},
        {"ObjectNested",
         make({{"a", make({{"b", std::vector<std::string>{}}})}, {"n", ObjectPtr()}}),
         R"({"a":{"b":[]},"n":null})"},
    };
}

class ValueTextTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTextTest, ConverterAndEntryWriteTheText) {
    const ValueCase& c = GetParam();
    // The index of the held alternative doubles as the key into the converter table; this works
    // because ValueTypeIndex numbers the alternatives in variant order.
    const auto kind = static_cast<ValueTypeIndex>(c.value.index());
    // Looking up with at() makes a kind without a table entry fail with an exception instead of
    // passing unnoticed.
    EXPECT_EQ(Object::s_toStringConverters.at(kind)(c.value), c.text);
    // The same text must appear inside an Object, so the converters and the rendering of whole
    // trees cannot drift apart.
    EXPECT_EQ(Object::toString(make({{"v", c.value}})), "{\"v\":" + c.text + "}");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ValueTextTest, ::testing::ValuesIn(valueCases()),
                         [](const ::testing::TestParamInfo<ValueCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RenderNull, NullArgumentOfToStringAndObjectToStringAreNull) {
    EXPECT_EQ(Object::toString(nullptr), "null");
    // A default ObjectValue holds its first alternative, a null Object pointer. This is therefore
    // the right kind with a null value, not a wrong alternative, which would throw.
    EXPECT_EQ(Object::objectToString(ObjectValue()), "null");
}

TEST(RenderWorkedExample, MatchesByteForByteAndLeavesTheObjectAsItWas) {
    // A function instead of a single tree, because the last check needs a second tree that has
    // never been rendered.
    auto build = [] {
        // The entries are listed out of order on purpose of the check: the expected text has them
        // sorted by key, from "child" to "width", and leaves out "_metadataObject".
        return make({
            {"width", std::uint32_t{1920}},
            {"offset", std::int32_t{-3}},
            {"ratio", 1.5},
            {"enabled", true},
            {"name", std::string("cam \"A\"")},
            {"tags", std::vector<std::string>{"a", "b"}},
            {"_metadataObject", make({{"x", std::int32_t{1}}})},
            {"child", make({{"id", std::string("7")},
                            {"list", std::vector<ObjectPtr>{make({}), make({{"k", false}})}}})},
        });
    };
    const ObjectPtr example = build();
    const std::string expected =
        R"({"child":{"id":"7","list":[{},{"k":false}]},"enabled":true,"name":"cam \"A\"",)"
        R"("offset":-3,"ratio":1.500000,"tags":["a","b"],"width":1920})";
    EXPECT_EQ(Object::toString(example), expected);
    EXPECT_EQ(Object::toString(example), expected);
    // Equality also covers the hidden entry, which the text cannot show, so this would notice if
    // rendering dropped or changed it.
    EXPECT_TRUE(*example == *build());
}

// ---------------------------------------------------------------------------------------------
// Escaping, in values and keys alike

struct EscapeCase {
    // Used as a value, as a key and as an array element, so one row covers the three places where
    // strings are written.
    std::string text;
    std::string escaped; // without the surrounding quotes
};

// PrintToString shows control bytes in readable form, so a failing case can be identified in the
// test log.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ValueAndKeyAreEscapedTheSameWay) {
    const EscapeCase& c = GetParam();
    const std::string quoted = "\"" + c.escaped + "\"";
    EXPECT_EQ(quotedByRenderer(c.text), quoted);
    // With equal text on both sides of the colon, a difference between key and value escaping
    // shows up at once. The empty string is a valid key and gives {"":""}.
    EXPECT_EQ(Object::toString(make({{c.text, c.text}})), "{" + quoted + ":" + quoted + "}");
    EXPECT_EQ(Object::stringArrayToString(ObjectValue(std::vector<std::string>{c.text, c.text})),
              "[" + quoted + "," + quoted + "]");
}

// The NUL case uses the count constructor because a "\0" literal would convert to an empty string.
// The rows include both sides of the limit for control bytes: 0x1F is escaped while a space stays
// as it is. The slash stays raw too, although JSON would allow it to be escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(EscapeCase{"\"", R"(\")"}, EscapeCase{"\\", R"(\\)"},
                      EscapeCase{"\x08", R"(\b)"}, EscapeCase{"\x0c", R"(\f)"},
                      EscapeCase{"\x0a", R"(\n)"}, EscapeCase{"\x0d", R"(\r)"},
                      EscapeCase{"\x09", R"(\t)"}, EscapeCase{std::string(1, '\0'), R"(\u0000)"},
                      EscapeCase{"\x01", R"(\u0001)"}, EscapeCase{"\x0b", R"(\u000b)"},
                      EscapeCase{"\x0e", R"(\u000e)"}, EscapeCase{"\x1a", R"(\u001a)"},
                      EscapeCase{"\x1f", R"(\u001f)"}, EscapeCase{" ", " "}, EscapeCase{"/", "/"},
                      EscapeCase{"\x7f", "\x7f"}, EscapeCase{"\x80", "\x80"},
                      EscapeCase{"\xff", "\xff"}, EscapeCase{"\\\"", R"(\\\")"},
                      EscapeCase{"\"\"", R"(\"\")"}, EscapeCase{"\\\\n", R"(\\\\n)"},
                      EscapeCase{"{\"a\":\"b\\\"c\"}", R"({\"a\":\"b\\\"c\"})"},
                      EscapeCase{"", ""}));

// Every single byte, as value and as key, against the reference escaper.
TEST(EscapeAllBytes, EverySingleByteMatchesTheReference) {
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text(1, static_cast<char>(byte));
        const std::string quoted = referenceQuoted(text);
        EXPECT_EQ(quotedByRenderer(text), quoted) << "byte " << byte;
        // The value is a plain true, so a mismatch here points at the key.
        EXPECT_EQ(Object::toString(make({{text, true}})), "{" + quoted + ":true}")
            << "byte " << byte;
    }
}

// The scanner reads eight bytes at a time: put one escape byte at every index of every length
// from 0 to 40, in fillers that sit just beside the bytes that need escaping (0x20, 0x21, 0x23,
// 0x5b, 0x5d) or mimic them with the high bit set (0x9f, 0xa2, 0xdc), plus 0x7f and 0xff.
TEST(EscapeWordBoundaries, OneEscapeAtEveryIndexOfEveryLength) {
    // The lengths are given explicitly; the second string needs it because it contains a NUL. The
    // high-bit fillers are an escape byte plus 0x80: 0x9F from 0x1F, 0xA2 from the quote 0x22 and
    // 0xDC from the backslash 0x5C. A word test that ignores the high bit would mistake them for
    // bytes to escape.
    const std::string fillers("a\x20\x21\x23\x5b\x5d\x7f\x9f\xa2\xdc\xff", 11);
    const std::string escapes("\"\\\n\x00\x01\x1f", 6);
    int failures = 0;
    for (const char filler : fillers) {
        for (std::size_t length = 0; length <= 40; ++length) {
            // First the string without any escape byte, to catch a scanner that escapes what it
            // should copy.
            std::string clean(length, filler);
            if (quotedByRenderer(clean) != referenceQuoted(clean) && ++failures <= 10) {
                ADD_FAILURE() << "clean length " << length << " filler " << int(filler);
            }
            // Lengths 0 to 40 have 820 positions in total; with 6 escape bytes and 11 fillers that
            // makes 54120 strings. This is why failures are counted and just the first ten are
            // reported.
            for (std::size_t index = 0; index < length; ++index) {
                for (const char escape : escapes) {
                    std::string text = clean;
                    text[index] = escape;
                    if (quotedByRenderer(text) != referenceQuoted(text) && ++failures <= 10) {
                        ADD_FAILURE() << "length " << length << " index " << index << " byte "
                                      << int(escape) << " filler " << int(filler);
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Two escapes at every pair of indices (adjacent ones included), in values and keys.
TEST(EscapeWordBoundaries, TwoEscapesAtEveryPairOfIndices) {
    int failures = 0;
    // Up to three whole words, so the pairs fall into the same word, neighbouring words and words
    // with a clean one between them. There are 2300 pairs in all.
    for (std::size_t length = 2; length <= 24; ++length) {
        for (std::size_t i = 0; i < length; ++i) {
            for (std::size_t j = i + 1; j < length; ++j) {
                std::string text(length, 'x');
                // The two bytes grow by different amounts: the quote becomes two characters and
                // 0x02 becomes six. An output position advanced by the wrong length would misplace
                // everything after the first escape.
                text[i] = '"';
                text[j] = '\x02';
                const std::string quoted = referenceQuoted(text);
                if ((quotedByRenderer(text) != quoted ||
                     Object::toString(make({{text, false}})) != "{" + quoted + ":false}") &&
                    ++failures <= 10) {
                    ADD_FAILURE() << "length " << length << " indices " << i << "," << j;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Escapes can make the text several times longer than the string: long runs must all land.
TEST(EscapeLongStrings, RunsOfEscapesAndCleanBytesGrowTheText) {
    // Growth differs from row to row: 1000 quotes become 2002 characters with the outer quotes,
    // while 1000 bytes of 0x01 become 6002. The third row puts a long clean run between two
    // escaped ones, and the last cycles through all 256 byte values.
    const std::vector<std::string> texts{
        std::string(1000, '"'),
        std::string(1000, '\x01'),
        std::string(1000, '\\') + std::string(5000, 'a') + std::string(1000, '\n'),
        [] {
            std::string mixed;
            for (int i = 0; i < 20000; ++i) {
                mixed += static_cast<char>(i % 256);
            }
            return mixed;
        }(),
    };
    for (const auto& text : texts) {
        EXPECT_EQ(quotedByRenderer(text), referenceQuoted(text)) << "length " << text.size();
        // The long key sorts before "a" in every row, as the texts start with a quote, 0x01, a
        // backslash or NUL, all below 'a'. A new row starting with a higher byte would need the
        // expected text below turned around.
        const ObjectPtr object = make({{text, text}, {"a", std::vector<std::string>{text, text}}});
        const std::string quoted = referenceQuoted(text);
        EXPECT_EQ(Object::toString(object),
                  "{" + quoted + ":" + quoted + ",\"a\":[" + quoted + "," + quoted + "]}");
    }
}

// Words made only of bytes that escape to six characters write the most text per word read.
// After every clean prefix length and every count of such bytes, the room left in the text
// meets each word at a different offset, so a writer that reserves too little room for one
// word overruns its buffer somewhere in this table (seen as a failure under AddressSanitizer).
TEST(EscapeLongStrings, DenseEscapesAfterEveryPrefixLength) {
    // Holds all 34 bytes that need escaping: the 32 control bytes, the quote and the backslash.
    std::string escapable;
    for (int byte = 0; byte < 0x20; ++byte) {
        escapable += static_cast<char>(byte);
    }
    escapable += "\"\\";
    int failures = 0;
    // Prefixes of 0 to 15 bytes cover every offset within a word twice. With 121 counts and both
    // mixes this gives 3872 strings, each tried alone and as key and value of an Object.
    for (std::size_t prefix = 0; prefix < 16; ++prefix) {
        for (std::size_t count = 0; count <= 120; ++count) {
            for (const bool mixed : {false, true}) {
                std::string text(prefix, 'a');
                for (std::size_t i = 0; i < count; ++i) {
                    // The unmixed run turns every byte into six characters, the largest growth
                    // there is. The mixed run varies between two and six, so the output position
                    // moves by uneven steps.
                    text += mixed ? escapable[i % escapable.size()] : '\x01';
                }
                const std::string quoted = referenceQuoted(text);
                if ((quotedByRenderer(text) != quoted ||
                     Object::toString(make({{text, text}})) != "{" + quoted + ":" + quoted + "}") &&
                    ++failures <= 10) {
                    ADD_FAILURE() << "prefix " << prefix << " count " << count << " mixed "
                                  << mixed;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------------------------
// Doubles: the "%f" text of the C library, "." whatever the locale

struct DoubleCase {
    double value;
    // Spelled out where the digits are worth pinning independently of the C library.
    const char* text; // nullptr: only compared with snprintf("%f")
};

void PrintTo(const DoubleCase& c, std::ostream* os) {
    *os << printfDouble(c.value);
}

class DoubleTextTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleTextTest, MatchesPrintfF) {
    const DoubleCase& c = GetParam();
    const std::string text = Object::doubleToString(ObjectValue(c.value));
    // Every row is checked against the C library; the literal below adds a second opinion, so an
    // error shared by the renderer and snprintf would still be noticed.
    EXPECT_EQ(text, printfDouble(c.value));
    if (c.text != nullptr) {
        EXPECT_EQ(text, c.text);
    }
}

// Not every value that looks like a tie is one. 2.5e-6 has no exact binary form and its double
// lies slightly above, so it gives 0.000003, where a true tie would go to the even 0.000002.
// 0.0234375 is exact, and 0.023438 is its even neighbour.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleTextTest,
    ::testing::Values(
        DoubleCase{0.0, "0.000000"}, DoubleCase{-0.0, "-0.000000"}, DoubleCase{1.5, "1.500000"},
        DoubleCase{0.1, "0.100000"}, DoubleCase{2.0 / 3.0, "0.666667"},
        DoubleCase{-2.0 / 3.0, "-0.666667"}, DoubleCase{1e20, "100000000000000000000.000000"},
        DoubleCase{1e-7, "0.000000"}, DoubleCase{-1e-7, "-0.000000"},
        DoubleCase{0.0000005, "0.000000"}, DoubleCase{0.0000015, "0.000002"},
        DoubleCase{2.5e-6, "0.000003"}, DoubleCase{1e-6, "0.000001"},
        // Exact ties at the seventh decimal round to even, as the C library does.
        DoubleCase{0.0078125, "0.007812"}, DoubleCase{0.0234375, "0.023438"},
        DoubleCase{-0.0078125, "-0.007812"}, DoubleCase{0.00390625, "0.003906"},
        DoubleCase{0.9999995, nullptr}, DoubleCase{999999.9999999, "1000000.000000"},
        DoubleCase{123456789.123456789, nullptr}, DoubleCase{9007199254740993.0, nullptr},
        DoubleCase{4294967295.5, "4294967295.500000"}, DoubleCase{-1e300, nullptr},
        DoubleCase{1e300, nullptr}, DoubleCase{DBL_MAX, nullptr}, DoubleCase{-DBL_MAX, nullptr},
        DoubleCase{DBL_MIN, "0.000000"}, DoubleCase{-DBL_MIN, "-0.000000"},
        DoubleCase{std::numeric_limits<double>::denorm_min(), "0.000000"},
        DoubleCase{DBL_EPSILON, "0.000000"}, DoubleCase{1e15 + 0.3, nullptr},
        DoubleCase{0.5, "0.500000"}, DoubleCase{-273.15, "-273.150000"}));

TEST(DoubleText, RandomBitPatternsAndMeasurementsMatchPrintfF) {
    // A fixed seed, so a failing value comes back on the next run.
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> measurement(-1e6, 1e6);
    int failures = 0;
    for (int i = 0; i < 20000; ++i) {
        double value = 0;
        // Even passes take raw bit patterns, which cover all magnitudes; odd passes take values of
        // ordinary size, which raw bits would seldom give.
        if (i % 2 == 0) {
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
            if (!std::isfinite(value)) {
                // Infinities and NaN are rendered as null, while snprintf writes words for them,
                // so the two cannot be compared.
                continue;
            }
        } else {
            value = measurement(random);
        }
        if (Object::doubleToString(ObjectValue(value)) != printfDouble(value) && ++failures <= 10) {
            ADD_FAILURE() << "value " << printfDouble(value);
        }
    }
    EXPECT_EQ(failures, 0);
}

// Many of the longest doubles in one Object: the text outgrows any estimate made from typical
// numbers.
TEST(DoubleText, ManyLongDoublesInOneObject) {
    auto object = std::make_shared<Object>();
    std::string expected = "{";
    for (int i = 0; i < 40; ++i) {
        // Dividing by up to 40 makes the values differ, yet each keeps at least 307 digits before
        // the point, so the whole text exceeds 12000 characters. The alternating sign adds the
        // longest form.
        const double value = (i % 2 == 0 ? DBL_MAX : -DBL_MAX) / (i + 1);
        // Starting at 10 gives every key two digits, "k10" to "k49". With i alone, "k10" would
        // sort before "k2" and the expected text would be in the wrong order.
        const std::string key = "k" + std::to_string(10 + i); // sorts in the order of i
        (*object)[key] = value;
        expected += (i == 0 ? "\"" : ",\"") + key + "\":" + printfDouble(value);
    }
    expected += "}";
    EXPECT_EQ(Object::toString(object), expected);
}

// Switches the whole process to a locale with a decimal comma for one test and restores the former
// locale afterwards. The other tests depend on that, since their expected texts come from
// snprintf.
class CommaLocaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A null name asks for the current locale without changing it. The returned text may be
        // overwritten by the next setlocale() call, so it is copied into a string.
        m_saved = std::setlocale(LC_ALL, nullptr);
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8",
                                 "it_IT.UTF-8", "nl_NL.UTF-8", "es_ES.UTF-8", "ru_RU.UTF-8"}) {
            // An accepted name is not enough: the locale must really use a comma, or the test
            // would pass without proving anything. A rejected name leaves the current locale as it
            // was.
            if (std::setlocale(LC_ALL, name) != nullptr &&
                std::string(std::localeconv()->decimal_point) == ",") {
                // Leaves the comma locale active for the test body; TearDown() resets it.
                return;
            }
        }
        // One of the names may have been accepted without having a comma, so the saved locale is
        // put back before skipping.
        std::setlocale(LC_ALL, m_saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    // Runs after a skip in SetUp() as well, where setting the saved locale a second time does no
    // harm.
    void TearDown() override { std::setlocale(LC_ALL, m_saved.c_str()); }

    std::string m_saved;
};

TEST_F(CommaLocaleTest, DecimalSeparatorStaysDot) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", 1.5);
    // An assertion that stops the test: if snprintf still wrote a dot, the checks below would say
    // nothing about the locale.
    ASSERT_STREQ(buffer, "1,500000"); // the C library itself now writes a comma
    EXPECT_EQ(Object::doubleToString(ObjectValue(1.5)), "1.500000");
    // The expected texts are literals because printfDouble() would write commas here. The integer
    // shows that no digit grouping creeps in either.
    EXPECT_EQ(
        Object::toString(make({{"a", -0.25}, {"b", 1234567.0}, {"c", std::int32_t{-1234567}}})),
        R"({"a":-0.250000,"b":1234567.000000,"c":-1234567})");
}

// ---------------------------------------------------------------------------------------------
// Hidden keys

// Keys one byte away from \p key: shorter, longer, another letter case, no underscore.
std::vector<std::string> nearMissesOf(const std::string& key) {
    std::string otherCase = key;
    // Flipping bit 0x20 changes the case of an ASCII letter: "_cameraUniqueId" becomes
    // "_CameraUniqueId". The key must have at least two characters, with a letter in second place.
    otherCase[1] = static_cast<char>(otherCase[1] ^ 0x20); // the letter after the underscore
    return {key.substr(0, key.size() - 1), key + " ", " " + key, otherCase, key.substr(1)};
}

TEST(HiddenKeys, NeverReachTheTextWhileTheirNearMissesDo) {
    // The keys the records hide, and whatever else ignoredFields() reports.
    std::set<std::string> hidden{"_cameraUniqueId", "_customFieldsObject", "_metadataObject"};
    // Both iterators must belong to the same set, so this relies on ignoredFields() giving access
    // to one lasting set on each call.
    hidden.insert(Object::ignoredFields().begin(), Object::ignoredFields().end());
    // Hiding depends on the key alone, so values of several kinds are tried, among them a null
    // pointer, which would otherwise be written as null.
    const ObjectValue kinds[] = {make({{"x", true}}), std::string("text"), std::int32_t{1},
                                 std::vector<ObjectPtr>{make({})}, ObjectPtr()};
    for (const std::string& key : hidden) {
        SCOPED_TRACE(key);
        // The three names listed above must be reported by ignoredFields() too; for names that
        // came from it, the check holds by itself.
        EXPECT_EQ(Object::ignoredFields().count(key), 1U);
        for (const ObjectValue& value : kinds) {
            // The visible "v" sorts after the hidden key, so a separator written for the skipped
            // entry would show as a leading comma.
            const ObjectPtr holder = make({{key, value}, {"v", std::int32_t{1}}});
            EXPECT_EQ(Object::toString(holder), R"({"v":1})");
            // Places the same Object in an array and under a key, as hiding must also work below
            // the root.
            EXPECT_EQ(
                Object::toString(make({{"l", std::vector<ObjectPtr>{holder}}, {"o", holder}})),
                R"({"l":[{"v":1}],"o":{"v":1}})");
        }
        // Each near miss is alone in its Object and must be written, which rules out matching by
        // prefix, by length or without regard to case.
        for (const std::string& miss : nearMissesOf(key)) {
            EXPECT_EQ(Object::toString(make({{miss, std::int32_t{1}}})), "{\"" + miss + "\":1}");
        }
    }
}

struct HiddenCase {
    const char* name;
    // Builds the tree when the test runs, so the table itself holds no Objects.
    std::function<ObjectPtr()> build;
    std::string text;
};

void PrintTo(const HiddenCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<HiddenCase> hiddenCases() {
    // The position of a hidden key follows from byte order: capitals (0x41 to 0x5A) sort before
    // the underscore (0x5F) and small letters (0x61 to 0x7A) after it. Choosing "A" or "a" as the
    // visible key therefore puts the hidden one last or first.
    return {
        {"OnlyHiddenKeys",
         [] {
             return make({{"_cameraUniqueId", std::string("id")},
                          {"_customFieldsObject", make({{"a", true}})},
                          {"_metadataObject", make({})}});
         },
         "{}"},
        {"UpperCaseKeyAndMetadataObject",
         [] {
             return make({{"ABC", std::int32_t{1}}, {"_metadataObject", make({{"x", true}})}});
         },
         R"({"ABC":1})"},
        {"HiddenBetweenVisible",
         [] {
             // Sorted as "A", "_cameraUniqueId", "b": exactly one comma must remain where the
             // middle entry drops out.
             return make({{"A", std::int32_t{1}},
                          {"_cameraUniqueId", std::string("id")},
                          {"b", std::int32_t{2}}});
         },
         R"({"A":1,"b":2})"},
        {"HiddenBeforeFirstVisible",
         [] {
             return make(
                 {{"_customFieldsObject", make({})}, {"_metadataObject", make({})}, {"a", true}});
         },
         R"({"a":true})"},
        {"HiddenAfterLastVisible",
         [] {
             return make({{"A", std::int32_t{1}},
                          {"B", std::string("b")},
                          {"_customFieldsObject", make({})},
                          {"_metadataObject", ObjectPtr()}});
         },
         R"({"A":1,"B":"b"})"},
        {"NearMissesAreWritten",
         [] {
             // Eight entries, of which the exact "_metadataObject" with value 8 is the one left
             // out. The others come in byte order, so "_metadataObject " precedes
             // "_metadataobject" because 'O' (0x4F) is below 'o' (0x6F).
             return make({{"_MetadataObject", std::int32_t{1}},
                          {"_metadataobject", std::int32_t{2}},
                          {"_metadataObject ", std::int32_t{3}},
                          {"_metadataObjec", std::int32_t{4}},
                          {"metadataObject", std::int32_t{5}},
                          {"_cameraUniqueID", std::int32_t{6}},
                          {"_", std::int32_t{7}},
                          {"_metadataObject", std::int32_t{8}}});
         },
         R"({"_":7,"_MetadataObject":1,"_cameraUniqueID":6,"_metadataObjec":4,)"
         R"("_metadataObject ":3,"_metadataobject":2,"metadataObject":5})"},
        {"AtEveryDepth",
         [] {
             // An Object whose keys are all hidden still takes its place: it appears as {} in the
             // list and under "z", so array positions do not shift.
             return make(
                 {{"_metadataObject", make({{"x", std::int32_t{1}}})},
                  {"child",
                   make({{"_cameraUniqueId", std::string("id")},
                         {"list",
                          std::vector<ObjectPtr>{
                              make({{"_customFieldsObject", make({{"y", true}})}, {"k", false}}),
                              make({{"_metadataObject", make({})}}),
                              make({{"deep", make({{"_cameraUniqueId", std::string("q")},
                                                   {"v", std::uint32_t{3}}})}})}},
                         {"z", make({{"_cameraUniqueId", std::string("q")}})}})}});
         },
         R"({"child":{"list":[{"k":false},{},{"deep":{"v":3}}],"z":{}}})"},
    };
}

class HiddenKeyTest : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenKeyTest, LeftOutWithSeparatorsOnlyBetweenWrittenEntries) {
    EXPECT_EQ(Object::toString(GetParam().build()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, HiddenKeyTest, ::testing::ValuesIn(hiddenCases()),
                         [](const ::testing::TestParamInfo<HiddenCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// The converters and their table

struct ConverterCase {
    // The kind that the converter beside it accepts; the sample must hold that alternative, as the
    // tests tell matching pairs from mismatched ones by it.
    ValueTypeIndex kind;
    Object::Converter converter;
    ObjectValue sample;
    std::string text;
};

// One row per kind, shared by both tests below. A ninth kind needs a row here, or the coverage
// assertion fails.
std::vector<ConverterCase> converterCases() {
    return {
        {ValueTypeIndex::Object, &Object::objectToString, make({{"k", true}}), R"({"k":true})"},
        {ValueTypeIndex::Bool, &Object::boolToString, true, "true"},
        {ValueTypeIndex::Int, &Object::intToString, std::int32_t{-7}, "-7"},
        {ValueTypeIndex::UInt, &Object::uintToString, std::uint32_t{7}, "7"},
        {ValueTypeIndex::Double, &Object::doubleToString, 0.25, "0.250000"},
        {ValueTypeIndex::String, &Object::stringToString, std::string("s"), R"("s")"},
        {ValueTypeIndex::ObjectArray, &Object::objectArrayToString,
         std::vector<ObjectPtr>{make({})}, "[{}]"},
        {ValueTypeIndex::StringArray, &Object::stringArrayToString, std::vector<std::string>{"s"},
         R"(["s"])"},
    };
}

TEST(Converters, TableRendersEveryKindAValueCanHoldAndRefusesTheOthers) {
    const auto cases = converterCases();
    // Collects the kinds that the samples really hold, so a row with the wrong sample type, or two
    // rows of one kind, leaves the set too small.
    std::set<std::size_t> kindsCovered;
    for (const auto& c : cases) {
        kindsCovered.insert(c.sample.index());
    }
    ASSERT_EQ(kindsCovered.size(), std::variant_size_v<ObjectValue>);

    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sample.index()));
        // Goes through the table, where the next test calls the functions directly; an entry
        // stored under the wrong kind is noticed here.
        const Object::Converter convert =
            Object::s_toStringConverters.at(static_cast<ValueTypeIndex>(c.sample.index()));
        EXPECT_EQ(convert(c.sample), c.text);
        EXPECT_EQ(Object::toString(make({{"v", c.sample}})), "{\"v\":" + c.text + "}");
        for (const auto& other : cases) {
            if (other.sample.index() != c.sample.index()) {
                EXPECT_THROW(convert(other.sample), std::bad_variant_access);
            }
        }
    }
}

TEST(Converters, WrongAlternativeThrowsBadVariantAccess) {
    const auto cases = converterCases();
    for (const auto& converter : cases) {
        // Pairs every converter with every sample: 64 combinations, of which 8 match and must
        // render while 56 must throw.
        for (const auto& value : cases) {
            SCOPED_TRACE(::testing::Message() << "converter " << static_cast<int>(converter.kind)
                                              << " value " << static_cast<int>(value.kind));
            if (converter.kind == value.kind) {
                EXPECT_EQ(converter.converter(value.sample), value.text);
            } else {
                EXPECT_THROW(converter.converter(value.sample), std::bad_variant_access);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cycles and depth

class RenderCycleTest : public ::testing::TestWithParam<cycle_cases::CycleCase> {
protected:
    // Objects in a cycle keep each other alive through their shared pointers and would outlast the
    // test. The loop is therefore broken here, which also happens when the test fails.
    void TearDown() override { cycle_cases::breakLoop(m_loop); }
    // Handed to build() in the test and to breakLoop() afterwards, so it has to live in the
    // fixture, not in the test body.
    std::vector<ObjectPtr> m_loop;
};

TEST_P(RenderCycleTest, ThrowsRuntimeErrorNamingTheCycle) {
    const ObjectPtr root = GetParam().build(m_loop);
    // Four ways into the renderer: a whole Object, the converters for an Object and an Object
    // array, and a parent that is not part of the cycle itself. The lambdas refer to the local
    // root, so they must run before the test body ends.
    const std::vector<std::function<std::string()>> renderings{
        [&] { return Object::toString(root); },
        [&] { return Object::objectToString(ObjectValue(root)); },
        [&] { return Object::objectArrayToString(ObjectValue(std::vector<ObjectPtr>{root})); },
        [&] {
            return Object::toString(make({{"wrapper", root}}));
        },
    };
    for (const auto& render : renderings) {
        try {
            const std::string text = render();
            // Cut to 80 characters, as the text of an unnoticed cycle could be very long.
            ADD_FAILURE() << "rendering returned on a cycle: " << text.substr(0, 80);
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("cycle"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderCycleTest, ::testing::ValuesIn(cycle_cases::cycleCases()),
                         cycle_cases::caseName);

TEST(RenderShared, ObjectSharedTwiceIsWrittenTwice) {
    // Sharing is not a cycle. A check that remembered every Object it had ever visited would
    // refuse the second occurrence, so only the Objects on the current path may count. The shared
    // one must appear four times.
    const ObjectPtr shared = make({{"x", std::int32_t{7}}});
    const ObjectPtr dag = make({{"a", shared},
                                {"b", make({{"again", shared}})},
                                {"l", std::vector<ObjectPtr>{shared, shared}}});
    EXPECT_EQ(Object::toString(dag),
              R"({"a":{"x":7},"b":{"again":{"x":7}},"l":[{"x":7},{"x":7}]})");
}

TEST(RenderDepth, ThousandLevelsRenderAndCompare) {
    const ObjectPtr deep = chain(1000);
    // A chain of 1000 levels has 999 wrappers around the innermost {}.
    EXPECT_EQ(Object::toString(deep), repeat(R"({"c":)", 999) + "{}" + repeat("}", 999));
    EXPECT_TRUE(*deep == *chain(1000));
    // The chains differ only at their deepest point, so the comparison has to go all the way down
    // to find it.
    EXPECT_FALSE(*deep == *chain(999));

    const ObjectPtr deepArrays = chain(1000, true);
    EXPECT_EQ(Object::toString(deepArrays), repeat(R"({"c":[)", 999) + "{}" + repeat("]}", 999));
    EXPECT_TRUE(*deepArrays == *chain(1000, true));
}

TEST(RenderDepth, LimitIsInclusiveAndDeeperNestingThrows) {
    // Pins the number that the message check below looks for. Changing the limit means changing
    // both.
    ASSERT_EQ(Object::s_maxNestingDepth, 2048);
    for (const bool throughArrays : {false, true}) {
        SCOPED_TRACE(throughArrays ? "through object arrays" : "through object values");
        // The count is of Objects, with the root as level 1. Arrays between them do not count, so
        // both modes reach the limit with the same number of levels.
        const ObjectPtr atLimit = chain(Object::s_maxNestingDepth, throughArrays);
        EXPECT_NO_THROW(static_cast<void>(Object::toString(atLimit)));
        // Comparison has the same limit as rendering, so at exactly 2048 levels it must still
        // return a result.
        EXPECT_TRUE(*atLimit == *chain(Object::s_maxNestingDepth, throughArrays));

        // A single level more must already be refused, which fixes the limit as inclusive.
        const ObjectPtr tooDeep = chain(Object::s_maxNestingDepth + 1, throughArrays);
        try {
            static_cast<void>(Object::toString(tooDeep));
            ADD_FAILURE() << "rendering returned beyond the nesting limit";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("2048"));
        }
        // A second chain of equal depth, so no difference can end the comparison early with false
        // before it passes the limit.
        const ObjectPtr other = chain(Object::s_maxNestingDepth + 1, throughArrays);
        EXPECT_THROW(static_cast<void>(*tooDeep == *other), std::runtime_error);
    }
}

} // namespace
