// Property-style checks of the JSON text on randomly built trees (fixed seeds, so every run
// sees the same trees): all eight kinds of value, keys and strings of random bytes, shared
// sub-Objects, hidden keys and null pointers.
//
// - Trees whose bytes form valid UTF-8 are parsed back with a real JSON parser and compared
//   value by value with the tree.
// - Trees of arbitrary bytes (invalid UTF-8 included, which a strict parser rejects) are compared
//   with a simple reference renderer.
// - Deep equality of two trees built alike holds exactly when neither holds a null pointer or a
//   not-a-number.
#include <Ostrel/SDK/Object.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace {

using Ostrel::SDK::Object;
using Ostrel::SDK::ObjectValue;
using Ostrel::SDK::ValueTypeIndex;
using ObjectPtr = std::shared_ptr<Object>;
using Json = nlohmann::ordered_json; // keeps the order of the text, to check the key order

// Seeds run from 1 to this count in each test, and the bounds of the equality test are fractions
// of it: with 300 trees, more than 30 and fewer than 270 must compare equal.
constexpr int kTrees = 300;

// Matches whole names with exact case, so "_metadataobject" and "_cameraUniqueId " with its
// trailing space count as visible. The list is kept apart from Object::ignoredFields(): a key
// hidden by the library but absent here makes the comparisons fail.
bool isHiddenKey(const std::string& key) {
    return key == "_cameraUniqueId" || key == "_customFieldsObject" || key == "_metadataObject";
}

