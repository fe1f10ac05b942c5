/*
 * Turns SDK values into bytes and back, and moves those bytes as frames over a Unix socket. A
 * frame is a header with length and type, then the payload, with at most one file descriptor
 * attached by the sender. Writer and Reader mirror each other field by field, so a change to one
 * needs the same change in the other. Sending and receiving both watch the peer's process besides
 * the socket, because a child of the peer can keep the socket open after the peer has ended.
 * Malformed input and a closed connection surface as WireError, while a wait that ends before a
 * frame begins is a plain false.
 */
#include "Wire.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Ostrel::Host::Isolation {

namespace {

using SDK::ValueTypeIndex;

// The tags of the values, as SDK::ValueTypeIndex numbers them.
template <typename T> void writeList(Writer& writer, const std::vector<T>& list) {
    // The count precedes the items, as Reader::value expects for both kinds of array.
    writer.u32(static_cast<std::uint32_t>(list.size()));
    for (const T& item : list) {
        if constexpr (std::is_same_v<T, std::string>) {
            writer.text(item);
        } else {
            writer.object(item);
        }
    }
}

/// How long a reader looks at its socket before it sleeps in poll. A call in a loop (acquisition)
/// has its answer, and the helper its next request, within a few tens of microseconds: a reader
/// that stays awake that long takes them without the wake-up of a sleeping process, which costs
/// more than the spin. Bounded, so an idle camera costs no processor time.
constexpr std::chrono::microseconds s_spin{30};

/// poll of \p entries, which first looks without waiting for up to s_spin (unless \p timeoutMs is
/// 0), then waits as poll does. A timeout is longer by the spin at most.
int pollSpinning(pollfd* entries, nfds_t count, int timeoutMs) noexcept {
    // With a timeout of 0 a single look is enough, so the spin is skipped.
    if (timeoutMs != 0) {
        const auto until = std::chrono::steady_clock::now() + s_spin;
        do {
            const int ready = poll(entries, count, 0);
            // An error also ends the spin, and the caller finds it in errno.
            if (ready != 0) {
                return ready;
            }
        } while (std::chrono::steady_clock::now() < until);
    }
    return poll(entries, count, timeoutMs);
}

/// Waits until \p socket has room to send. \returns false once \p peerProcess (a pidfd, or -1)
/// has ended: a child of it may hold the socket open without ever reading it.
bool awaitRoom(int socket, int peerProcess) noexcept {
    // poll reports a pidfd as readable once its process has ended. Without a pidfd only the first
    // entry is passed, and the second keeps its zero revents.
    pollfd entries[2] = {{socket, POLLOUT, 0}, {peerProcess, POLLIN, 0}};
    while (poll(entries, peerProcess >= 0 ? 2 : 1, -1) < 0) {
        if (errno != EINTR) {
            return true; // sendmsg reports the socket's error
        }
    }
    // Room or an error on the socket wins even if the process has ended too, since sendmsg then
    // gives the real outcome. False is left for the case where only the process reported.
    return entries[0].revents != 0 || entries[1].revents == 0;
}

} // namespace

void Writer::object(const std::shared_ptr<SDK::Object>& object) {
    // A null object is the single byte 0, which keeps it distinct from an empty object: 1 followed
    // by a count of 0.
    if (!object) {
        u8(0);
        return;
    }
    u8(1);
    u32(static_cast<std::uint32_t>(object->values().size()));
    for (const auto& [key, item] : object->values()) {
        text(key);
        value(item);
    }
}

