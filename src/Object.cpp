// The value model: Object, ObjectContainer, deep equality and the compact JSON text.
//
// Rendering runs in two passes over the tree. The first pass checks the tree (no Object reachable
// from itself, nesting within Object::s_maxNestingDepth) and estimates the length of the text; the
// second writes the text through a cursor into one std::string sized from that estimate, so a
// typical document costs a single allocation. Strings are scanned eight bytes at a time for the
// bytes that need escaping, and clean runs are copied whole; numbers are written with
// std::to_chars, which never looks at the locale.

#include <Ostrel/SDK/Object.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

// ---------------------------------------------------------------------------------------------
// Tree checks shared by rendering and equality

// One Object on the path from the root to the Object being visited. The path lives in the stack
// frames of the recursion, so checking costs no allocation.
struct PathNode {
    const Object* object;
    const PathNode* parent;
    int depth;
};

[[noreturn]] void throwCycle() {
    throw std::runtime_error("Ostrel SDK: cycle found: an Object is reachable from itself");
}

[[noreturn]] void throwTooDeep() {
    throw std::runtime_error("Ostrel SDK: Objects nest deeper than the limit of " +
                             std::to_string(Object::s_maxNestingDepth) + " levels");
}

// Enters \p object below \p parent; throws when that closes a cycle or nests too deep.
PathNode enter(const Object* object, const PathNode* parent) {
    const int depth = parent ? parent->depth + 1 : 1;
    if (depth > Object::s_maxNestingDepth) {
        throwTooDeep();
    }
    for (const PathNode* node = parent; node; node = node->parent) {
        if (node->object == object) {
            throwCycle();
        }
    }
    return PathNode{object, parent, depth};
}

const std::set<std::string>& hiddenKeys() {
    static const std::set<std::string> keys{"_cameraUniqueId", "_customFieldsObject",
                                            "_metadataObject"};
    return keys;
}

// Every hidden key starts with an underscore, so most keys are decided by their first byte.
inline bool isHidden(const std::string& key, const std::set<std::string>& hidden) {
    return !key.empty() && key[0] == '_' && hidden.count(key) != 0;
}

// ---------------------------------------------------------------------------------------------
// Pass 1: check the tree and estimate the length of its text

constexpr std::size_t kIntEstimate = 11;    // "-2147483648"
constexpr std::size_t kDoubleEstimate = 16; // typical "%f" text of a measurement
constexpr std::size_t kDoubleMax = 330;     // longest "%f" text of a finite double, with sign

std::size_t estimateValue(const ObjectValue& value, const PathNode* path,
                          const std::set<std::string>& hidden);

std::size_t estimateObject(const std::shared_ptr<Object>& object, const PathNode* parent,
                           const std::set<std::string>& hidden) {
    if (!object) {
        return 4; // null
    }
    const PathNode node = enter(object.get(), parent);
    std::size_t size = 2;
    for (const auto& [key, value] : object->values()) {
        if (isHidden(key, hidden)) {
            continue;
        }
        size += key.size() + 4 + estimateValue(value, &node, hidden);
    }
    return size;
}