std::string printfDouble(double value) {
    // The longest finite text is that of the most negative double: a sign, 309 digits, the point
    // and six decimals, 317 characters plus the terminator.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// Random trees

class TreeBuilder {
public:
    // Two builders with the same seed and flag make the same draws, so their first trees have
    // equal content but separate Objects. The standard leaves the algorithm of the distributions
    // open, so another standard library may grow other trees from the same seed.
    TreeBuilder(std::uint32_t seed, bool validUtf8) : m_random(seed), m_validUtf8(validUtf8) {}

    ObjectPtr object(int depth) {
        // Sometimes share an Object built earlier in this tree (a DAG, never a cycle).
        if (!m_built.empty() && pick(8) == 0) {
            // The emptiness test keeps the bound above zero, as pick() requires. It also means
            // that the first call on a builder makes a new Object, so a root is never null.
            return m_built[pick(static_cast<std::uint32_t>(m_built.size()))];
        }
        auto result = std::make_shared<Object>();
        // Up to six entries above the deepest level and up to two on it. These are attempts: when
        // a key comes up twice, the later value replaces the earlier one.
        const std::uint32_t entries = depth >= kMaxDepth ? pick(3) : pick(7);
        for (std::uint32_t i = 0; i < entries; ++i) {
            (*result)[key()] = value(depth);
        }
        // Registered after its entries are filled, so nothing below this Object can pick it as a
        // shared child. Moving this line above the loop would allow cycles, which the renderer
        // refuses and the recursive helpers here could not finish.
        m_built.push_back(result);
        return result;
    }

private:
    // Limits how deep new Objects are started, not how deep the tree gets: an Object built near
    // the root may be shared into a place at depth 4 and bring its own subtree along.
    static constexpr int kMaxDepth = 4;

    // Draws from 0 to bound - 1. The bound must be at least 1, since 0 - 1 wraps to the largest
    // unsigned value and the result would no longer fit the caller's range.
    std::uint32_t pick(std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(m_random);
    }

    std::string key() {
        // One key in ten comes from the fixed list and one in ten is empty; the rest are short
        // random strings, which may turn out empty too.
        switch (pick(10)) {
        case 0: {
            static const char* const names[] = {"_cameraUniqueId", "_customFieldsObject",
                                                "_metadataObject", "_metadataobject",
                                                "_MetadataObject", "_cameraUniqueId "};
            // The first three names are hidden and the last three differ from them by letter case
            // or a trailing space, so both sides of the exact match get exercised.
            return names[pick(6)];
        }
        case 1:
            return std::string();
        default:
            return bytes(8);
        }
    }

    // Up to \p maxLength pieces, biased towards the bytes that need escaping.
    std::string bytes(std::uint32_t maxLength) {
        std::string text;
        // The + 1 makes the maximum reachable. It counts pieces, not bytes: in UTF-8 mode a piece
        // may take four bytes, so bytes(8) can return 32.
        const std::uint32_t length = pick(maxLength + 1);
        for (std::uint32_t i = 0; i < length; ++i) {
            switch (pick(6)) {
            case 0:
                // Zero is in this range, so strings and keys may hold NUL bytes in the middle.
                text += static_cast<char>(pick(0x20)); // control byte
                break;
            case 1:
                text += pick(2) == 0 ? '"' : '\\';
                break;
            case 2:
                // A lone byte from 0x80 to 0xFF usually breaks UTF-8. The two modes draw a
                // different number of values here, so one seed gives different trees in each.
                text += m_validUtf8 ? codePoint()
                                    : std::string(1, static_cast<char>(0x80 + pick(0x80)));
                break;
            default:
                text += static_cast<char>(0x20 + pick(0x60)); // printable ASCII and 0x7F
            }
        }
        return text;
    }

    // One code point of two to four bytes, never a surrogate.
    std::string codePoint() {
        std::uint32_t cp = 0;
        switch (pick(3)) {
        case 0:
            cp = 0x80 + pick(0x800 - 0x80);
            break;
        case 1:
            cp = 0x800 + pick(0x10000 - 0x800);
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                // UTF-8 has no encoding for the surrogates 0xD800 to 0xDFFF and a strict parser
                // rejects them, so all of them are replaced by the next code point after the
                // range.
                cp = 0xE000;
            }
            break;
        default:
            cp = 0x10000 + pick(0x110000 - 0x10000);
        }
        std::string out;
        // Each branch writes the lead byte and any middle bytes; the last six bits are appended
        // after them. For 0xE9 the lead is 0xC0 | 3 = 0xC3 and the final byte 0x80 | 0x29 = 0xA9.
        if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        out += static_cast<char>(0x80 | (cp & 0x3F));
        return out;
    }

    double number() {
        switch (pick(6)) {
        case 0: {
            // Values with a text of their own: non-finite ones become null, both zeros differ by
            // their sign, the tiny negative prints as "-0.000000", and 0.0078125 lies exactly
            // between two six-decimal texts.
            static const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity(),
                                              -0.0,
                                              0.0,
                                              std::numeric_limits<double>::max(),
                                              -std::numeric_limits<double>::denorm_min(),
                                              0.0078125};
            return specials[pick(8)];
        }
        case 1: {
            double value = 0;
            // Two 32-bit draws fill all 64 bits, so every exponent can occur, including the one
            // that stands for infinities and NaN.
            const std::uint64_t bits = (std::uint64_t{m_random()} << 32) | m_random();
            std::memcpy(&value, &bits, sizeof value);
            return value; // may be NaN or infinite
        }
        case 2:
            // With six decimals, numbers this small keep at most two significant digits, so
            // rounding decides most of their text; -0.0000003 becomes "-0.000000".
            return std::uniform_real_distribution<double>(-1e-5, 1e-5)(m_random);
        default:
            return std::uniform_real_distribution<double>(-1e6, 1e6)(m_random);
        }
    }

    // Picks one of the eight kinds with equal chance and recurses through object() with depth + 1.
    // On the deepest level an Object value is null and an Object array is empty, which ends the
    // recursion.
    ObjectValue value(int depth) {
        const bool deeper = depth < kMaxDepth;
        switch (static_cast<ValueTypeIndex>(pick(8))) {
        case ValueTypeIndex::Object:
            return deeper && pick(6) != 0 ? object(depth + 1) : ObjectPtr();
        case ValueTypeIndex::Bool:
            return pick(2) == 0;
        case ValueTypeIndex::Int:
            return static_cast<std::int32_t>(m_random());
        case ValueTypeIndex::UInt:
            // A third of the values are single digits, which 32 random bits would almost never
            // give.
            return static_cast<std::uint32_t>(pick(3) == 0 ? pick(10) : m_random());
        case ValueTypeIndex::Double:
            return number();
        case ValueTypeIndex::String:
            return bytes(pick(4) == 0 ? 64 : 12);
        case ValueTypeIndex::ObjectArray: {
            std::vector<ObjectPtr> array;
            const std::uint32_t size = deeper ? pick(4) : 0;
            for (std::uint32_t i = 0; i < size; ++i) {
                array.push_back(pick(8) == 0 ? ObjectPtr() : object(depth + 1));
            }
            return array;
        }
        case ValueTypeIndex::StringArray: {
            std::vector<std::string> array;
            const std::uint32_t size = pick(4);
            for (std::uint32_t i = 0; i < size; ++i) {
                array.push_back(bytes(10));
            }
            return array;
        }
        }
        // Not reached, because pick(8) stays within the eight cases; it gives the function a
        // result on every path.
        return {};
    }

    // Every choice draws from this one engine, so adding, removing or reordering a single draw
    // changes everything that follows it in each tree.
    std::mt19937 m_random;
    bool m_validUtf8;
    std::vector<ObjectPtr> m_built;
};

