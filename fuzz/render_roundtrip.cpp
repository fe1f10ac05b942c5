// Round trip of the JSON text of an Object tree.
//
// The fuzz input is decoded into an Object tree that uses every kind of value: nested and shared
// Objects, null Object pointers (as values and as array elements), the three hidden keys and
// near misses of them, arbitrary bytes in keys and strings (invalid UTF-8, control bytes,
// quotes, backslashes, zero bytes), and doubles of any bit pattern (NaN, the infinities, -0,
// subnormals, exact decimal ties). The tree is rendered with Object::toString and the text is
// parsed back by two independent JSON parsers; the parsed value must equal the tree without its
// hidden keys:
//   - keys and strings byte for byte, entries in ascending byte order of their keys;
//   - integers exactly, booleans as booleans;
//   - finite doubles as the C library's "%f" text of them reads back (sign of zero included);
//   - NaN, the infinities and null Object pointers as null.
// RapidJSON (which keeps the bytes of strings without judging their encoding) checks every
// input. nlohmann-json checks every input whose keys and strings are well-formed UTF-8, which it
// requires; for such inputs a rejected text is a finding too.
//
// Three more rules are checked on the way: the text holds no whitespace outside strings, a
// second rendering gives the same text, and a tree with a cycle is refused with
// std::runtime_error instead of giving text.

#include "rapidjson_bridge.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/Object.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using Ostrel::SDK::Object;
using Ostrel::SDK::ObjectValue;
using Ostrel::SDK::ValueTypeIndex;
using Json = nlohmann::ordered_json;
using ObjectPtr = std::shared_ptr<Object>;
using ObjectArray = std::vector<ObjectPtr>;

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "render_roundtrip: %s\n  text (%zu bytes): %.2000s\n", what.c_str(),
                 text.size(), text.c_str());
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// Decoding the input into a tree

constexpr int kMaxDepth = 10;                // levels of nesting below the root
constexpr int kMaxValues = 400;              // values decoded per input
constexpr std::size_t kMaxExpanded = 200000; // nodes and bytes of the text a tree may expand to

const char* const kSpecialKeys[] = {
    "_cameraUniqueId",
    "_customFieldsObject",
    "_metadataObject", // hidden
    "_metadataobject",
    "_MetadataObject",
    "_metadataObject ",
    "metadataObject",
    "_",
    "",
    "A",
    "_a",
    "a",
    "\"",
    "\\",
    "\x7f",
    "\xff",
};

class Decoder {
public:
    explicit Decoder(FuzzedDataProvider& in) : m_in(in) {}

