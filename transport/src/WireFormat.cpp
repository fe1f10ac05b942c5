#include <Ostrel/Transport/WireFormat.h>
#include <charconv>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>
#include <zlib.h>

namespace Ostrel::Transport {

namespace {

using Json = nlohmann::json;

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

/// The kind of a JSON value, as far as the check tells kinds apart. Non-negative integers are
/// Unsigned, negative ones Integer, as nlohmann's lexer reads them.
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
    std::vector<Entry> entries; ///< when detail is an array
};

/// nlohmann's parse errors start with "[json.exception.parse_error.101] "; the rest is the useful
/// part (position and cause).
std::string parseErrorText(std::string_view text) {
    const auto end = text.find("] ");
    if (!text.empty() && text.front() == '[' && end != std::string_view::npos) {
        text.remove_prefix(end + 2);
    }
    return printable(text);
}

/// The part of a SAX handler both readers share: nesting depth, the member whose value comes
/// next, and the first error the parser reported.
class Reader {
public:
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        m_error = error.what();
        m_syntaxError = std::is_base_of_v<Json::parse_error, Exception>;
        return false;
    }

    bool binary(Json::binary_t& /*value*/) { return scalar(Kind::Object); } // not in JSON text

    /// After sax_parse returned false: fails with the parser's error, as parsing \p where \p what
    /// into a document would have.
    [[noreturn]] void failParse(std::string_view where, std::string_view what) const {
        if (m_syntaxError) {
            fail(std::string(where) + std::string(what) +
                 " is not JSON text: " + parseErrorText(m_error));
        }
        // A number too large for a double: nlohmann reports it as out of range, not as a parse
        // error, and the check has always named frame 0 for it, wherever the number was.
        fail("frame 0 cannot be read: " + printable(m_error));
    }

protected:
    bool scalar(Kind kind) {
        if (m_target != nullptr) {
            m_target->kind = kind;
            m_target = nullptr;
        }
        return true;
    }

    std::size_t m_depth = 0;   ///< containers open around the next event
    Value* m_target = nullptr; ///< the member whose value the next event is, when it is read

private:
    std::string m_error;
    bool m_syntaxError = true;
};

/// Reads frame 0 with nlohmann's SAX parser, keeping only the members the check reads.
class DocumentReader : public Reader {
public:
    explicit DocumentReader(Document& document) : m_document(document) {}

    bool null() { return value(Kind::Null); }
    bool boolean(bool /*value*/) { return value(Kind::Boolean); }
    bool number_integer(Json::number_integer_t number) {
        if (m_target != nullptr) {
            m_target->integer = number;
        }
        return value(Kind::Integer);
    }
    bool number_unsigned(Json::number_unsigned_t number) {
        if (m_target != nullptr) {
            m_target->unsignedValue = number;
        }
        return value(Kind::Unsigned);
    }
    bool number_float(Json::number_float_t /*number*/, const std::string& /*text*/) {
        return value(Kind::Float);
    }
    bool string(std::string& text) {
        if (m_target != nullptr) {
            m_target->text = text;
        }
        return value(Kind::Text);
    }
    bool start_object(std::size_t /*elements*/) {
        value(Kind::Object);
        ++m_depth;
        return true;
    }
    bool end_object() {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t /*elements*/) {
        const bool detail = m_detailNext;
        value(Kind::Array);
        if (detail) {
            m_inDetail = true;
            m_document.entries.clear();
            const Value& count = m_document.count;
            if (count.kind == Kind::Unsigned && count.unsignedValue <= 64) {
                m_document.entries.reserve(static_cast<std::size_t>(count.unsignedValue));
            }
        }
        ++m_depth;
        return true;
    }
    bool end_array() {
        --m_depth;
        if (m_depth == 1) {
            m_inDetail = false;
        }
        return true;
    }
    bool key(std::string& text) {
        const std::string_view name = text;
        if (m_depth == 1) {
            m_detailNext = false;
            if (name == "detail") {
                m_detailNext = true;
            } else if (name == "version") {
                m_target = &m_document.version;
            } else if (name == "count") {
                m_target = &m_document.count;
            }
        } else if (m_depth == 3 && m_inDetail) {
            Entry& entry = m_document.entries.back();
            m_target = name == "id"          ? &entry.id
                       : name == "timestamp" ? &entry.timestamp
                       : name == "seq"       ? &entry.seq
                       : name == "width"     ? &entry.width
                       : name == "height"    ? &entry.height
                       : name == "format"    ? &entry.format
                       : name == "metadata"  ? &entry.metadata
                                             : nullptr;
        }
        return true;
    }

private:
    /// The event of a value (a scalar or the start of a container) at the current depth.
    bool value(Kind kind) {
        if (m_depth == 0) {
            m_document.kind = kind;
        } else if (m_detailNext) {
            // "detail" again replaces what an earlier "detail" held.
            m_detailNext = false;
            m_document.detail = kind;
            m_document.entries.clear();
        } else if (m_depth == 2 && m_inDetail) {
            m_document.entries.emplace_back().kind = kind;
        }
        return scalar(kind);
    }