std::size_t estimateValue(const ObjectValue& value, const PathNode* path,
                          const std::set<std::string>& hidden) {
    switch (static_cast<ValueTypeIndex>(value.index())) {
    case ValueTypeIndex::Object:
        return estimateObject(*std::get_if<0>(&value), path, hidden);
    case ValueTypeIndex::Bool:
        return 5;
    case ValueTypeIndex::Int:
    case ValueTypeIndex::UInt:
        return kIntEstimate;
    case ValueTypeIndex::Double:
        return kDoubleEstimate;
    case ValueTypeIndex::String:
        return std::get_if<5>(&value)->size() + 2;
    case ValueTypeIndex::ObjectArray: {
        std::size_t size = 2;
        for (const auto& element : *std::get_if<6>(&value)) {
            size += 1 + estimateObject(element, path, hidden);
        }
        return size;
    }
    case ValueTypeIndex::StringArray: {
        std::size_t size = 2;
        for (const auto& element : *std::get_if<7>(&value)) {
            size += 3 + element.size();
        }
        return size;
    }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pass 2: write the text

// For every byte: 0 when it is written as it stands, otherwise the letter of its short escape,
// or 'u' for the \u00XX form.
struct EscapeTable {
    char code[256];
    constexpr EscapeTable() : code() {
        for (int c = 0; c < 0x20; ++c) {
            code[c] = 'u';
        }
        code[static_cast<unsigned char>('"')] = '"';
        code[static_cast<unsigned char>('\\')] = '\\';
        code[0x08] = 'b';
        code[0x0C] = 'f';
        code[0x0A] = 'n';
        code[0x0D] = 'r';
        code[0x09] = 't';
    }
};
constexpr EscapeTable kEscape;

// True when any of the eight bytes in \p word needs escaping: below 0x20, '"' or '\'.
inline bool wordNeedsEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t below20 = (word - ones * 0x20) & ~word;
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t isQuote = (quote - ones) & ~quote;
    const std::uint64_t isBackslash = (backslash - ones) & ~backslash;
    return ((below20 | isQuote | isBackslash) & highs) != 0;
}

class TextWriter {
public:
    explicit TextWriter(std::size_t estimate) { m_text.resize(estimate); }

    std::string finish() {
        m_text.resize(m_pos);
        return std::move(m_text);
    }

    void putChar(char c) {
        ensure(1);
        m_text[m_pos++] = c;
    }

    void putRaw(const char* data, std::size_t size) {
        ensure(size);
        std::memcpy(&m_text[m_pos], data, size);
        m_pos += size;
    }

    template <std::size_t N> void putLiteral(const char (&literal)[N]) { putRaw(literal, N - 1); }

    template <typename Integer> void putInteger(Integer value) {
        ensure(kIntEstimate);
        char* begin = &m_text[m_pos];
        m_pos += static_cast<std::size_t>(std::to_chars(begin, begin + kIntEstimate, value).ptr -
                                          begin);
    }

    void putDouble(double value) {
        if (!std::isfinite(value)) {
            putLiteral("null"); // nan and inf have no JSON number form
            return;
        }
        if (m_text.size() - m_pos >= kDoubleMax) {
            char* begin = &m_text[m_pos];
            const auto result =
                std::to_chars(begin, begin + kDoubleMax, value, std::chars_format::fixed, 6);
            m_pos += static_cast<std::size_t>(result.ptr - begin);
            return;
        }
        char scratch[kDoubleMax];
        const auto result =
            std::to_chars(scratch, scratch + kDoubleMax, value, std::chars_format::fixed, 6);
        putRaw(scratch, static_cast<std::size_t>(result.ptr - scratch));
    }

    void putString(const std::string& text) {
        putChar('"');
        const char* run = text.data();
        const char* p = run;
        const char* const end = run + text.size();
        while (p != end) {
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if (wordNeedsEscape(word)) {
                    break;
                }
                p += 8;
            }
            // At most one word (or the tail) byte by byte, then back to whole words.
            const char* const stop = end - p > 8 ? p + 8 : end;
            while (p != stop && kEscape.code[static_cast<unsigned char>(*p)] == 0) {
                ++p;
            }
            if (p == stop) {
                continue;
            }
            putRaw(run, static_cast<std::size_t>(p - run));
            putEscape(static_cast<unsigned char>(*p), kEscape.code[static_cast<unsigned char>(*p)]);
            run = ++p;
        }
        putRaw(run, static_cast<std::size_t>(end - run));
        putChar('"');
    }

private:
    void putEscape(unsigned char byte, char code) {
        static constexpr char hex[] = "0123456789abcdef";
        if (code == 'u') {
            const char escape[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
            putRaw(escape, 6);
        } else {
            const char escape[2] = {'\\', code};
            putRaw(escape, 2);
        }
    }

    void ensure(std::size_t size) {
        if (m_text.size() - m_pos < size) {
            grow(size);
        }
    }

    void grow(std::size_t size) {
        const std::size_t needed = m_pos + size;
        std::size_t capacity = m_text.size() * 2;
        if (capacity < needed) {
            capacity = needed;
        }
        m_text.resize(capacity);
    }

    std::string m_text;
    std::size_t m_pos = 0;
};

// Writes a tree that pass 1 has checked; it needs no checks of its own.
class Renderer {
public:
    Renderer(TextWriter& out, const std::set<std::string>& hidden) : m_out(out), m_hidden(hidden) {}

    void value(const ObjectValue& value) {
        switch (static_cast<ValueTypeIndex>(value.index())) {
        case ValueTypeIndex::Object:
            object(*std::get_if<0>(&value));
            break;
        case ValueTypeIndex::Bool:
            if (*std::get_if<1>(&value)) {
                m_out.putLiteral("true");
            } else {
                m_out.putLiteral("false");
            }
            break;
        case ValueTypeIndex::Int:
            m_out.putInteger(*std::get_if<2>(&value));
            break;
        case ValueTypeIndex::UInt:
            m_out.putInteger(*std::get_if<3>(&value));
            break;
        case ValueTypeIndex::Double:
            m_out.putDouble(*std::get_if<4>(&value));
            break;
        case ValueTypeIndex::String:
            m_out.putString(*std::get_if<5>(&value));
            break;
        case ValueTypeIndex::ObjectArray:
            objectArray(*std::get_if<6>(&value));
            break;
        case ValueTypeIndex::StringArray:
            stringArray(*std::get_if<7>(&value));
            break;
        }
    }

    void object(const std::shared_ptr<Object>& object) {
        if (!object) {
            m_out.putLiteral("null");
            return;
        }
        m_out.putChar('{');
        bool first = true;
        for (const auto& [key, entry] : object->values()) {
            if (isHidden(key, m_hidden)) {
                continue;
            }
            if (!first) {
                m_out.putChar(',');
            }
            first = false;
            m_out.putString(key);
            m_out.putChar(':');
            value(entry);
        }
        m_out.putChar('}');
    }

    void objectArray(const std::vector<std::shared_ptr<Object>>& array) {
        m_out.putChar('[');
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (i != 0) {
                m_out.putChar(',');
            }
            object(array[i]);
        }
        m_out.putChar(']');
    }

    void stringArray(const std::vector<std::string>& array) {
        m_out.putChar('[');
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (i != 0) {
                m_out.putChar(',');
            }
            m_out.putString(array[i]);
        }
        m_out.putChar(']');
    }

