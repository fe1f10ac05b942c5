#ifndef OSTREL_TRANSPORT_SRC_SHM_SHMSOCKET_H
#define OSTREL_TRANSPORT_SRC_SHM_SHMSOCKET_H

// Private to the transport: the UNIX sockets of the shared-memory carrier, one packet at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Ostrel::Transport::Shm {

/// A file descriptor closed with its owner.
class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int fd) noexcept : m_fd(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    int get() const noexcept { return m_fd; }
    int release() noexcept;
    explicit operator bool() const noexcept { return m_fd >= 0; }

private:
    int m_fd = -1;
};

/// The PATH of "shm://PATH", of any length (a path longer than a UNIX socket's address holds is
/// reached through a descriptor of its folder). \throws std::invalid_argument when it is empty or
/// ends with '/'.
std::string socketPathOf(const std::string& endpoint);

/// A listening, non-blocking SOCK_SEQPACKET socket at \p path, owner-only (0600) from the moment
/// the file exists, or 0660 with \p group: bound in a fresh 0700 folder next to \p path and linked
/// into place. A stale socket file at \p path (nobody listens, by a connect that does not wait) is
/// replaced. The check and the link hold an flock of \p path's folder, so that two senders made
/// at once on one path cannot both succeed. \throws
/// std::runtime_error when \p path is a live socket ("... is in use by another sender"),
///         is not a socket, or cannot be made.
Descriptor listenAt(const std::string& path, std::optional<unsigned> group);

/// What an attempt to connect found.
enum class ConnectOutcome {
    Connected,
    Absent, ///< no socket file at the path, or nobody listens there (ENOENT, ECONNREFUSED)
    Busy,   ///< a listener whose backlog is full (EAGAIN): it may accept later
    Failed  ///< anything else (error says what)
};
struct Connection {
    ConnectOutcome outcome = ConnectOutcome::Failed;
    Descriptor socket; ///< the non-blocking SOCK_SEQPACKET socket when Connected
    int error = 0;     ///< the errno of the attempt when not Connected
};
/// One attempt to connect to \p path that never waits: a UNIX socket's connect either completes
/// at once or fails (a full backlog gives Busy), so a listener that never accepts cannot hold the
/// caller; whoever wants to wait retries until its own deadline. \throws std::runtime_error when
/// no socket can be made.
Connection connectOnce(const std::string& path);

/// The peer's process, user and group (SO_PEERCRED); nothing when they cannot be read.
struct Credentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};
std::optional<Credentials> peerOf(int socket) noexcept;
/// Whether the peer on \p socket, of \p credentials, is of \p group: by its primary group or one
/// of its supplementary groups (SO_PEERGROUPS, Linux 4.13; by its primary group alone where the
/// kernel cannot tell them).
bool peerIsOfGroup(int socket, const Credentials& credentials, gid_t group) noexcept;

/// What sendPacket did: NoRoom when the kernel has no room for the descriptor or the packet
/// (ETOOMANYREFS: the user's descriptors in flight are at RLIMIT_NOFILE; ENOMEM): try again later.
enum class SendOutcome { Sent, Full, NoRoom, Closed };

/// Sends \p packet (with \p fd by SCM_RIGHTS when not -1) without waiting and without SIGPIPE.
SendOutcome sendPacket(int socket, std::string_view packet, int fd = -1) noexcept;

/// One packet read from a socket: its bytes and the descriptors that came with it. Its buffer is
/// made by the first read and kept for the next ones (nothing allocated or cleared per packet).
struct Packet {
    std::string_view bytes() const noexcept { return {buffer.get(), length}; }
    std::unique_ptr<char[]> buffer; ///< maxMessageBytes + 1 bytes once read into
    std::size_t length = 0;
    std::vector<Descriptor> fds;
    bool truncated = false; ///< longer than maxMessageBytes, or its descriptors did not fit
};
/// What receivePacket found.
enum class ReceiveOutcome { Packet, Empty, Closed };
/// Reads one packet without waiting. \throws std::bad_alloc only.
ReceiveOutcome receivePacket(int socket, Packet& packet);

} // namespace Ostrel::Transport::Shm

#endif // OSTREL_TRANSPORT_SRC_SHM_SHMSOCKET_H