    ObjectPtr object(int depth) {
        auto object = std::make_shared<Object>();
        const int entries = m_in.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < entries && m_values < kMaxValues && m_in.remaining_bytes() > 0; ++i) {
            std::string key = this->key();
            (*object)[key] = value(depth);
        }
        m_made.push_back(object);
        return object;
    }

    // An earlier, finished Object (sharing it cannot close a cycle), a new one, or null.
    ObjectPtr child(int depth) {
        const int choice = m_in.ConsumeIntegralInRange(0, 5);
        if (choice == 0) {
            return nullptr;
        }
        if (choice == 1 && !m_made.empty()) {
            return m_made[m_in.ConsumeIntegralInRange<std::size_t>(0, m_made.size() - 1)];
        }
        if (depth >= kMaxDepth) {
            return std::make_shared<Object>();
        }
        return object(depth + 1);
    }

    ObjectValue value(int depth) {
        ++m_values;
        switch (m_in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return child(depth);
        case 1:
            return m_in.ConsumeBool();
        case 2:
            return m_in.ConsumeIntegral<std::int32_t>();
        case 3:
            return m_in.ConsumeIntegral<std::uint32_t>();
        case 4:
            return number();
        case 5:
            return text();
        case 6: {
            ObjectArray array(m_in.ConsumeIntegralInRange<std::size_t>(0, 6));
            for (auto& element : array) {
                element = child(depth);
            }
            return array;
        }
        default: {
            std::vector<std::string> array(m_in.ConsumeIntegralInRange<std::size_t>(0, 6));
            for (auto& element : array) {
                element = text();
            }
            return array;
        }
        }
    }

    std::string key() {
        if (m_in.ConsumeBool()) {
            return kSpecialKeys[m_in.ConsumeIntegralInRange<std::size_t>(
                0, sizeof kSpecialKeys / sizeof kSpecialKeys[0] - 1)];
        }
        return text();
    }

    // Raw bytes, or well-formed UTF-8 made of code points from every length class.
    std::string text() {
        if (m_in.ConsumeBool()) {
            return m_in.ConsumeRandomLengthString(48);
        }
        // Control bytes, the rest of ASCII, and the code points of two, three and four bytes.
        static constexpr std::pair<std::uint32_t, std::uint32_t> s_classes[] = {
            {0, 0x1F}, {0x20, 0x7F}, {0x80, 0x7FF}, {0x800, 0xFFFF}, {0x10000, 0x10FFFF}};
        std::string out;
        const int count = m_in.ConsumeIntegralInRange(0, 16);
        for (int i = 0; i < count; ++i) {
            const auto& [low, high] = s_classes[m_in.ConsumeIntegralInRange<std::size_t>(
                0, sizeof s_classes / sizeof s_classes[0] - 1)];
            std::uint32_t cp = m_in.ConsumeIntegralInRange<std::uint32_t>(low, high);
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0xFFFD; // surrogates have no UTF-8 form
            }
            Ostrel::Text::appendUtf8(out, cp);
        }
        return out;
    }

    double number() {
        switch (m_in.ConsumeIntegralInRange(0, 3)) {
        case 0: { // any bit pattern
            const auto bits = m_in.ConsumeIntegral<std::uint64_t>();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        case 1: { // a short dyadic fraction: hits the exact ties of the sixth decimal
            const double mantissa = m_in.ConsumeIntegralInRange(-100000000, 100000000);
            return std::ldexp(mantissa, -m_in.ConsumeIntegralInRange(0, 40));
        }
        case 2: {
            static const double special[] = {0.0,
                                             -0.0,
                                             std::numeric_limits<double>::quiet_NaN(),
                                             -std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::max(),
                                             std::numeric_limits<double>::lowest(),
                                             std::numeric_limits<double>::min(),
                                             std::numeric_limits<double>::denorm_min(),
                                             0.0000005,
                                             0.0000015,
                                             2.5e-7,
                                             1e20,
                                             0.1,
                                             2.0 / 3.0,
                                             1.5,
                                             9.9999995,
                                             999999.9999995};
            return special[m_in.ConsumeIntegralInRange<std::size_t>(
                0, sizeof special / sizeof special[0] - 1)];
        }
        default:
            return m_in.ConsumeFloatingPoint<double>();
        }
    }

private:
    FuzzedDataProvider& m_in;
    std::vector<ObjectPtr> m_made;
    int m_values = 0;
};

// ---------------------------------------------------------------------------------------------
// Facts about the tree that decide the expected outcome

bool isHidden(const std::string& key) {
    return key == "_cameraUniqueId" || key == "_customFieldsObject" || key == "_metadataObject";
}

// Well-formed UTF-8 as Unicode defines it (no overlong forms, no surrogates, nothing above
// U+10FFFF): exactly what nlohmann-json accepts inside a string.
bool isUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end) {
        const unsigned c = *p++;
        if (c < 0x80) {
            continue;
        }
        int follow = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        for (int i = 0; i < follow; ++i, lo = 0x80, hi = 0xBF) {
            if (p == end || *p < lo || *p > hi) {
                return false;
            }
            ++p;
        }
    }
    return true;
}

// Walks the visible part of the tree: whether all of its keys and strings are UTF-8, an
// estimate of how big its text gets (shared Objects count once per occurrence), and the Objects
// that rendering visits, in the order first met. Must only be called on a tree without cycles.
struct Facts {
    bool utf8 = true;
    std::size_t expanded = 0;
    std::vector<ObjectPtr> visible;
};

class FactFinder {
public:
    Facts of(const ObjectPtr& root) {
        Facts facts;
        facts.expanded = object(root, facts);
        return facts;
    }

private:
    static std::size_t add(std::size_t a, std::size_t b) {
        return a > kMaxExpanded || b > kMaxExpanded ? kMaxExpanded + 1 : a + b;
    }

