// The message check: frame 0 read into the document model, then each part's detail checked for
// its members, kinds and ranges, its frame's size against its format and its bytes against its
// "crc32". The first fault found ends the check and becomes its error text.

#include "MessageCheck.h"

#include "Crc32.h"
#include "MessageDocument.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/Transport/WireFormat.h>
#include <limits>
#include <utility>

namespace Ostrel::Transport {

namespace {

using internal::Document;
using internal::Entry;
using internal::fail;
using internal::Kind;
using internal::kindOf;
using internal::Value;
using Text::decimal;

/// \p text with each byte outside printable ASCII (0x20..0x7e) replaced by '?': bytes from the
/// wire may be anything, and error texts hold printable ASCII only.
std::string printableAscii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e) {
            c = '?';
        }
    }
    return result;
}

/// A member's key as errors name it: in double quotes, as JSON writes it ("crc32").
std::string quotedKey(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

const Value& member(const Value& value, std::string_view key, const std::string& where) {
    if (value.kind == Kind::Absent) {
        fail(where + "key " + quotedKey(key) + " is missing");
    }
    return value;
}

std::int64_t readInteger(const Value& found, std::string_view key, std::int64_t min,
                         std::int64_t max, const std::string& where) {
    const Value& value = member(found, key, where);
    if (value.kind != Kind::Integer && value.kind != Kind::Unsigned) {
        fail(where + quotedKey(key) + " is " + kindOf(value.kind) + ", expected an integer");
    }
    const auto outside = [&](const std::string& number) {
        fail(where + quotedKey(key) + " is " + number + ", outside " + decimal(min) + ".." +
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
        fail(where + quotedKey(key) + " is " + kindOf(value.kind) + ", expected text");
    }
    return value.text;
}

constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t uint32Max = std::numeric_limits<std::uint32_t>::max();

/// The id without its trailing "_" + timestamp.
std::string sourceOf(const std::string& id, const std::string& timestamp) {
    const std::size_t suffix = 1 + timestamp.size();
    if (id.size() >= suffix && id[id.size() - suffix] == '_' &&
        id.compare(id.size() - timestamp.size(), timestamp.size(), timestamp) == 0) {
        return id.substr(0, id.size() - suffix);
    }
    return id;
}

/// The "crc32" member of a detail's "metadata" text, when it has one.
std::optional<std::uint32_t> readChecksum(const Entry& detail, const std::string& where) {
    const Value& metadata = detail.metadata;
    if (metadata.kind == Kind::Absent) {
        return std::nullopt;
    }
    if (metadata.kind != Kind::Text) {
        fail(where + "\"metadata\" is " + kindOf(metadata.kind) + ", expected text");
    }
    internal::MetadataValues values;
    if (detail.metadataRead) {
        values.crc32 = detail.metadataCrc32; // an object, read in frame 0
    } else {
        values = internal::readMetadataText(metadata.text, where + "\"metadata\"");
        if (values.root != Kind::Object) {
            fail(where + "\"metadata\" holds " + kindOf(values.root) + ", expected a JSON object");
        }
    }
    if (values.crc32.kind == Kind::Absent) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(
        readInteger(values.crc32, "crc32", 0, uint32Max, where + "metadata "));
}

/// What a detail says of its part, every member present with its kind and within its range.
PartInfo readFields(Entry& detail, const std::string& where) {
    if (detail.kind != Kind::Object) {
        fail(where + "the \"detail\" entry is " + kindOf(detail.kind) + ", expected an object");
    }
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
    part.source = sourceOf(part.id, timestamp);
    part.crc32 = readChecksum(detail, where);
    return part;
}

/// The frame's size against the part's width, height and format, for the formats the SDK knows.
void checkSize(const PartInfo& part, std::uint64_t size, const std::string& where) {
    const auto format = SDK::pixelFormatInfo(part.format);
    if (!format) {
        return;
    }
    const std::string shape = " (" + printableAscii(part.format) + " " + decimal(part.width) + "x" +
                              decimal(part.height) + ")";
    if (part.width < 0 || part.height < 0) {
        fail(where + "negative size" + shape);
    }
    const auto expected = format->imageBytes(static_cast<std::uint64_t>(part.width),
                                             static_cast<std::uint64_t>(part.height));
    if (expected != size) {
        fail(where + "the buffer has " + decimal(size) + " bytes, expected " +
             (expected ? decimal(*expected)
                       : "more than " + decimal(std::numeric_limits<std::uint64_t>::max())) +
             shape);
    }
}

/// The frame's CRC-32 against the part's "crc32", when it has one.
void checkChecksum(const PartInfo& part, std::string_view bytes, const std::string& where) {
    if (!part.crc32) {
        return;
    }
    const std::uint32_t actual = internal::crc32(bytes);
    if (actual != *part.crc32) {
        fail(where + "CRC-32 mismatch: metadata \"crc32\" is " + decimal(*part.crc32) +
             ", the buffer's is " + decimal(actual));
    }
}

/// Checks part \p index: its detail's fields, then its frame's size, then the frame's CRC-32.
PartInfo checkPart(Entry& detail, std::size_t index, std::string_view bytes) {
    const std::string where = "part " + decimal(index) + ": ";
    PartInfo part = readFields(detail, where);
    part.size = bytes.size();
    checkSize(part, part.size, where);
    checkChecksum(part, bytes, where);
    return part;
}

std::vector<PartInfo> checkFrames(const std::vector<std::string_view>& frames, bool inPlace) {
    if (frames.empty()) {
        fail("empty message (no frames)");
    }
    // One pass over frame 0 keeps only what the checks below read; each detail's "metadata" text
    // is read in turn by checkPart, so the faults are found in the same order as when reading
    // whole documents.
    const std::size_t bufferFrames = frames.size() - 1;
    Document document;
    internal::readDocument(frames.front(), bufferFrames, inPlace, document);
    if (document.kind != Kind::Object) {
        fail("frame 0 is " + kindOf(document.kind) + ", expected a JSON object");
    }
    const std::string& version = readText(document.version, "version", "");
    if (version != "1") {
        fail("\"version\" is \"" + printableAscii(version) + "\", expected \"1\"");
    }
    const std::int64_t count =
        readInteger(document.count, "count", 0, std::numeric_limits<std::int32_t>::max(), "");
    if (document.detail == Kind::Absent) {
        fail("key \"detail\" is missing");
    }
    if (document.detail != Kind::Array) {
        fail("\"detail\" is " + kindOf(document.detail) + ", expected an array");
    }
    if (bufferFrames != static_cast<std::uint64_t>(count)) {
        fail("wrong frame count: \"count\" is " + decimal(count) + " but the message has " +
             decimal(bufferFrames) + " buffer frames");
    }
    if (document.entryCount != bufferFrames) {
        fail("\"count\" is " + decimal(count) + " but \"detail\" has " +
             decimal(document.entryCount) + " entries");
    }
    std::vector<PartInfo> parts;
    parts.reserve(bufferFrames);
    for (std::size_t i = 0; i < bufferFrames; ++i) {
        parts.push_back(checkPart(document.entries[i], i, frames[i + 1]));
    }
    return parts;
}

MessageCheck checkMessage(const std::vector<std::string_view>& frames, bool inPlace) {
    MessageCheck result;
    try {
        result.parts = checkFrames(frames, inPlace);
    } catch (const internal::CheckFailure& failure) {
        result.error = failure.message;
    }
    return result;
}

} // namespace

std::uint32_t bytesPerPixel(std::string_view pixelFormat) noexcept {
    const auto format = SDK::pixelFormatInfo(pixelFormat);
    return format && format->bitsPerPixel % 8 == 0 ? format->bitsPerPixel / 8U : 0U;
}

MessageCheck checkMessage(const std::vector<std::string_view>& frames) {
    return checkMessage(frames, true);
}

MessageCheck internal::checkMessageUnescapingMetadata(const std::vector<std::string_view>& frames) {
    return checkMessage(frames, false);
}

} // namespace Ostrel::Transport
