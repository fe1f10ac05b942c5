#include <Ostrel/Transport/WireFormat.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

namespace Ostrel::Transport {

namespace {

using Json = nlohmann::json;

/// The first fault found in a message; caught by checkMessage and turned into its error text.
struct CheckFailure {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw CheckFailure{std::move(message)}; }

template <typename Number>
std::string decimal(Number value) {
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

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

std::string kindOf(const Json& value) {
    if (value.is_number_float()) {
        return "a floating-point number";
    }
    if (value.is_number_integer()) {
        return "an integer";
    }
    if (value.is_string()) {
        return "text";
    }
    if (value.is_boolean()) {
        return "a boolean";
    }
    if (value.is_null()) {
        return "null";
    }
    if (value.is_array()) {
        return "an array";
    }
    return "an object";
}

/// nlohmann's parse errors start with "[json.exception.parse_error.101] "; the rest is the useful
/// part (position and cause).
std::string parseErrorText(const Json::parse_error& error) {
    std::string_view text = error.what();
    const auto end = text.find("] ");
    if (!text.empty() && text.front() == '[' && end != std::string_view::npos) {
        text.remove_prefix(end + 2);
    }
    return printable(text);
}

Json parseJson(std::string_view text, const std::string& what) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        fail(what + " is not JSON text: " + parseErrorText(error));
    }
}

const Json& member(const Json& object, std::string_view key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) {
        fail(where + "key " + quoted(key) + " is missing");
    }
    return *found;
}

std::int64_t readInteger(const Json& object, std::string_view key, std::int64_t min,
                         std::int64_t max, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_number_integer()) {
        fail(where + quoted(key) + " is " + kindOf(value) + ", expected an integer");
    }
    const std::string range = ", outside " + decimal(min) + ".." + decimal(max);
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(max)) {
            fail(where + quoted(key) + " is " + decimal(number) + range);
        }
        return static_cast<std::int64_t>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < min || number > max) {
        fail(where + quoted(key) + " is " + decimal(number) + range);
    }
    return number;
}

const std::string& readText(const Json& object, std::string_view key, const std::string& where) {
    const Json& value = member(object, key, where);
    if (!value.is_string()) {
        fail(where + quoted(key) + " is " + kindOf(value) + ", expected text");
    }
    return value.get_ref<const std::string&>();
}

std::uint32_t crc32Of(std::string_view bytes) {
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data, bytes.size()));
}

PartInfo checkPart(const Json& detail, std::size_t index, std::string_view bytes) {
    const std::string where = "part " + decimal(index) + ": ";
    if (!detail.is_object()) {
        fail(where + "the \"detail\" entry is " + kindOf(detail) + ", expected an object");
    }
    constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t uint32Max = std::numeric_limits<std::uint32_t>::max();

    PartInfo part;
    part.id = readText(detail, "id", where);
    const std::string& timestamp = readText(detail, "timestamp", where);
    part.sequence = static_cast<std::uint32_t>(readInteger(detail, "seq", 0, uint32Max, where));
    part.width = static_cast<std::int32_t>(readInteger(detail, "width", int32Min, int32Max, where));
    part.height =
        static_cast<std::int32_t>(readInteger(detail, "height", int32Min, int32Max, where));
    part.format = readText(detail, "format", where);
    part.size = bytes.size();

    const std::string suffix = "_" + timestamp;
    part.source = part.id;
    if (part.id.size() >= suffix.size() &&
        part.id.compare(part.id.size() - suffix.size(), suffix.size(), suffix) == 0) {
        part.source.resize(part.id.size() - suffix.size());
    }

    const auto metadata = detail.find("metadata");
    if (metadata != detail.end()) {
        if (!metadata->is_string()) {
            fail(where + "\"metadata\" is " + kindOf(*metadata) + ", expected text");
        }
        const Json values = parseJson(metadata->get_ref<const std::string&>(), where + "\"metadata\"");
        if (!values.is_object()) {
            fail(where + "\"metadata\" holds " + kindOf(values) + ", expected a JSON object");
        }
        if (values.contains("crc32")) {
            part.crc32 = static_cast<std::uint32_t>(readInteger(values, "crc32", 0, uint32Max,
                                                                where + "metadata "));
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
    const Json document = parseJson(frames.front(), "frame 0");
    if (!document.is_object()) {
        fail("frame 0 is " + kindOf(document) + ", expected a JSON object");
    }
    const std::string& version = readText(document, "version", "");
    if (version != "1") {
        fail("\"version\" is \"" + printable(version) + "\", expected \"1\"");
    }
    const std::int64_t count =
        readInteger(document, "count", 0, std::numeric_limits<std::int32_t>::max(), "");
    const Json& details = member(document, "detail", "");
    if (!details.is_array()) {
        fail("\"detail\" is " + kindOf(details) + ", expected an array");
    }
    if (details.size() != static_cast<std::uint64_t>(count)) {
        fail("\"count\" is " + decimal(count) + " but \"detail\" has " + decimal(details.size()) +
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
        parts.push_back(checkPart(details[i], i, frames[i + 1]));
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
