// The value model: Object, ObjectContainer, deep equality and the compact JSON text.
//
// Rendering runs in two passes over the tree. The first pass checks the tree (no Object reachable
// from itself, nesting within Object::s_maxNestingDepth) and estimates the length of the text; the
// second writes the text through a cursor into one std::string sized from that estimate, so a
// typical document costs a single allocation. Strings are scanned sixteen bytes at a time (eight
// without SSE2) for the bytes that need escaping, and clean runs are copied whole; numbers are
// written with std::to_chars, which never looks at the locale.
//
// Releasing a tree recurses only to a fixed depth; deeper Objects are released from a work list
// (Object::~Object), so the stack never limits how deep a tree may be dropped.

#include <Ostrel/SDK/Object.h>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The keys that rendering never writes; Object::ignoredFields() is the set of these.
constexpr std::string_view kHiddenKeys[] = {"_cameraUniqueId", "_customFieldsObject",
                                            "_metadataObject"};

const std::set<std::string>& hiddenKeys() {
    static const std::set<std::string> keys(std::begin(kHiddenKeys), std::end(kHiddenKeys));
    return keys;
}

// Every hidden key starts with an underscore, so most keys are decided by their first byte; the
// rest by their length and bytes, compared with the length known at compile time, which is much
// cheaper than a lookup in the set.
template <std::size_t I> inline bool isHiddenKey(const std::string& key) {
    constexpr std::size_t size = kHiddenKeys[I].size();
    return key.size() == size && std::memcmp(key.data(), kHiddenKeys[I].data(), size) == 0;
}

inline bool isHidden(const std::string& key) {
    static_assert(std::size(kHiddenKeys) == 3, "isHidden compares every hidden key");
    return !key.empty() && key[0] == '_' &&
           (isHiddenKey<0>(key) || isHiddenKey<1>(key) || isHiddenKey<2>(key));
}

// ---------------------------------------------------------------------------------------------
// Pass 1: check the tree and estimate the length of its text

constexpr std::size_t kIntEstimate = 11;    // "-2147483648"
constexpr std::size_t kDoubleEstimate = 16; // typical "%f" text of a measurement
constexpr std::size_t kDoubleMax = 330;     // longest "%f" text of a finite double, with sign

std::size_t estimateValue(const ObjectValue& value, const PathNode* path);

std::size_t estimateObject(const std::shared_ptr<Object>& object, const PathNode* parent) {
    if (!object) {
        return 4; // null
    }
    const PathNode node = enter(object.get(), parent);
    std::size_t size = 2;
    for (const auto& [key, value] : object->values()) {
        if (isHidden(key)) {
            continue;
        }
        size += key.size() + 4 + estimateValue(value, &node);
    }
    return size;
}

