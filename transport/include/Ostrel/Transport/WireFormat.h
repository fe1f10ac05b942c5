#ifndef OSTREL_TRANSPORT_WIREFORMAT_H
#define OSTREL_TRANSPORT_WIREFORMAT_H

/// \file
/// The wire format of an image on ZeroMQ, and the checks a receiver runs on each message.
///
/// One image travels as one multipart ZeroMQ message:
///
/// | frame | content                                                                     |
/// |-------|-----------------------------------------------------------------------------|
/// | 0     | the image's metadata document as JSON text (Image::zmqPayload().metadataJson) |
/// | 1..n  | the bytes of part 0..n-1, in part order, nothing before or after them        |
///
/// The document's "count" is n. Entry i of its "detail" array describes frame i+1: "width",
/// "height", "format" (a pixel format name; a part of a format Ostrel::SDK::pixelFormatInfo
/// knows has exactly its imageBytes(width, height) bytes), "seq" (the camera's frame number), "id"
/// (camera id, "_", part label, "_", the detail's "timestamp") and "metadata", a text holding a
/// JSON object of free per-part values; its optional "crc32" is the CRC-32 (zlib, ISO-HDLC) of the
/// part's bytes as an unsigned number.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Ostrel::Transport {

/// The deepest nesting of arrays and objects the check reads in a JSON text (frame 0 or a
/// detail's metadata text): 4096, what the SDK writes for Objects nested as deep as it renders
/// them (Object::s_maxNestingDepth, 2048 Objects, each below the next in an array of Objects).
constexpr std::size_t maxNestingDepth = 4096;

/// Whole bytes per pixel of a format Ostrel::SDK::pixelFormatInfo knows ("Mono8" 1, "Mono16" 2,
/// "RGB8" 3, "Coord3D_ABC32f" 12); 0 for a packed format ("Mono12p", whose pixels do not fill
/// whole bytes) and for a format the SDK does not know. The check uses the SDK's imageBytes.
std::uint32_t bytesPerPixel(std::string_view pixelFormat) noexcept;

/// What a valid message says about one of its parts.
struct PartInfo {
    std::string id;                     ///< the detail's "id"
    std::string source;                 ///< "id" without its trailing "_" + "timestamp"
    std::uint32_t sequence = 0;         ///< "seq"
    std::int32_t width = 0;             ///< "width"
    std::int32_t height = 0;            ///< "height"
    std::string format;                 ///< "format"
    std::uint64_t size = 0;             ///< byte count of the part's frame
    std::optional<std::uint32_t> crc32; ///< "crc32" of the part's metadata, when present
};

/// The outcome of checkMessage: either valid (error empty, one PartInfo per part) or not (error
/// names the first fault found, parts is empty).
struct MessageCheck {
    /// The first fault found, naming the frame, part or member and what was wrong; empty for a
    /// valid message.
    std::string error;
    /// One PartInfo per part, in part order, for a valid message; empty otherwise.
    std::vector<PartInfo> parts;

    /// Whether the message is valid (error is empty).
    bool ok() const noexcept { return error.empty(); }
};

/// Checks one received multipart message against the wire format.
///
/// Frame 0 must be JSON text under the rules below, holding an object with "version" "1", an
/// integer "count" equal to the number of entries of its "detail" array and to the number of
/// frames after frame 0. Every detail must be an object with the text "id", "timestamp" and
/// "format", the unsigned 32-bit "seq" and the 32-bit "width" and "height"; "metadata", when
/// present, must be text holding a JSON object (under the same rules). The byte count of each
/// frame must equal Ostrel::SDK::pixelFormatInfo(format)->imageBytes(width, height) for the
/// formats the SDK knows (other formats are not size-checked), and its CRC-32 must equal the
/// part's "crc32" when that is present.
///
/// JSON text as the check reads it (README, "The image wire format", and
/// examples/python/receive.py apply the same rules): RFC 8259's grammar, with strings that may
/// hold any byte but '"', '\\' and the control bytes below 0x20; bytes from 0x80 up are taken
/// as they are, UTF-8 or not (the SDK writes texts as byte strings), and escapes become UTF-8.
/// Refused: a \\u escape of a UTF-16 surrogate that is not one of a pair, NaN and Infinity, a
/// number beyond the range of a double (integers beyond 64 bits are floating-point numbers), a
/// byte order mark, anything after the value, and more than maxNestingDepth arrays and objects
/// open at once. A key given twice counts with its last value.
///
/// Never throws and never reads outside the given frames, whatever bytes they hold; error texts
/// contain printable ASCII only (other bytes of the input are shown as '?'). Reads only the
/// frames, which it does not keep: any number of threads may check messages at once.
/// \throws std::bad_alloc only.
MessageCheck checkMessage(const std::vector<std::string_view>& frames);

/// Tracks the "seq" of each source (camera and part label) across messages and counts the frame
/// numbers that never arrived.
///
/// The first sequence of a source starts its count. A sequence one above the previous one (modulo
/// 2^32) is the expected next frame; one further ahead means the frames in between were lost; one
/// equal to or behind the previous one (by less than 2^31) is taken as a restart of the camera's
/// counter and starts the count again without a gap.
///
/// \par Thread safety
/// None; one tracker per receiving thread.
class SequenceTracker {
public:
    /// Records \p sequence for \p source and returns how many frame numbers were skipped since
    /// the previous one of that source (0 for the first one, the next one and a restart).
    /// \throws std::bad_alloc only (when a new source cannot be recorded; nothing is changed).
    std::uint64_t observe(const std::string& source, std::uint32_t sequence);

    /// The sum of all skipped frame numbers so far.
    std::uint64_t missing() const noexcept { return m_missing; }

private:
    std::unordered_map<std::string, std::uint32_t> m_last;
    std::uint64_t m_missing = 0;
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_WIREFORMAT_H