void Writer::value(const SDK::ObjectValue& item) {
    // The variant's index is the tag on the wire, so host and helper must agree on the order of
    // the alternatives in ObjectValue.
    u8(static_cast<std::uint8_t>(item.index()));
    switch (static_cast<ValueTypeIndex>(item.index())) {
    case ValueTypeIndex::Object:
        object(std::get<std::shared_ptr<SDK::Object>>(item));
        break;
    case ValueTypeIndex::Bool:
        u8(std::get<bool>(item) ? 1 : 0);
        break;
    case ValueTypeIndex::Int:
        // The cast keeps the bit pattern: -1 travels as 4294967295 and the reader's cast turns it
        // back into -1.
        u32(static_cast<std::uint32_t>(std::get<std::int32_t>(item)));
        break;
    case ValueTypeIndex::UInt:
        u32(std::get<std::uint32_t>(item));
        break;
    case ValueTypeIndex::Double: {
        std::uint64_t bits;
        const double number = std::get<double>(item);
        // Copies the bits rather than formatting the number, so that it comes back exactly, NaN
        // and negative zero included.
        std::memcpy(&bits, &number, sizeof bits);
        u64(bits);
        break;
    }
    case ValueTypeIndex::String:
        text(std::get<std::string>(item));
        break;
    case ValueTypeIndex::ObjectArray:
        writeList(*this, std::get<std::vector<std::shared_ptr<SDK::Object>>>(item));
        break;
    case ValueTypeIndex::StringArray:
        writeList(*this, std::get<std::vector<std::string>>(item));
        break;
    }
}

std::shared_ptr<SDK::Object> Reader::object(int depth) {
    // Checked before anything is read, so that nested input cannot drive the recursion between
    // object() and value() without bound. A depth equal to the maximum still passes.
    if (depth > SDK::Object::s_maxNestingDepth) {
        throw WireError("an object is nested deeper than " +
                        std::to_string(SDK::Object::s_maxNestingDepth));
    }
    const std::uint8_t present = u8();
    // Strict on purpose of the format: a marker other than 0 or 1 means that reader and writer are
    // out of step.
    if (present > 1) {
        throw WireError("an object marker is " + std::to_string(present));
    }
    if (present == 0) {
        return nullptr;
    }
    auto result = std::make_shared<SDK::Object>();
    const std::uint32_t count = u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Should a key come twice, the later value replaces the earlier one.
        std::string key = text();
        (*result)[key] = value(depth + 1);
    }
    return result;
}

SDK::ObjectValue Reader::value(int depth) {
    const std::uint8_t tag = u8();
    switch (static_cast<ValueTypeIndex>(tag)) {
    case ValueTypeIndex::Object:
        // The depth was already raised by the enclosing object: members of an object at depth 2
        // are read at depth 3, and so is an object among them.
        return object(depth);
    case ValueTypeIndex::Bool: {
        const std::uint8_t flag = u8();
        if (flag > 1) {
            throw WireError("a bool is " + std::to_string(flag));
        }
        return flag == 1;
    }
    case ValueTypeIndex::Int:
        return static_cast<std::int32_t>(u32());
    case ValueTypeIndex::UInt:
        return u32();
    case ValueTypeIndex::Double: {
        const std::uint64_t bits = u64();
        double number;
        std::memcpy(&number, &bits, sizeof number);
        return number;
    }
    case ValueTypeIndex::String:
        return text();
    case ValueTypeIndex::ObjectArray: {
        std::vector<std::shared_ptr<SDK::Object>> list;
        const std::uint32_t count = u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            // An array counts as a level of its own, so objects in an array held by an object at
            // depth 2 are read at depth 4. The list grows item by item, and a large count alone
            // reserves no memory.
            list.push_back(object(depth + 1));
        }
        return list;
    }
    case ValueTypeIndex::StringArray: {
        std::vector<std::string> list;
        const std::uint32_t count = u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            list.push_back(text());
        }
        return list;
    }
    }
    // Reached only by a tag outside the cases above, since each of them returns or throws.
    throw WireError("a value has the unknown type tag " + std::to_string(tag));
}

std::string overFrameLimit(const std::string& what, std::uint64_t bytes) {
    return what + " of " + Text::decimal(bytes) + " bytes is over the frame limit of " +
           Text::decimal(s_maxPayload) + " bytes";
}