    // Expanded size of one Object, memoised by address (shared Objects are common).
    std::size_t object(const ObjectPtr& object, Facts& facts) {
        if (!object) {
            return 1;
        }
        if (auto found = m_memo.find(object.get()); found != m_memo.end()) {
            return found->second;
        }
        facts.visible.push_back(object);
        std::size_t size = 1;
        for (const auto& [key, value] : object->values()) {
            if (isHidden(key)) {
                continue; // never rendered
            }
            facts.utf8 = facts.utf8 && isUtf8(key);
            size = add(size, add(1 + key.size(), this->value(value, facts)));
        }
        return m_memo[object.get()] = size;
    }

    std::size_t value(const ObjectValue& value, Facts& facts) {
        switch (static_cast<ValueTypeIndex>(value.index())) {
        case ValueTypeIndex::Object:
            return object(std::get<ObjectPtr>(value), facts);
        case ValueTypeIndex::String: {
            const auto& text = std::get<std::string>(value);
            facts.utf8 = facts.utf8 && isUtf8(text);
            return 1 + text.size();
        }
        case ValueTypeIndex::ObjectArray: {
            std::size_t size = 1;
            for (const auto& element : std::get<ObjectArray>(value)) {
                size = add(size, object(element, facts));
            }
            return size;
        }
        case ValueTypeIndex::StringArray: {
            std::size_t size = 1;
            for (const auto& text : std::get<std::vector<std::string>>(value)) {
                facts.utf8 = facts.utf8 && isUtf8(text);
                size = add(size, 1 + text.size());
            }
            return size;
        }
        default:
            return 1;
        }
    }

    std::map<const Object*, std::size_t> m_memo;
};

// ---------------------------------------------------------------------------------------------
// Comparing the parsed text with the tree

// What a finite double reads back as after the C library's "%f" (in the "C" locale, which this
// process never leaves).
double afterPercentF(double value) {
    char text[400];
    std::snprintf(text, sizeof text, "%f", value);
    return std::strtod(text, nullptr);
}

class Comparer {
public:
    Comparer(const std::string& text, const char* parser) : m_text(text), m_parser(parser) {}

    void object(const ObjectPtr& object, const Json& json, const std::string& path) {
        if (!object) {
            expect(json.is_null(), path, "a null Object pointer is not null");
            return;
        }
        expect(json.is_object(), path, "an Object is not a JSON object");
        auto item = json.items().begin();
        const auto end = json.items().end();
        for (const auto& [key, value] : object->values()) {
            if (isHidden(key)) {
                continue;
            }
            expect(item != end, path, "the JSON object lacks the key \"" + key + "\"");
            expect(item.key() == key, path,
                   "key \"" + item.key() + "\" found where \"" + key + "\" belongs");
            this->value(value, item.value(), path + "/" + key);
            ++item;
        }
        expect(item == end, path,
               "the JSON object has an extra key \"" + (item == end ? std::string() : item.key()) +
                   "\"");
    }