private:
    TextWriter& m_out;
    const std::set<std::string>& m_hidden;
};

// Checks and renders any value: the one path behind toString and every converter.
std::string render(const ObjectValue& value) {
    const std::set<std::string>& hidden = hiddenKeys();
    const std::size_t estimate = estimateValue(value, nullptr, hidden);
    // Escapes make the text longer than the estimate; a little slack keeps usual documents
    // (with JSON text nested in strings) within one allocation.
    TextWriter out(estimate + estimate / 8 + 16);
    Renderer(out, hidden).value(value);
    return out.finish();
}

// Checks that \p value holds alternative \p I (std::get throws std::bad_variant_access
// otherwise) and renders it.
template <std::size_t I> std::string convert(const ObjectValue& value) {
    static_cast<void>(std::get<I>(value));
    return render(value);
}

// ---------------------------------------------------------------------------------------------
// Deep equality

bool objectsEqual(const Object& lhs, const Object& rhs, const PathNode* lhsPath,
                  const PathNode* rhsPath);

bool pointersEqual(const std::shared_ptr<Object>& lhs, const std::shared_ptr<Object>& rhs,
                   const PathNode* lhsPath, const PathNode* rhsPath) {
    if (!lhs || !rhs) {
        return false;
    }
    return objectsEqual(*lhs, *rhs, lhsPath, rhsPath);
}

bool valuesEqual(const ObjectValue& lhs, const ObjectValue& rhs, const PathNode* lhsPath,
                 const PathNode* rhsPath) {
    if (lhs.index() != rhs.index()) {
        return false;
    }
    switch (static_cast<ValueTypeIndex>(lhs.index())) {
    case ValueTypeIndex::Object:
        return pointersEqual(*std::get_if<0>(&lhs), *std::get_if<0>(&rhs), lhsPath, rhsPath);
    case ValueTypeIndex::Bool:
        return *std::get_if<1>(&lhs) == *std::get_if<1>(&rhs);
    case ValueTypeIndex::Int:
        return *std::get_if<2>(&lhs) == *std::get_if<2>(&rhs);
    case ValueTypeIndex::UInt:
        return *std::get_if<3>(&lhs) == *std::get_if<3>(&rhs);
    case ValueTypeIndex::Double:
        return *std::get_if<4>(&lhs) == *std::get_if<4>(&rhs);
    case ValueTypeIndex::String:
        return *std::get_if<5>(&lhs) == *std::get_if<5>(&rhs);
    case ValueTypeIndex::ObjectArray: {
        const auto& a = *std::get_if<6>(&lhs);
        const auto& b = *std::get_if<6>(&rhs);
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!pointersEqual(a[i], b[i], lhsPath, rhsPath)) {
                return false;
            }
        }
        return true;
    }
    case ValueTypeIndex::StringArray:
        return *std::get_if<7>(&lhs) == *std::get_if<7>(&rhs);
    }
    return false;
}