    Document& m_document;
    bool m_detailNext = false; ///< the next value is the root's "detail"
    bool m_inDetail = false;   ///< inside the root's "detail" array
};

/// Reads a detail's "metadata" text with nlohmann's SAX parser: the whole text is parsed (it
/// must be JSON), only the kind of its root and its "crc32" member are kept.
class MetadataReader : public Reader {
public:
    Kind root = Kind::Absent;
    Value crc32;

    bool null() { return value(Kind::Null); }
    bool boolean(bool /*value*/) { return value(Kind::Boolean); }
    bool number_integer(Json::number_integer_t number) {
        if (m_target != nullptr) {
            m_target->integer = number;
        }
        return value(Kind::Integer);
    }
    bool number_unsigned(Json::number_unsigned_t number) {
        if (m_target != nullptr) {
            m_target->unsignedValue = number;
        }
        return value(Kind::Unsigned);
    }
    bool number_float(Json::number_float_t /*number*/, const std::string& /*text*/) {
        return value(Kind::Float);
    }
    bool string(std::string& /*text*/) { return value(Kind::Text); }
    bool start_object(std::size_t /*elements*/) {
        value(Kind::Object);
        ++m_depth;
        return true;
    }
    bool end_object() {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t /*elements*/) {
        value(Kind::Array);
        ++m_depth;
        return true;
    }
    bool end_array() {
        --m_depth;
        return true;
    }
    bool key(std::string& name) {
        if (m_depth == 1 && std::string_view(name) == "crc32") {
            m_target = &crc32;
        }
        return true;
    }

private:
    bool value(Kind kind) {
        if (m_depth == 0) {
            root = kind;
        }
        return scalar(kind);
    }
};

template <typename Handler>
void parse(std::string_view text, Handler& reader, std::string_view where, std::string_view what) {
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
        reader.failParse(where, what);
    }
}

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
        parse(metadata.text, values, where, "\"metadata\"");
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
    // A SAX pass over frame 0 keeps only what the checks below read; each detail's "metadata"
    // text is parsed in turn by checkPart, so the faults are found in the same order as when
    // reading whole documents.
    Document document;
    DocumentReader reader(document);
    parse(frames.front(), reader, "", "frame 0");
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
    const std::size_t entries = document.entries.size();
    if (entries != static_cast<std::uint64_t>(count)) {
        fail("\"count\" is " + decimal(count) + " but \"detail\" has " + decimal(entries) +
             " entries");
    }
    const std::size_t bufferFrames = frames.size() - 1;
    if (bufferFrames != static_cast<std::uint64_t>(count)) {
        fail("wrong frame count: \"count\" is " + decimal(count) + " but the message has " +
             decimal(bufferFrames) + " buffer frames");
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
    } catch (const Json::exception& error) {
        // Every access above is type-checked first; this is a safety net, not a path.
        result.error = "frame 0 cannot be read: " + printable(error.what());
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
