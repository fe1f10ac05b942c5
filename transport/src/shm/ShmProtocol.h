#ifndef OSTREL_TRANSPORT_SRC_SHM_SHMPROTOCOL_H
#define OSTREL_TRANSPORT_SRC_SHM_SHMPROTOCOL_H

// Private to the transport: the messages of the shared-memory carrier (shm://PATH), and the one
// parser of each, used by the sender, the receiver and the fuzzer.
//
// The sender listens on an AF_UNIX SOCK_SEQPACKET socket at PATH; each consumer connects, and
// every message below is one packet of at most maxMessageBytes. Fields are little-endian and of
// fixed width; every message starts with its type (u32) and has exactly the length its fields
// give (nothing before, after or in between).
//
// Consumer to sender:
//   Hello    (1)  u32 version (protocolVersion), u32 policy (0 lossless, 1 latest),
//                 u32 queue length (at least 1). First and once; the sender ends a consumer
//                 whose version is another one.
//   Take     (2)  nothing: a latest consumer asks for the newest image (one at a time).
//   Release  (3)  u64 token: the consumer is done with that image (once per image announced).
// Sender to consumer:
//   Segment  (16) u64 id, u64 size; exactly one memfd goes with it (SCM_RIGHTS), sealed against
//                 shrinking and growing (and new writable mappings where the kernel can). Sent
//                 once per segment and consumer, before the first image that names it.
//   Drop     (17) u64 id: no image announced from now on names that segment; unmap it once
//                 the images that do are released.
//   Image    (18) u32 part count, u64 token, u64 dropped, u64 skipped, u32 metadata kind
//                 (0 inline, 1 range), u32 inline length, then for kind 1 the metadata's range,
//                 for kind 0 its inline bytes, then one range per part. A range is u64 segment
//                 id, u64 offset, u64 size (size 0 may name segment 0: an empty part). dropped and
//                 skipped are the sender's counts for this consumer so far. The metadata is the
//                 wire format's frame 0 (WireFormat.h); the parts its frames 1..n.
//   End      (19) u32 reason length, u64 dropped, u64 skipped, the reason's bytes: the stream
//                 ended (the sender closes next).
// A consumer that sends anything else, a release of a token it does not hold, or a second hello
// is ended ("broke the protocol: ..."); a sender that does is refused by the consumer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Transport::Shm {

constexpr std::uint32_t protocolVersion = 1;
/// The largest packet either side sends or accepts; metadata that does not fit goes in a range.
constexpr std::size_t maxMessageBytes = 64 * 1024;

enum class MessageType : std::uint32_t {
    Hello = 1,
    Take = 2,
    Release = 3,
    Segment = 16,
    Drop = 17,
    Image = 18,
    End = 19,
};

/// The type of \p packet when it has one of the types above; nothing otherwise.
std::optional<MessageType> typeOf(std::string_view packet) noexcept;

struct Hello {
    std::uint32_t version = protocolVersion;
    bool latest = false;
    std::uint32_t queueLength = 1;
};
struct Release {
    std::uint64_t token = 0;
};
struct Segment {
    std::uint64_t id = 0;
    std::uint64_t size = 0;
};
struct Drop {
    std::uint64_t id = 0;
};
struct Range {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
struct Image {
    std::uint64_t token = 0;
    std::uint64_t dropped = 0;
    std::uint64_t skipped = 0;
    /// The metadata text inline (a view into the parsed packet), or its range.
    std::optional<std::string_view> metadataText;
    Range metadataRange;
    std::vector<Range> parts;
};
struct End {
    std::uint64_t dropped = 0;
    std::uint64_t skipped = 0;
    std::string reason; ///< printable ASCII (other bytes of the packet become '?')
};

/// The outcome of parsing one packet as a message of type T: the message, or why it is not one.
template <typename T> struct Parsed {
    std::optional<T> message;
    std::string error; ///< empty when message is set; names the fault otherwise
};

/// One parser per message: a packet of exactly that type and length, with valid fields. Never
/// throw (but std::bad_alloc) and never read outside \p packet.
///@{
Parsed<Hello> parseHello(std::string_view packet);
Parsed<Release> parseRelease(std::string_view packet);
Parsed<Segment> parseSegment(std::string_view packet);
Parsed<Drop> parseDrop(std::string_view packet);
Parsed<Image> parseImage(std::string_view packet);
Parsed<End> parseEnd(std::string_view packet);
///@}
/// Whether \p packet is a Take message.
bool isTake(std::string_view packet) noexcept;

/// The packets, as the parsers above read them. \throws std::bad_alloc only.
///@{
std::string encode(const Hello& message);
std::string encodeTake();
std::string encode(const Release& message);
std::string encode(const Segment& message);
std::string encode(const Drop& message);
/// \throws std::length_error when the packet would exceed maxMessageBytes.
std::string encode(const Image& message);
/// As above, into \p packet (its bytes replaced, its capacity reused: nothing allocated once it
/// held a packet as long). \throws std::length_error as above; std::bad_alloc.
void encode(const Image& message, std::string& packet);
std::string encode(const End& message); ///< the reason is cut to fit maxMessageBytes
///@}

/// Whether [offset, offset + size) lies within \p segmentSize bytes, without overflow.
constexpr bool rangeFits(std::uint64_t offset, std::uint64_t size,
                         std::uint64_t segmentSize) noexcept {
    return offset <= segmentSize && size <= segmentSize - offset;
}

/// Bytes of an Image packet with \p parts parts and \p inlineBytes of inline metadata (or its
/// range when nothing): what encode makes of it.
std::size_t imagePacketBytes(std::size_t parts, std::optional<std::size_t> inlineBytes) noexcept;

} // namespace Ostrel::Transport::Shm

#endif // OSTREL_TRANSPORT_SRC_SHM_SHMPROTOCOL_H