std::size_t estimateValue(const ObjectValue& value, const PathNode* path) {
    switch (static_cast<ValueTypeIndex>(value.index())) {
    case ValueTypeIndex::Object:
        return estimateObject(*std::get_if<0>(&value), path);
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
            size += 1 + estimateObject(element, path);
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

// The bytes of \p word that need escaping (below 0x20, '"' or '\\'), each flagged by its high
// bit. Exact for every byte (no carry crosses a byte boundary), so all flags of a word can be
// used, not only the lowest.
inline std::uint64_t escapeMask(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // High bit set for a byte of 0x20 or more (the sum cannot carry into the next byte).
    const std::uint64_t atLeast20 = ((word & lows) + ones * (0x80 - 0x20)) | word;
    // High bit set for a byte that differs from the one compared with.
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t notQuote = ((quote & lows) + lows) | quote;
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t notBackslash = ((backslash & lows) + lows) | backslash;
    return ~(atLeast20 & notQuote & notBackslash) & highs;
}

// Eight bytes of text as a word whose least significant byte is the first byte in memory.
inline std::uint64_t loadWord(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The last \p size (1..7) bytes of a text as a word like loadWord's, the missing bytes padded
// with 'a' (a byte that needs no escape). Reads only those bytes.
inline std::uint64_t loadTail(const char* bytes, std::size_t size) {
    std::uint64_t word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Two loads, which overlap when the size is not a power of two.
    if (size >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, bytes, 4);
        std::memcpy(&last, bytes + size - 4, 4);
        word = first | (std::uint64_t{last} << (8 * (size - 4)));
    } else if (size >= 2) {
        std::uint16_t first;
        std::uint16_t last;
        std::memcpy(&first, bytes, 2);
        std::memcpy(&last, bytes + size - 2, 2);
        word = first | (std::uint64_t{last} << (8 * (size - 2)));
    } else {
        word = static_cast<unsigned char>(bytes[0]);
    }
#else
    for (std::size_t i = 0; i < size; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
#endif
    return word | (0x6161616161616161ULL << (8 * size));
}

// Stores \p word as eight bytes, its least significant byte first.
inline void storeWord(char* bytes, std::uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(bytes, &word, 8);
}

#if defined(__SSE2__)
// The bytes of \p block that need escaping: bit k set for byte k.
inline unsigned escapeBits(__m128i block) {
    const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    // min(byte, 0x1F) == byte exactly for the bytes below 0x20 (compared as unsigned).
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// Writes text through a cursor into one std::string sized in advance. Every put makes room
// first (one comparison; the string grows geometrically when the estimate falls short), then
// writes through plain pointers.
class TextWriter {
public:
    explicit TextWriter(std::size_t estimate) {
        m_text.resize(estimate);
        m_cursor = m_text.data();
        m_limit = m_cursor + m_text.size();
    }

    std::string finish() {
        m_text.resize(static_cast<std::size_t>(m_cursor - m_text.data()));
        return std::move(m_text);
    }

    void putChar(char c) {
        ensure(1);
        *m_cursor++ = c;
    }

    void putRaw(const char* data, std::size_t size) {
        ensure(size);
        std::memcpy(m_cursor, data, size);
        m_cursor += size;
    }

    template <std::size_t N> void putLiteral(const char (&literal)[N]) { putRaw(literal, N - 1); }

    template <typename Integer> void putInteger(Integer value) {
        ensure(kIntEstimate);
        m_cursor = std::to_chars(m_cursor, m_cursor + kIntEstimate, value).ptr;
    }

    void putDouble(double value) {
        if (!std::isfinite(value)) {
            putLiteral("null"); // nan and inf have no JSON number form
            return;
        }
        if (room() >= kDoubleMax) {
            m_cursor =
                std::to_chars(m_cursor, m_cursor + kDoubleMax, value, std::chars_format::fixed, 6)
                    .ptr;
            return;
        }
        char scratch[kDoubleMax];
        const auto result =
            std::to_chars(scratch, scratch + kDoubleMax, value, std::chars_format::fixed, 6);
        putRaw(scratch, static_cast<std::size_t>(result.ptr - scratch));
    }

    // Strings are written a block at a time: sixteen bytes with SSE2 (every x86-64 processor
    // has it), eight with plain word operations for the rest and on other processors; the last
    // few bytes are padded with clean ones. A clean block is stored whole. In a block with bytes
    // to escape, every clean run before such a byte is stored as one eight-byte write (what
    // lands past the run is overwritten next), followed by the escape, so JSON text nested in a
    // string, with a byte to escape every few bytes, costs a few operations per escape. The
    // cursor lives in a local while the string is written, so that the stores of text cannot
    // be taken to change it.
    void putString(const std::string& text) {
        putChar('"');
        const char* p = text.data();
        const char* const end = p + text.size();
        char* out = m_cursor;
#if defined(__SSE2__)
        // While 32 bytes are left, every clean run of a block (at most 16 bytes, starting in the
        // block) can be copied with one 16-byte load and store without reading past the text.
        while (end - p >= 32) {
            out = makeRoom(out, kBlockRoom);
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            unsigned bits = escapeBits(block);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
            if (bits == 0) {
                out += 16;
                p += 16;
                continue;
            }
            unsigned from = 0; // first byte of the block not yet written
            do {
                const auto at = static_cast<unsigned>(__builtin_ctz(bits));
                // Bytes from..at-1 are clean: the 16 bytes stored from p + from put them in
                // place (the store made before the loop covers from == 0).
                if (from != 0) {
                    copy16(out, p + from);
                }
                out += at - from;
                out = writeEscape(out, static_cast<unsigned char>(p[at]));
                from = at + 1;
                bits &= bits - 1;
            } while (bits != 0);
            if (from < 16) {
                copy16(out, p + from);
                out += 16 - from;
            }
            p += 16;
        }
        // One more block of sixteen, if left, as two words whose runs are stored from registers.
        if (end - p >= 16) {
            out = makeRoom(out, 16 * 6 + 8);
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const unsigned bits = escapeBits(block);
            const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(block));
            const __m128i upper = _mm_unpackhi_epi64(block, block);
            const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(upper));
            out = putEscapedWord<0>(out, low, bits & 0xFF, 8);
            out = putEscapedWord<0>(out, high, bits >> 8, 8);
            p += 16;
        }
#endif
        while (p != end) {
            out = makeRoom(out, 8 * 6 + 8); // eight escapes, and the overreaching store
            const auto left = static_cast<std::size_t>(end - p);
            const std::size_t taken = left < 8 ? left : 8;
            const std::uint64_t word = left < 8 ? loadTail(p, left) : loadWord(p);
            p += taken;
            out = putEscapedWord<3>(out, word, escapeMask(word), taken);
        }
        m_cursor = out;
        putChar('"');
    }

private:
    // The most that writing a block of sixteen bytes can touch: fifteen escapes of up to six
    // bytes, then the sixteen-byte store of the clean run before the sixteenth.
    static constexpr std::size_t kBlockRoom = 15 * 6 + 16;

#if defined(__SSE2__)
    // Copies sixteen bytes; the caller has made room for them and may overwrite some later.
    static void copy16(char* out, const char* in) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    }
#endif

    // Makes room for \p size bytes at \p out (the cursor not yet stored); returns where to
    // write, which moves when the text grows.
    char* makeRoom(char* out, std::size_t size) {
        if (static_cast<std::size_t>(m_limit - out) < size) {
            m_cursor = out;
            grow(size);
            out = m_cursor;
        }
        return out;
    }

    // Writes the first \p taken bytes of \p word at \p out, escaping the bytes that \p mask
    // flags (byte k by bit k << Shift), and returns the end of what it wrote. The caller has
    // made room for the word with all its bytes escaped.
    template <unsigned Shift>
    static char* putEscapedWord(char* out, std::uint64_t word, std::uint64_t mask,
                                std::size_t taken) {
        unsigned from = 0; // first byte of the word not yet written
        while (mask != 0) {
            const unsigned at = static_cast<unsigned>(__builtin_ctzll(mask)) >> Shift;
            storeWord(out, word >> (8 * from));
            out += at - from;
            out = writeEscape(out, static_cast<unsigned char>(word >> (8 * at)));
            from = at + 1;
            mask &= mask - 1;
        }
        if (from < taken) {
            storeWord(out, word >> (8 * from));
            out += taken - from;
        }
        return out;
    }

    // Writes the escape of \p byte at \p out, which has room for six bytes; returns its end.
    static char* writeEscape(char* out, unsigned char byte) {
        static constexpr char hex[] = "0123456789abcdef";
        out[0] = '\\';
        if (byte >= 0x20) { // only '"' and '\\': each escaped as itself
            out[1] = static_cast<char>(byte);
            return out + 2;
        }
        const char code = kEscape.code[byte];
        if (code != 'u') {
            out[1] = code;
            return out + 2;
        }
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = hex[byte >> 4];
        out[5] = hex[byte & 0xF];
        return out + 6;
    }

    std::size_t room() const {
        return static_cast<std::size_t>(m_limit - m_cursor);
    }

    void ensure(std::size_t size) {
        if (room() < size) {
            grow(size);
        }
    }

    void grow(std::size_t size) {
        const std::size_t used = static_cast<std::size_t>(m_cursor - m_text.data());
        std::size_t capacity = m_text.size() * 2;
        if (capacity < used + size) {
            capacity = used + size;
        }
        m_text.resize(capacity);
        m_cursor = m_text.data() + used;
        m_limit = m_text.data() + m_text.size();
    }

    std::string m_text;
    char* m_cursor = nullptr;
    char* m_limit = nullptr;
};

// Writes a tree that pass 1 has checked; it needs no checks of its own.
class Renderer {
public:
    explicit Renderer(TextWriter& out) : m_out(out) {}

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
            if (isHidden(key)) {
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
};

// Checks and renders any value: the one path behind toString and every converter.
std::string render(const ObjectValue& value) {
    const std::size_t estimate = estimateValue(value, nullptr);
    // Escapes make the text longer than the estimate; a little slack keeps usual documents
    // (with JSON text nested in strings) within one allocation.
    TextWriter out(estimate + estimate / 8 + 16);
    Renderer(out).value(value);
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

// ---------------------------------------------------------------------------------------------
// Release of deep trees

// How many Objects this thread is releasing, one inside the other.
thread_local int t_releaseDepth = 0;

// Releases up to this depth recurse as usual: cheap, and far more than real documents nest.
// A deeper Object hands its nested Objects to a work list instead (see Object::~Object).
constexpr int kRecursiveReleaseDepth = 64;

using NestedObjects = std::vector<std::shared_ptr<Object>>;

// Moves every non-null Object pointer of \p entries, held directly or in an array, to
// \p pending. Throws std::bad_alloc when \p pending cannot grow; the pointer that did not fit
// stays where it was.
void moveNestedObjects(std::map<std::string, ObjectValue>& entries, NestedObjects& pending) {
    for (auto& entry : entries) {
        ObjectValue& value = entry.second;
        if (auto* child = std::get_if<0>(&value)) {
            if (*child) {
                pending.push_back(std::move(*child));
            }
        } else if (auto* array = std::get_if<6>(&value)) {
            for (auto& element : *array) {
                if (element) {
                    pending.push_back(std::move(element));
                }
            }
        }
    }
}

} // namespace

// -------------------------------------------------------------------------------------------------
// Object

Object::~Object() {
    if (m_values.empty()) {
        return;
    }
    if (t_releaseDepth < kRecursiveReleaseDepth) {
        ++t_releaseDepth;
        m_values.clear(); // nested Objects are released in here, one level deeper
        --t_releaseDepth;
        return;
    }
    // Too deep to recurse further: take the nested Objects out and release them one by one. An
    // Object whose last owner is the work list gives up its own nested Objects to the list
    // first, so its release, which runs at this same depth, finds nothing nested to follow.
    // Objects held elsewhere too are only let go of, never touched.
    NestedObjects pending;
    try {
        moveNestedObjects(m_values, pending);
        while (!pending.empty()) {
            std::shared_ptr<Object> next = std::move(pending.back());
            pending.pop_back();
            if (next.use_count() == 1) {
                moveNestedObjects(next->m_values, pending);
            }
        }
    } catch (...) {
        // No memory for the work list: what is left is released the recursive way.
    }
}

const ObjectValue& Object::at(const std::string& key) const {
    return m_values.at(key);
}

ObjectValue& Object::operator[](const std::string& key) {
    return m_values[key];
}

bool Object::contains(const std::string& key) const {
    return m_values.find(key) != m_values.end();
}

void Object::erase(const std::string& key) {
    m_values.erase(key);
}

const std::map<std::string, ObjectValue>& Object::values() const {
    return m_values;
}

bool Object::isEmpty() const {
    return m_values.empty();
}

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

std::string Object::objectToString(const ObjectValue& value) {
    return convert<0>(value);
}
std::string Object::boolToString(const ObjectValue& value) {
    return convert<1>(value);
}
std::string Object::intToString(const ObjectValue& value) {
    return convert<2>(value);
}
std::string Object::uintToString(const ObjectValue& value) {
    return convert<3>(value);
}
std::string Object::doubleToString(const ObjectValue& value) {
    return convert<4>(value);
}
std::string Object::stringToString(const ObjectValue& value) {
    return convert<5>(value);
}
std::string Object::objectArrayToString(const ObjectValue& value) {
    return convert<6>(value);
}
std::string Object::stringArrayToString(const ObjectValue& value) {
    return convert<7>(value);
}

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

const std::set<std::string>& Object::ignoredFields() {
    return hiddenKeys();
}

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