    void value(const ObjectValue& value, const Json& json, const std::string& path) {
        switch (static_cast<ValueTypeIndex>(value.index())) {
        case ValueTypeIndex::Object:
            object(std::get<ObjectPtr>(value), json, path);
            break;
        case ValueTypeIndex::Bool:
            expect(json.is_boolean() && json.get<bool>() == std::get<bool>(value), path,
                   "boolean differs");
            break;
        case ValueTypeIndex::Int:
            expect(json.is_number_integer() &&
                       json.get<std::int64_t>() == std::get<std::int32_t>(value),
                   path, "signed integer differs");
            break;
        case ValueTypeIndex::UInt:
            expect(json.is_number_unsigned() &&
                       json.get<std::uint64_t>() == std::get<std::uint32_t>(value),
                   path, "unsigned integer differs");
            break;
        case ValueTypeIndex::Double: {
            const double number = std::get<double>(value);
            if (!std::isfinite(number)) {
                expect(json.is_null(), path, "NaN or infinity is not null");
                break;
            }
            const double expected = afterPercentF(number);
            expect(json.is_number_float(), path, "double is not a JSON number with a fraction");
            const double parsed = json.get<double>();
            expect(parsed == expected && std::signbit(parsed) == std::signbit(expected), path,
                   "double differs from its \"%f\" text");
            break;
        }
        case ValueTypeIndex::String:
            expect(json.is_string() &&
                       json.get_ref<const std::string&>() == std::get<std::string>(value),
                   path, "string differs");
            break;
        case ValueTypeIndex::ObjectArray: {
            const auto& array = std::get<ObjectArray>(value);
            expect(json.is_array() && json.size() == array.size(), path,
                   "object array differs in length");
            for (std::size_t i = 0; i < array.size(); ++i) {
                object(array[i], json[i], path + "[" + std::to_string(i) + "]");
            }
            break;
        }
        case ValueTypeIndex::StringArray: {
            const auto& array = std::get<std::vector<std::string>>(value);
            expect(json.is_array() && json.size() == array.size(), path,
                   "string array differs in length");
            for (std::size_t i = 0; i < array.size(); ++i) {
                expect(json[i].is_string() && json[i].get_ref<const std::string&>() == array[i],
                       path + "[" + std::to_string(i) + "]", "string differs");
            }
            break;
        }
        }
    }

private:
    void expect(bool condition, const std::string& path, const std::string& what) {
        if (!condition) {
            fail(std::string(m_parser) + " at \"" + path + "\": " + what, m_text);
        }
    }

    const std::string& m_text;
    const char* m_parser;
};

void checkCompact(const std::string& text) {
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            fail("whitespace outside strings", text);
        }
    }
}

void checkRoundTrip(const ObjectPtr& root, const Facts& facts) {
    const std::string text = Object::toString(root);
    checkCompact(text);

    Json fromRapid;
    std::string error;
    if (!fuzz::parseWithRapidJson(text, fromRapid, error)) {
        fail("RapidJSON rejects the text: " + error, text);
    }
    Comparer(text, "RapidJSON").object(root, fromRapid, "");

    if (facts.utf8) {
        Json parsed;
        try {
            parsed = Json::parse(text);
        } catch (const Json::parse_error& error) {
            fail(std::string("nlohmann-json rejects the text: ") + error.what(), text);
        }
        Comparer(text, "nlohmann-json").object(root, parsed, "");
    }

    if (Object::toString(root) != text) {
        fail("a second rendering of the same tree differs", text);
    }
}

void expectRefused(const ObjectPtr& root, const char* why) {
    try {
        const std::string text = Object::toString(root);
        fail(std::string("rendering gave text for a tree with ") + why, text);
    } catch (const std::runtime_error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first byte picks a mode: mostly ordinary trees, sometimes one with a cycle. (Nesting
    // beyond the depth limit is left to the unit tests: a chain of 2049 Objects costs this
    // harness a hundred ordinary inputs.)
    const auto mode = in.ConsumeIntegral<std::uint8_t>();
    Decoder decoder(in);
    ObjectPtr root = decoder.object(1);

    const Facts facts = FactFinder().of(root);
    if (facts.expanded > kMaxExpanded) {
        return -1; // sharing made the text huge: not worth the time, and not kept in the corpus
    }
    if (mode == 0xFE) {
        // A cycle: the root stored inside one of the Objects that rendering visits (the root
        // itself included). An Object reached only through hidden keys is never visited, so
        // a cycle through it would not be one for the text.
        const auto& visible = facts.visible;
        const ObjectPtr holder =
            visible[in.ConsumeIntegralInRange<std::size_t>(0, visible.size() - 1)];
        const std::string key = "cycle";
        const bool hadKey = holder->contains(key);
        ObjectValue previous = hadKey ? holder->at(key) : ObjectValue();
        (*holder)[key] = root;
        expectRefused(root, "a cycle");
        // Break the cycle again so that the tree is released.
        if (hadKey) {
            (*holder)[key] = previous;
        } else {
            holder->erase(key);
        }
        return 0;
    }
    checkRoundTrip(root, facts);

    return 0;
}