// ---------------------------------------------------------------------------------------------
// Comparison with the parsed text: returns an empty string on a match, else where it differs.

std::string compare(const ObjectValue& value, const Json& json, const std::string& path);

// Walks the entries of the Object and the members of the parsed text in step, so it checks order
// as well as content. It stops at the first difference and reports the path to it, such as
// "/child/list[2]: string".
std::string compareObject(const ObjectPtr& object, const Json& json, const std::string& path) {
    if (!object) {
        return json.is_null() ? "" : path + ": expected null";
    }
    if (!json.is_object()) {
        return path + ": expected an object";
    }
    auto parsed = json.begin();
    for (const auto& [key, entry] : object->values()) {
        // The parsed position stays put for a hidden key. If such a key did reach the text, it
        // would show up as a wrong key at the next visible entry or as an extra key at the end.
        if (isHiddenKey(key)) {
            continue;
        }
        // Must come before key() and value(), which need an iterator that points at a member.
        if (parsed == json.end()) {
            return path + ": missing key " + key;
        }
        if (parsed.key() != key) {
            return path + ": key " + parsed.key() + " where " + key + " belongs";
        }
        const std::string difference = compare(entry, parsed.value(), path + "/" + key);
        if (!difference.empty()) {
            return difference;
        }
        ++parsed;
    }
    return parsed == json.end() ? "" : path + ": extra key " + parsed.key();
}

std::string compare(const ObjectValue& value, const Json& json, const std::string& path) {
    switch (static_cast<ValueTypeIndex>(value.index())) {
    case ValueTypeIndex::Object:
        return compareObject(std::get<ObjectPtr>(value), json, path);
    case ValueTypeIndex::Bool:
        return json.is_boolean() && json.get<bool>() == std::get<bool>(value) ? ""
                                                                              : path + ": bool";
    case ValueTypeIndex::Int:
        // The integer check accepts signed and unsigned numbers, as the parser stores non-negative
        // ones as unsigned. Comparing as 64 bits keeps a number outside the 32-bit range from
        // wrapping into a match.
        return json.is_number_integer() && json.get<std::int64_t>() == std::get<std::int32_t>(value)
                   ? ""
                   : path + ": int";
    case ValueTypeIndex::UInt:
        return json.is_number_unsigned() &&
                       json.get<std::uint64_t>() == std::get<std::uint32_t>(value)
                   ? ""
                   : path + ": uint";
    case ValueTypeIndex::Double: {
        const double number = std::get<double>(value);
        if (!std::isfinite(number)) {
            return json.is_null() ? "" : path + ": expected null for a non-finite double";
        }
        // The text holds the "%f" rounding of the number; compare with that rounding.
        const double rounded = std::strtod(printfDouble(number).c_str(), nullptr);
        // The float check fails if the text lacks a decimal point. Since == treats the two zeros
        // as equal, the sign bit is compared too, which tells "-0.000000" from "0.000000".
        return json.is_number_float() && json.get<double>() == rounded &&
                       std::signbit(json.get<double>()) == std::signbit(rounded)
                   ? ""
                   : path + ": double " + printfDouble(number);
    }
    case ValueTypeIndex::String:
        return json.is_string() &&
                       json.get_ref<const std::string&>() == std::get<std::string>(value)
                   ? ""
                   : path + ": string";
    case ValueTypeIndex::ObjectArray: {
        const auto& array = std::get<std::vector<ObjectPtr>>(value);
        // Equal sizes are established first, so the index below stays inside the parsed array.
        if (!json.is_array() || json.size() != array.size()) {
            return path + ": object array";
        }
        for (std::size_t i = 0; i < array.size(); ++i) {
            const std::string difference =
                compareObject(array[i], json[i], path + "[" + std::to_string(i) + "]");
            if (!difference.empty()) {
                return difference;
            }
        }
        return "";
    }
    case ValueTypeIndex::StringArray: {
        const auto& array = std::get<std::vector<std::string>>(value);
        if (!json.is_array() || json.size() != array.size()) {
            return path + ": string array";
        }
        for (std::size_t i = 0; i < array.size(); ++i) {
            // The type is tested before get_ref(), which throws when the element is not a string.
            if (!json[i].is_string() || json[i].get_ref<const std::string&>() != array[i]) {
                return path + "[" + std::to_string(i) + "]: string";
            }
        }
        return "";
    }
    }
    return path + ": unknown kind";
}