std::string cutToFit(const std::string& text, std::size_t otherBytes) {
    // The sum is made in 64 bits, the same width the limit is checked in.
    if (fitsFrame(std::uint64_t{otherBytes} + text.size())) {
        return text;
    }
    const std::string note =
        " [cut to fit the frame limit of " + Text::decimal(s_maxPayload) + " bytes]";
    // Capped at the limit, so that the subtraction below cannot wrap around; at the cap nothing of
    // the text is kept but the note.
    const std::size_t used = std::min<std::size_t>(otherBytes + note.size(), s_maxPayload);
    return text.substr(0, s_maxPayload - used) + note;
}

bool sendFrame(int socket, Message type, const std::string& payload, int fd,
               int peerProcess) noexcept {
    // The length field has 32 bits, so the caller checks the payload with fitsFrame first, as
    // Connection::call does.
    FrameHeader header{static_cast<std::uint32_t>(payload.size()),
                       static_cast<std::uint32_t>(type)};
    iovec parts[2] = {{&header, sizeof header},
                      {const_cast<char*>(payload.data()), payload.size()}};
    std::size_t sent = 0;
    const std::size_t total = sizeof header + payload.size();
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // sendmsg may take only part of a frame, so the loop goes on from the byte count. Threads that
    // share a socket must therefore hold a lock for the whole frame, or their bytes would mix.
    while (sent < total) {
        iovec rest[2];
        int count = 0;
        for (const iovec& part : parts) {
            // Skip what was sent already.
            std::size_t before = 0;
            for (const iovec* p = parts; p != &part; ++p) {
                before += p->iov_len;
            }
            // With an 8-byte header, a 10-byte payload and 12 bytes sent, the header is left out
            // and the payload starts at offset 4 with 6 bytes to go.
            if (sent < before + part.iov_len) {
                const std::size_t skip = sent > before ? sent - before : 0;
                rest[count++] = {static_cast<char*>(part.iov_base) + skip, part.iov_len - skip};
            }
        }
        msghdr message{};
        message.msg_iov = rest;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // The descriptor goes with the first bytes only. Attempts that sent nothing may repeat it,
        // but attaching it to a later piece would deliver it twice.
        if (sent == 0 && fd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* entry = CMSG_FIRSTHDR(&message);
            entry->cmsg_level = SOL_SOCKET;
            entry->cmsg_type = SCM_RIGHTS;
            entry->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(entry), &fd, sizeof fd);
        }
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
        // process. MSG_DONTWAIT leaves the waiting to awaitRoom, which also notices the end of the
        // peer.
        const ssize_t result = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result < 0) {
            if (errno == EINTR ||
                ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoom(socket, peerProcess))) {
                continue;
            }
            // Part of the frame may be out already, so the stream cannot carry another frame after
            // this; Connection::call takes it as the end of the helper.
            return false;
        }
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

FrameReader::~FrameReader() {
    // Descriptors that arrived but were never taken are still owned here.
    for (int fd : m_descriptors) {
        close(fd);
    }
}

int FrameReader::takeDescriptor() {
    if (m_descriptors.empty()) {
        return -1;
    }
    const int fd = m_descriptors.front();
    // First in, first out, so descriptors match their frames in the order of sending. The caller
    // owns the one it gets and has to close it.
    m_descriptors.pop_front();
    return fd;
}