bool objectsEqual(const Object& lhs, const Object& rhs, const PathNode* lhsPath,
                  const PathNode* rhsPath) {
    const PathNode lhsNode = enter(&lhs, lhsPath);
    const PathNode rhsNode = enter(&rhs, rhsPath);
    const auto& a = lhs.values();
    const auto& b = rhs.values();
    if (a.size() != b.size()) {
        return false;
    }
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !valuesEqual(i->second, j->second, &lhsNode, &rhsNode)) {
            return false;
        }
    }
    return true;
}

} // namespace

// -------------------------------------------------------------------------------------------------
// Object

const ObjectValue& Object::at(const std::string& key) const { return m_values.at(key); }

ObjectValue& Object::operator[](const std::string& key) { return m_values[key]; }

bool Object::contains(const std::string& key) const { return m_values.find(key) != m_values.end(); }

void Object::erase(const std::string& key) { m_values.erase(key); }

const std::map<std::string, ObjectValue>& Object::values() const { return m_values; }

bool Object::isEmpty() const { return m_values.empty(); }

bool Object::operator==(const Object& other) const {
    return objectsEqual(*this, other, nullptr, nullptr);
}

bool operator==(const std::shared_ptr<Object>& lhs, const std::shared_ptr<Object>& rhs) {
    return pointersEqual(lhs, rhs, nullptr, nullptr);
}

bool operator!=(const std::shared_ptr<Object>& lhs, const std::shared_ptr<Object>& rhs) {
    return !(lhs == rhs);
}

std::string Object::toString(const std::shared_ptr<Object>& object) {
    return render(ObjectValue(object));
}

std::string Object::objectToString(const ObjectValue& value) { return convert<0>(value); }
std::string Object::boolToString(const ObjectValue& value) { return convert<1>(value); }
std::string Object::intToString(const ObjectValue& value) { return convert<2>(value); }
std::string Object::uintToString(const ObjectValue& value) { return convert<3>(value); }
std::string Object::doubleToString(const ObjectValue& value) { return convert<4>(value); }
std::string Object::stringToString(const ObjectValue& value) { return convert<5>(value); }
std::string Object::objectArrayToString(const ObjectValue& value) { return convert<6>(value); }
std::string Object::stringArrayToString(const ObjectValue& value) { return convert<7>(value); }

const std::map<ValueTypeIndex, Object::Converter> Object::s_toStringConverters{
    {ValueTypeIndex::Object, &Object::objectToString},
    {ValueTypeIndex::Bool, &Object::boolToString},
    {ValueTypeIndex::Int, &Object::intToString},
    {ValueTypeIndex::UInt, &Object::uintToString},
    {ValueTypeIndex::Double, &Object::doubleToString},
    {ValueTypeIndex::String, &Object::stringToString},
    {ValueTypeIndex::ObjectArray, &Object::objectArrayToString},
    {ValueTypeIndex::StringArray, &Object::stringArrayToString},
};

const std::set<std::string>& Object::ignoredFields() { return hiddenKeys(); }

// -------------------------------------------------------------------------------------------------
// ObjectContainer

ObjectContainer::ObjectContainer() : m_object(std::make_shared<Object>()) {}

ObjectContainer::ObjectContainer(const std::shared_ptr<Object>& object) : m_object(object) {
    if (!m_object) {
        throw std::invalid_argument("Ostrel SDK: a record cannot wrap a null Object pointer");
    }
}

bool ObjectContainer::operator==(const ObjectContainer& other) const {
    return *m_object == *other.m_object;
}

} // namespace v1
} // namespace Ostrel::SDK