// ---------------------------------------------------------------------------------------------
// Reference renderer: byte at a time, recursive, built from snprintf.

std::string referenceQuoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and be
        // taken for control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Indexed by the byte itself: 8, 9, 10, 12 and 13 have short forms. The sixteen
            // entries not listed are null as well, so those bytes get the six-character form.
            static const char* const shortForms[0x20] = {
                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                "\\b",   "\\t",   "\\n",   nullptr, "\\f",   "\\r",   nullptr, nullptr};
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
            out += shortForms[byte] != nullptr ? shortForms[byte] : escape;
        } else {
            // Covers 0x7F and all higher bytes, so invalid UTF-8 passes through unchanged.
            out += c;
        }
    }
    return out + "\"";
}

std::string referenceText(const ObjectValue& value);

std::string referenceObject(const ObjectPtr& object) {
    if (!object) {
        return "null";
    }
    std::string out = "{";
    for (const auto& [key, entry] : object->values()) {
        if (!isHiddenKey(key)) {
            // A length above 1 means that an entry has already followed the brace. Hidden entries
            // add nothing, so they cause no comma, whether they come first, last or in between.
            out += (out.size() > 1 ? "," : "") + referenceQuoted(key) + ":" + referenceText(entry);
        }
    }
    return out + "}";
}

std::string referenceText(const ObjectValue& value) {
    switch (static_cast<ValueTypeIndex>(value.index())) {
    case ValueTypeIndex::Object:
        return referenceObject(std::get<ObjectPtr>(value));
    case ValueTypeIndex::Bool:
        return std::get<bool>(value) ? "true" : "false";
    case ValueTypeIndex::Int:
        return std::to_string(std::get<std::int32_t>(value));
    case ValueTypeIndex::UInt:
        return std::to_string(std::get<std::uint32_t>(value));
    case ValueTypeIndex::Double:
        return std::isfinite(std::get<double>(value)) ? printfDouble(std::get<double>(value))
                                                      : "null";
    case ValueTypeIndex::String:
        return referenceQuoted(std::get<std::string>(value));
    case ValueTypeIndex::ObjectArray: {
        std::string out = "[";
        for (const auto& element : std::get<std::vector<ObjectPtr>>(value)) {
            out += (out.size() > 1 ? "," : "") + referenceObject(element);
        }
        return out + "]";
    }
    case ValueTypeIndex::StringArray: {
        std::string out = "[";
        for (const auto& element : std::get<std::vector<std::string>>(value)) {
            out += (out.size() > 1 ? "," : "") + referenceQuoted(element);
        }
        return out + "]";
    }
    }
    return "";
}

