/*
 * Converts the messages of a shared-memory transport between structs and little-endian byte
 * packets. Each packet starts with a 32-bit type, which the parse functions check before reading
 * the fields behind it in the order the matching encode function wrote them. Parsing reports
 * failure through the error in Parsed and accepts a packet only when its length fits its content
 * exactly. Nothing is kept between calls, but each encode and parse pair, along with the byte
 * counts below, describes the same layout and has to change together.
 */
#include "ShmProtocol.h"

#include <stdexcept>

namespace Ostrel::Transport::Shm {

namespace {

// Encoded size of one Range: segment, offset and size. parseImage relies on it matching what
// reading a Range consumes, because it checks the length once and then ignores the results of
// those reads.
constexpr std::size_t rangeBytes = 24;
// Type, part count, token, dropped, skipped, metadata kind and inline length, in that order: 40
// bytes.
constexpr std::size_t imageHeaderBytes = 4 + 4 + 8 + 8 + 8 + 4 + 4;
// Type, reason length, dropped and skipped: 24 bytes ahead of the reason text.
constexpr std::size_t endHeaderBytes = 4 + 4 + 8 + 8;

/// Reads fixed-width little-endian fields from a packet; every read checks what is left.
class Reader {
public:
    explicit Reader(std::string_view packet) noexcept : m_packet(packet) {}