bool FrameReader::read(FrameHeader& header, std::string& payload, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        // A negative timeout waits without limit, and the deadline above is then not used.
        if (timeoutMs < 0) {
            return -1;
        }
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, rest.count()));
    };
    // False is returned only when not one byte of a frame has been read, so the caller may simply
    // read again later.
    if (!fill(reinterpret_cast<char*>(&header), sizeof header, left(), false)) {
        return false;
    }
    // Requests end at Release and answers begin at Loaded; the numbers between them belong to no
    // message. One check serves both directions.
    if (header.type < s_firstMessage || header.type > s_lastMessage ||
        (header.type > static_cast<std::uint32_t>(Message::Release) &&
         header.type < static_cast<std::uint32_t>(Message::Loaded))) {
        throw WireError("a message of the unknown type " + std::to_string(header.type));
    }
    // Checked before the resize, so that a bad length cannot ask for a huge buffer.
    if (header.length > s_maxPayload) {
        throw WireError("a message claims " + std::to_string(header.length) +
                        " bytes, more than the limit of " + std::to_string(s_maxPayload));
    }
    payload.resize(header.length);
    // The payload gets what the header left of the time: of 1000 ms with 300 spent, about 700. As
    // the header is already consumed, a timeout here throws instead of returning false. An empty
    // payload succeeds at once.
    if (!fill(payload.data(), payload.size(), left(), true)) {
        throw WireError("a message stopped after its header (timed out)");
    }
    return true;
}

FrameReader::Ready FrameReader::waitReadable(int timeoutMs) {
    pollfd entries[2] = {{m_socket, POLLIN, 0}, {m_peerProcess, POLLIN, 0}};
    const int ready = pollSpinning(entries, m_peerProcess >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0) {
        // Any other error of poll is one of the socket's: recvmsg reports it.
        return errno == EINTR ? Ready::Interrupted : Ready::Socket;
    }
    if (ready == 0) {
        return Ready::TimedOut;
    }
    constexpr short s_readable = POLLIN | POLLHUP | POLLERR;
    // A hang-up or error counts as readable too, because recvmsg then tells what happened. Data in
    // the socket goes before the end of the process.
    if ((entries[0].revents & s_readable) != 0) {
        return Ready::Socket;
    }
    // The peer ended. What it sent before is read first: the socket is looked at again, as it
    // may have written and ended between poll's look at the socket and its look at the process.
    pollfd socket{m_socket, POLLIN, 0};
    int pending;
    while ((pending = poll(&socket, 1, 0)) < 0 && errno == EINTR) {
    }
    return pending > 0 ? Ready::Socket : Ready::PeerEnded;
}

ssize_t FrameReader::receive(char* data, std::size_t size) {
    iovec part{data, size};
    // Has room for eight descriptors, while sendFrame attaches one to a frame.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptors arrive, leaving no moment in which a program started
    // by another thread could inherit them.
    const ssize_t result = recvmsg(m_socket, &message, MSG_CMSG_CLOEXEC);
    if (result < 0) {
        return result;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The entry's length includes its header: with a 16-byte header and one 4-byte
            // descriptor it is 20, and (20 - 16) / 4 gives 1.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                // Copied bytewise, since the control data need not be aligned for an int.
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                m_descriptors.push_back(fd);
            }
        }
    }
    return result;
}

bool FrameReader::fill(char* data, std::size_t size, int timeoutMs, bool frameStarted) {
    std::size_t done = 0;
    while (done < size) {
        const Ready ready = waitReadable(timeoutMs);
        if (ready == Ready::Interrupted) {
            continue;
        }
        if (ready == Ready::TimedOut) {
            // Once part of a frame is consumed, the next read would start in its middle, so a
            // timeout is then an error and not a plain false.
            if (done > 0 || frameStarted) {
                throw WireError("a message stopped in the middle (timed out)");
            }
            return false;
        }
        // The end of the peer's process is treated as a read of 0 bytes, the same as a closed
        // socket.
        const ssize_t result = ready == Ready::Socket ? receive(data + done, size - done) : 0;
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            // Lets Connection tell a helper that went away, which it gives time to exit, from one
            // that sent nonsense, which it kills.
            m_closed = true;
            throw WireError(done > 0 || frameStarted
                                ? "the connection closed in the middle of a message"
                                : "the connection closed");
        }
        done += static_cast<std::size_t>(result);
    }
    return true;
}

} // namespace Ostrel::Host::Isolation
