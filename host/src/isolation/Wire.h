#ifndef OSTREL_HOST_ISOLATION_WIRE_H
#define OSTREL_HOST_ISOLATION_WIRE_H

// The messages between a host and its plug-in helper program (ostrel-plugin-host), over one
// UNIX stream socket. Every message is a frame: a 4-byte payload length, a 4-byte type, then the
// payload, all integers little-endian as the machine's (both ends are one build on one machine).
// A reader checks every length against what remains; anything that does not fit is a WireError,
// which the host treats as a dead helper.

#include "../shm/SegmentPool.h"

#include <Ostrel/SDK/Object.h>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Ostrel::Host::Isolation {

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Message : std::uint32_t {
    // host -> helper: requests (one answered at a time) and Release (never answered)
    ListCameras = 1,
    Create,
    Destroy,
    Status,
    Connect,
    Disconnect,
    Acquire,
    GetConfig,
    SetConfig,
    Release,
    // helper -> host
    Loaded = 100, // plug-in name, version
    LoadFailed,   // message
    Ok,           // the answer to a request
    Failed,       // the request's exception message
    Log,          // level, text, source file, source line (any time)
    Segment,      // id, size; the memfd travels with the frame's first byte (any time)
    DropSegment,  // id (u32) of a segment the helper unmapped: the host unmaps it too (any time)
};
constexpr std::uint32_t s_firstMessage = 1;
constexpr std::uint32_t s_lastMessage = static_cast<std::uint32_t>(Message::DropSegment);

/// The largest payload accepted: a configuration document can be large, pixels never travel.
constexpr std::uint32_t s_maxPayload = 64u << 20;

/// Whether a payload of \p bytes fits in one frame.
constexpr bool fitsFrame(std::uint64_t bytes) {
    return bytes <= s_maxPayload;
}

/// Why a payload cannot travel: "<what> of <bytes> bytes is over the frame limit of <limit>
/// bytes".
std::string overFrameLimit(const std::string& what, std::uint64_t bytes);

/// \p text, cut so that it fits in a frame beside \p otherBytes of other fields (its own length
/// field included), and then ending in a note that names the limit; \p text itself when it fits.
std::string cutToFit(const std::string& text, std::size_t otherBytes);

/// The seals a Segment's memfd carries when it is sent, checked before the host maps it.
using Shm::s_segmentSeals;

struct FrameHeader {
    std::uint32_t length;
    std::uint32_t type;
};

class Writer {
public:
    void u8(std::uint8_t value) { m_bytes.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) { raw(&value, sizeof value); }
    void u64(std::uint64_t value) { raw(&value, sizeof value); }
    void text(const std::string& value) {
        u32(static_cast<std::uint32_t>(value.size()));
        m_bytes.append(value);
    }
    void object(const std::shared_ptr<SDK::Object>& object);
    void value(const SDK::ObjectValue& value);
    const std::string& bytes() const { return m_bytes; }

private:
    void raw(const void* data, std::size_t size) {
        m_bytes.append(static_cast<const char*>(data), size);
    }
    std::string m_bytes;
};

class Reader {
public:
    explicit Reader(const std::string& bytes) : m_bytes(bytes) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(*take(1)); }
    std::uint32_t u32() {
        std::uint32_t value;
        std::memcpy(&value, take(sizeof value), sizeof value);
        return value;
    }
    std::uint64_t u64() {
        std::uint64_t value;
        std::memcpy(&value, take(sizeof value), sizeof value);
        return value;
    }
    std::string text() {
        const std::uint32_t size = u32();
        return std::string(take(size), size);
    }
    std::shared_ptr<SDK::Object> object(int depth = 0);
    SDK::ObjectValue value(int depth);
    /// Refuses bytes left over after the last field.
    void end() const {
        if (m_offset != m_bytes.size()) {
            throw WireError("a message has " + std::to_string(m_bytes.size() - m_offset) +
                            " bytes after its last field");
        }
    }

private:
    const char* take(std::size_t size) {
        if (size > m_bytes.size() - m_offset) {
            throw WireError("a message is truncated (a field of " + std::to_string(size) +
                            " bytes with " + std::to_string(m_bytes.size() - m_offset) + " left)");
        }
        const char* at = m_bytes.data() + m_offset;
        m_offset += size;
        return at;
    }
    const std::string& m_bytes;
    std::size_t m_offset = 0;
};

/// Sends one frame, all of it (a short write is continued); \p fd, when not -1, travels with
/// the first byte. Never raises SIGPIPE. \returns false when the peer is gone: it closed the
/// socket, or \p peerProcess (a pidfd of the process at the other end, or -1) ended while the
/// frame waited for room.
bool sendFrame(int socket, Message type, const std::string& payload, int fd = -1,
               int peerProcess = -1) noexcept;

/// Reads frames from one socket, keeping the descriptors that arrive with them in order.
class FrameReader {
public:
    /// Reads from \p socket. \p peerProcess, when not -1, is a pidfd of the process at the other
    /// end: once it has ended and what it sent is read, the socket counts as closed, even while
    /// a child of that process still holds the socket open. The caller keeps both descriptors.
    explicit FrameReader(int socket, int peerProcess = -1)
        : m_socket(socket), m_peerProcess(peerProcess) {}
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    /// Waits at most \p timeoutMs (-1: for ever) for the next whole frame, looking at the socket
    /// without sleeping for its first tens of microseconds (see pollSpinning in Wire.cpp).
    /// \returns false on timeout. \throws WireError when the peer closed the socket or ended
    /// (even in the middle of a frame), or the frame's type or length is not one this side
    /// accepts.
    bool read(FrameHeader& header, std::string& payload, int timeoutMs);
    /// The oldest descriptor received and not yet taken, or -1. The caller owns it.
    int takeDescriptor();
    /// True once the peer closed the socket (as opposed to sending what does not parse).
    bool closed() const { return m_closed; }

private:
    enum class Ready { Socket, PeerEnded, TimedOut, Interrupted };
    bool fill(char* data, std::size_t size, int timeoutMs, bool frameStarted);
    Ready waitReadable(int timeoutMs);
    /// One recvmsg into \p data, keeping the descriptors that came with it.
    ssize_t receive(char* data, std::size_t size);
    int m_socket;
    int m_peerProcess;
    bool m_closed = false;
    std::deque<int> m_descriptors;
};

} // namespace Ostrel::Host::Isolation

#endif // OSTREL_HOST_ISOLATION_WIRE_H