    // On failure neither the value nor the position changes. The width comes from T, so the type
    // of the variable passed in decides how many bytes are consumed.
    template <typename T> bool read(T& value) noexcept {
        // m_at never passes the end, so this subtraction cannot wrap, whereas adding a large size
        // to m_at could.
        if (m_packet.size() - m_at < sizeof(T)) {
            return false;
        }
        T result = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // The byte goes through unsigned char so that 0x80 and above are not sign-extended,
            // and is widened to T before the shift so that high bytes of a 64-bit field are not
            // lost. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
            result |= static_cast<T>(static_cast<unsigned char>(m_packet[m_at + i])) << (8 * i);
        }
        m_at += sizeof(T);
        value = result;
        return true;
    }
    // The result is a view into the packet, valid only as long as the packet's own bytes are.
    bool read(std::string_view& bytes, std::size_t size) noexcept {
        if (m_packet.size() - m_at < size) {
            return false;
        }
        bytes = m_packet.substr(m_at, size);
        m_at += size;
        return true;
    }
    bool read(Range& range) noexcept {
        return read(range.segment) && read(range.offset) && read(range.size);
    }
    std::size_t left() const noexcept { return m_packet.size() - m_at; }

private:
    std::string_view m_packet;
    std::size_t m_at = 0;
};

/// Writes fixed-width little-endian fields into its own packet, or into one it is given (whose
/// bytes it replaces, its capacity kept).
class Writer {
public:
    explicit Writer(MessageType type) : Writer(type, m_own) {}
    Writer(MessageType type, std::string& packet) : m_packet(packet) {
        m_packet.clear();
        put(static_cast<std::uint32_t>(type));
    }
    // A copied m_packet would still refer to the source's m_own, so copying is ruled out.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Emits sizeof(T) bytes, lowest first, so the argument's type is part of the wire format: a
    // 32-bit 513 becomes 01 02 00 00. Callers cast sizes and flags to std::uint32_t for this
    // reason.
    template <typename T> Writer& put(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            m_packet.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
        return *this;
    }
    Writer& put(const Range& range) { return put(range.segment).put(range.offset).put(range.size); }
    // Appends the bytes without a length; the caller has to put the length in an earlier field.
    Writer& put(std::string_view bytes) {
        m_packet.append(bytes);
        return *this;
    }
    std::string take() { return std::move(m_packet); }

private:
    std::string m_own;
    std::string& m_packet;
};

std::string nameOf(MessageType type) {
    switch (type) {
    case MessageType::Hello:
        return "hello";
    case MessageType::Take:
        return "take";
    case MessageType::Release:
        return "release";
    case MessageType::Segment:
        return "segment";
    case MessageType::Drop:
        return "drop";
    case MessageType::Image:
        return "image";
    case MessageType::End:
        return "end";
    }
    return "message";
}

/// "a hello message", "an image message", ...
std::string aMessage(MessageType type) {
    const std::string name = nameOf(type);
    return (name[0] == 'i' || name[0] == 'e' ? "an " : "a ") + name + " message";
}

/// Starts parsing \p packet as \p type: the reader past the type, or the error.
template <typename T>
std::optional<Reader> begin(std::string_view packet, MessageType type, Parsed<T>& parsed) {
    if (typeOf(packet) != type) {
        parsed.error = "not " + aMessage(type);
        return std::nullopt;
    }
    Reader reader(packet);
    std::uint32_t ignored = 0;
    // Cannot fail, since typeOf has already read these four bytes.
    reader.read(ignored);
    return reader;
}

template <typename T> Parsed<T> wrongLength(MessageType type) {
    Parsed<T> parsed;
    parsed.error = aMessage(type) + " of the wrong length";
    return parsed;
}

/// Parses a message of fixed length whose fields \p readFields reads.
template <typename T, typename Fields>
Parsed<T> parseFixed(std::string_view packet, MessageType type, Fields readFields) {
    Parsed<T> parsed;
    std::optional<Reader> reader = begin(packet, type, parsed);
    if (!reader) {
        return parsed;
    }
    T message;
    // Leftover bytes are refused just like missing ones, so adding a field to a message makes
    // parsers without that field reject it.
    if (!readFields(*reader, message) || reader->left() != 0) {
        return wrongLength<T>(type);
    }
    parsed.message = message;
    return parsed;
}

std::string printable(std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text) {
        c = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

} // namespace

std::optional<MessageType> typeOf(std::string_view packet) noexcept {
    std::uint32_t type = 0;
    if (!Reader(packet).read(type)) {
        return std::nullopt;
    }
    // The switch lets only the listed values through; a new message type has to be added here, or
    // its packets are treated as having no type.
    switch (static_cast<MessageType>(type)) {
    case MessageType::Hello:
    case MessageType::Take:
    case MessageType::Release:
    case MessageType::Segment:
    case MessageType::Drop:
    case MessageType::Image:
    case MessageType::End:
        return static_cast<MessageType>(type);
    }
    return std::nullopt;
}

Parsed<Hello> parseHello(std::string_view packet) {
    // Read into a local because the wire holds a number while Hello holds a bool; it is converted
    // once the range check has passed.
    std::uint32_t policy = 0;
    Parsed<Hello> parsed = parseFixed<Hello>(packet, MessageType::Hello, [&](Reader& r, Hello& m) {
        return r.read(m.version) && r.read(policy) && r.read(m.queueLength);
    });
    if (!parsed.message) {
        return parsed;
    }
    if (policy > 1) {
        return {std::nullopt, "a hello with the unknown policy " + std::to_string(policy)};
    }
    if (parsed.message->queueLength == 0) {
        return {std::nullopt, "a hello with a queue length of 0"};
    }
    parsed.message->latest = policy == 1;
    return parsed;
}

Parsed<Release> parseRelease(std::string_view packet) {
    return parseFixed<Release>(packet, MessageType::Release,
                               [](Reader& r, Release& m) { return r.read(m.token); });
}

Parsed<Segment> parseSegment(std::string_view packet) {
    Parsed<Segment> parsed =
        parseFixed<Segment>(packet, MessageType::Segment,
                            [](Reader& r, Segment& m) { return r.read(m.id) && r.read(m.size); });
    if (parsed.message && parsed.message->id == 0) {
        return {std::nullopt, "a segment with the id 0"};
    }
    return parsed;
}

Parsed<Drop> parseDrop(std::string_view packet) {
    return parseFixed<Drop>(packet, MessageType::Drop,
                            [](Reader& r, Drop& m) { return r.read(m.id); });
}

Parsed<Image> parseImage(std::string_view packet) {
    Parsed<Image> parsed;
    std::optional<Reader> reader = begin(packet, MessageType::Image, parsed);
    if (!reader) {
        return parsed;
    }
    Image image;
    std::uint32_t partCount = 0;
    std::uint32_t kind = 0;
    std::uint32_t inlineLength = 0;
    if (!reader->read(partCount) || !reader->read(image.token) || !reader->read(image.dropped) ||
        !reader->read(image.skipped) || !reader->read(kind) || !reader->read(inlineLength)) {
        return wrongLength<Image>(MessageType::Image);
    }
    // Kind 0 is inline text and kind 1 a Range. With a Range the inline length has to be 0, as
    // encode writes it.
    if (kind > 1 || (kind == 1 && inlineLength != 0)) {
        return {std::nullopt, "an image with an unknown kind of metadata"};
    }
    // With 10 bytes of inline text and 2 parts, 10 + 2 * 24 = 58 bytes must remain after the
    // header.
    const std::size_t metadataBytes = kind == 1 ? rangeBytes : inlineLength;
    // Both terms are far below SIZE_MAX: the part count is 32 bits, the length too.
    if (reader->left() != metadataBytes + std::size_t{partCount} * rangeBytes) {
        return wrongLength<Image>(MessageType::Image);
    }
    if (kind == 1) {
        reader->read(image.metadataRange);
    } else {
        std::string_view text;
        reader->read(text, inlineLength);
        // Set even when the text is empty, which keeps empty inline text distinct from metadata
        // held in a Range.
        image.metadataText = text;
    }
    image.parts.resize(partCount);
    for (Range& part : image.parts) {
        reader->read(part);
    }
    parsed.message = std::move(image);
    return parsed;
}

Parsed<End> parseEnd(std::string_view packet) {
    Parsed<End> parsed;
    std::optional<Reader> reader = begin(packet, MessageType::End, parsed);
    if (!reader) {
        return parsed;
    }
    End end;
    std::uint32_t length = 0;
    std::string_view reason;
    // The order matters: left() equals the reason's length only after the three header fields have
    // been consumed.
    if (!reader->read(length) || !reader->read(end.dropped) || !reader->read(end.skipped) ||
        reader->left() != length || !reader->read(reason, length)) {
        return wrongLength<End>(MessageType::End);
    }
    end.reason = printable(reason);
    parsed.message = std::move(end);
    return parsed;
}

bool isTake(std::string_view packet) noexcept {
    // A take message has no fields, so the packet is exactly its 4-byte type.
    return packet.size() == 4 && typeOf(packet) == MessageType::Take;
}

std::string encode(const Hello& message) {
    return Writer(MessageType::Hello)
        .put(message.version)
        .put(std::uint32_t{message.latest ? 1u : 0u})
        .put(message.queueLength)
        .take();
}

std::string encodeTake() {
    return Writer(MessageType::Take).take();
}

std::string encode(const Release& message) {
    return Writer(MessageType::Release).put(message.token).take();
}

std::string encode(const Segment& message) {
    return Writer(MessageType::Segment).put(message.id).put(message.size).take();
}

std::string encode(const Drop& message) {
    return Writer(MessageType::Drop).put(message.id).take();
}

// No inlineBytes means the metadata is a Range, which differs from inline text of 0 bytes. Two
// parts with 10 inline bytes take 40 + 10 + 48 = 98 bytes; with a Range they take 40 + 24 + 48 =
// 112.
std::size_t imagePacketBytes(std::size_t parts, std::optional<std::size_t> inlineBytes) noexcept {
    return imageHeaderBytes + inlineBytes.value_or(rangeBytes) + parts * rangeBytes;
}

std::string encode(const Image& message) {
    std::string packet;
    encode(message, packet);
    return packet;
}

void encode(const Image& message, std::string& packet) {
    std::optional<std::size_t> inlineBytes;
    if (message.metadataText) {
        inlineBytes = message.metadataText->size();
    }
    // Checked before the packet is touched, so the caller's buffer keeps its contents when this
    // throws.
    if (imagePacketBytes(message.parts.size(), inlineBytes) > maxMessageBytes) {
        throw std::length_error("an image announcement above " + std::to_string(maxMessageBytes) +
                                " bytes");
    }
    // Reserving the full size up front spares the appends below from reallocating, and a reused
    // packet that is already large enough needs no allocation here.
    packet.reserve(imagePacketBytes(message.parts.size(), inlineBytes));
    Writer writer(MessageType::Image, packet);
    writer.put(static_cast<std::uint32_t>(message.parts.size()))
        .put(message.token)
        .put(message.dropped)
        .put(message.skipped)
        .put(std::uint32_t{message.metadataText ? 0u : 1u})
        .put(static_cast<std::uint32_t>(inlineBytes.value_or(0)));
    if (message.metadataText) {
        writer.put(*message.metadataText);
    } else {
        writer.put(message.metadataRange);
    }
    for (const Range& part : message.parts) {
        writer.put(part);
    }
}

std::string encode(const End& message) {
    // An overlong reason is cut to fit maxMessageBytes rather than refused, unlike an oversized
    // image. The length field is taken from the shortened view, so it agrees with the bytes that
    // follow.
    const std::string_view reason =
        std::string_view(message.reason).substr(0, maxMessageBytes - endHeaderBytes);
    return Writer(MessageType::End)
        .put(static_cast<std::uint32_t>(reason.size()))
        .put(message.dropped)
        .put(message.skipped)
        .put(reason)
        .take();
}

} // namespace Ostrel::Transport::Shm