// True when the tree holds a null Object pointer or a not-a-number anywhere: such a tree is
// unequal to every tree, itself included.
bool holdsNullOrNaN(const ObjectPtr& object) {
    if (!object) {
        return true;
    }
    // Hidden keys are not skipped here, unlike in the rendering helpers: equality covers them, so
    // a null under "_metadataObject" makes the tree unequal to itself.
    for (const auto& entry : object->values()) {
        const ObjectValue& value = entry.second;
        if (const auto* nested = std::get_if<ObjectPtr>(&value);
            nested && holdsNullOrNaN(*nested)) {
            return true;
        }
        // Infinity needs no such check, since it compares equal to itself.
        if (const auto* number = std::get_if<double>(&value); number && std::isnan(*number)) {
            return true;
        }
        if (const auto* array = std::get_if<std::vector<ObjectPtr>>(&value)) {
            for (const auto& element : *array) {
                if (holdsNullOrNaN(element)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

TEST(RenderProperty, ValidUtf8TreesParseBackToTheirValues) {
    // Counts the texts that parsed to a JSON object. As roots are never null, the count must reach
    // the number of seeds.
    int parsedObjects = 0;
    for (int seed = 1; seed <= kTrees; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const ObjectPtr root = TreeBuilder(static_cast<std::uint32_t>(seed), true).object(0);
        const std::string text = Object::toString(root);
        Json json;
        try {
            json = Json::parse(text);
        } catch (const Json::parse_error& error) {
            ADD_FAILURE() << error.what() << "\n" << text;
            continue;
        }
        const std::string difference = compareObject(root, json, "");
        EXPECT_EQ(difference, "") << text;
        parsedObjects += json.is_object() ? 1 : 0;
    }
    EXPECT_EQ(parsedObjects, kTrees);
}

TEST(RenderProperty, ArbitraryByteTreesMatchTheReferenceRenderer) {
    for (const bool validUtf8 : {false, true}) {
        int failures = 0;
        for (int seed = 1; seed <= kTrees; ++seed) {
            // The factor spreads the seeds from 7919 to 2375700, so these trees start from other
            // seeds than those of the neighbouring tests.
            const ObjectPtr root =
                TreeBuilder(static_cast<std::uint32_t>(seed) * 7919U, validUtf8).object(0);
            const std::string text = Object::toString(root);
            // The counter rises on a mismatch only, and both checks share it. After five messages
            // further failures are counted silently and still fail the expectation below.
            if (text != referenceObject(root) && ++failures <= 5) {
                ADD_FAILURE() << "seed " << seed << "\n  got:      " << text
                              << "\n  expected: " << referenceObject(root);
            }
            // Rendering again must give the same text, so a call may leave nothing behind in the
            // Object that changes the next one.
            if (text != Object::toString(root) && ++failures <= 5) {
                ADD_FAILURE() << "seed " << seed << ": a second rendering differs";
            }
        }
        EXPECT_EQ(failures, 0) << (validUtf8 ? "valid UTF-8" : "arbitrary bytes");
    }
}

TEST(RenderProperty, TreesBuiltAlikeAreEqualUnlessTheyHoldNullOrNaN) {
    int equalPairs = 0;
    for (int seed = 1; seed <= kTrees; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const ObjectPtr first = TreeBuilder(static_cast<std::uint32_t>(seed), false).object(0);
        // A second builder is needed: calling object() again on the first would continue its
        // random sequence and could return a shared Object.
        const ObjectPtr second = TreeBuilder(static_cast<std::uint32_t>(seed), false).object(0);
        const bool expected = !holdsNullOrNaN(first);
        EXPECT_EQ(*first == *second, expected);
        // A tree with a null pointer or NaN must differ even from itself, so equality cannot take
        // a shortcut when both sides are the same Object.
        EXPECT_EQ(*first == *first, expected);
        equalPairs += expected ? 1 : 0;
    }
    // The generator must produce both outcomes, or the property says little.
    EXPECT_GT(equalPairs, kTrees / 10);
    EXPECT_LT(equalPairs, kTrees - kTrees / 10);
}

} // namespace
