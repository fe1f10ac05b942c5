#include "ShmSocket.h"

#include "ShmProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59 // Linux 4.13; older C libraries do not name it
#endif

namespace Ostrel::Transport::Shm {

namespace {

constexpr std::string_view scheme = "shm://";
/// The most descriptors a packet may carry: one, plus room to see (and close) extra ones.
constexpr std::size_t maxDescriptors = 4;

std::string reasonOf(int error) {
    return std::strerror(error);
}

/// The file name of \p path and its folder ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string folderOf(const std::string& path) {
    return splitPath(path).first;
}

/// The address of the UNIX socket at \p path. A socket's address holds at most 107 bytes, less
/// than a deep folder's path (a test's temporary folder, a user's data folder): a longer path is
/// reached through a descriptor of its folder, as "/proc/self/fd/N/NAME", which the kernel
/// resolves as it resolves the path itself. The descriptor stays open as long as the address.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path) {
        m_address.sun_family = AF_UNIX;
        if (path.empty()) {
            throw std::invalid_argument("shm://: the socket's path is empty");
        }
        if (path.size() < sizeof m_address.sun_path) {
            std::memcpy(m_address.sun_path, path.c_str(), path.size() + 1);
            return;
        }
        const auto [folder, name] = splitPath(path);
        m_folder = Descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!m_folder) {
            throw std::invalid_argument("shm://" + path +
                                        ": its folder cannot be opened: " + reasonOf(errno));
        }
        const std::string through = "/proc/self/fd/" + std::to_string(m_folder.get()) + "/" + name;
        if (name.empty() || through.size() >= sizeof m_address.sun_path) {
            throw std::invalid_argument(
                "shm://" + path + ": the socket's file name must have 1 to " +
                std::to_string(sizeof m_address.sun_path - 1 - (through.size() - name.size())) +
                " bytes");
        }
        std::memcpy(m_address.sun_path, through.c_str(), through.size() + 1);
    }
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t size() const noexcept { return sizeof m_address; }

private:
    Descriptor m_folder;
    sockaddr_un m_address{};
};

/// Whether something listens at \p path: a connection succeeds, or would wait for room in its
/// backlog (the probe does not wait).
bool listening(const std::string& path) {
    const ConnectOutcome outcome = connectOnce(path).outcome;
    return outcome == ConnectOutcome::Connected || outcome == ConnectOutcome::Busy;
}

/// An flock of \p path's folder, held by its owner: senders on one folder check and link their
/// sockets one at a time.
class FolderLock {
public:
    explicit FolderLock(const std::string& path)
        : m_folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!m_folder) {
            throw std::runtime_error("shm://" + path +
                                     ": cannot open its folder: " + reasonOf(errno));
        }
        while (::flock(m_folder.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw std::runtime_error("shm://" + path +
                                         ": cannot lock its folder: " + reasonOf(errno));
            }
        }
    }

private:
    Descriptor m_folder; ///< closing it unlocks
};

/// Refuses a \p path that is a live socket or not a socket at all; removes a stale socket.
void checkPlace(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw std::runtime_error("shm://" + path + ": " + reasonOf(errno));
    }
    if (!S_ISSOCK(status.st_mode)) {
        throw std::runtime_error("shm://" + path + " is not a socket; it is left as it is");
    }
    if (listening(path)) {
        throw std::runtime_error("shm://" + path + " is in use by another sender");
    }
    ::unlink(path.c_str()); // stale
}

/// A fresh 0700 folder next to \p path, removed with its owner.
class PrivateFolder {
public:
    explicit PrivateFolder(const std::string& path) {
        std::string pattern = folderOf(path) + "/.ostrel-shm-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("shm://" + path +
                                     ": cannot make a folder next to it: " + reasonOf(errno));
        }
        m_path = pattern;
    }
    ~PrivateFolder() { ::rmdir(m_path.c_str()); }
    const std::string& path() const noexcept { return m_path; }

private:
    std::string m_path;
};

void bindPrivately(int socket, const std::string& path, std::optional<unsigned> group) {
    const PrivateFolder folder(path);
    const FolderLock lock(path);
    const std::string inside = folder.path() + "/s";
    const SocketAddress address(inside);
    auto fail = [&](const char* what) {
        const int error = errno;
        ::unlink(inside.c_str());
        throw std::runtime_error("shm://" + path + ": cannot " + what + ": " + reasonOf(error));
    };
    if (::bind(socket, address.get(), address.size()) != 0) {
        fail("bind its socket");
    }
    if (group && ::chown(inside.c_str(), static_cast<uid_t>(-1), *group) != 0) {
        fail("give its socket to the group");
    }
    if (::chmod(inside.c_str(), group ? 0660 : 0600) != 0) {
        fail("set its socket's mode");
    }
    if (::listen(socket, SOMAXCONN) != 0) {
        fail("listen");
    }
    try {
        checkPlace(path);
    } catch (...) {
        ::unlink(inside.c_str());
        throw;
    }
    if (::link(inside.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) {
            ::unlink(inside.c_str());
            throw std::runtime_error("shm://" + path + " is in use by another sender");
        }
        fail("put its socket in place");
    }
    ::unlink(inside.c_str());
}

} // namespace

Descriptor::~Descriptor() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        Descriptor old(release());
        m_fd = other.release();
    }
    return *this;
}

int Descriptor::release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::string socketPathOf(const std::string& endpoint) {
    if (endpoint.compare(0, scheme.size(), scheme) != 0) {
        throw std::invalid_argument("not a shared-memory endpoint: " + endpoint);
    }
    const std::string path = endpoint.substr(scheme.size());
    if (path.empty() || path.back() == '/') {
        throw std::invalid_argument("shm://" + path + ": give the path of the socket's file");
    }
    return path;
}

Descriptor listenAt(const std::string& path, std::optional<unsigned> group) {
    const SocketAddress address(path); // refuses a file name too long for any address
    Descriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        throw std::runtime_error("cannot make a UNIX socket: " + reasonOf(errno));
    }
    bindPrivately(socket.get(), path, group);
    return socket;
}

Connection connectOnce(const std::string& path) {
    const SocketAddress address(path);
    Connection connection;
    connection.socket =
        Descriptor(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection.socket) {
        throw std::runtime_error("cannot make a UNIX socket: " + reasonOf(errno));
    }
    int result = 0;
    do {
        result = ::connect(connection.socket.get(), address.get(), address.size());
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        connection.outcome = ConnectOutcome::Connected;
        return connection;
    }
    connection.error = errno;
    connection.socket = Descriptor();
    connection.outcome =
        connection.error == ENOENT || connection.error == ECONNREFUSED  ? ConnectOutcome::Absent
        : connection.error == EAGAIN || connection.error == EINPROGRESS ? ConnectOutcome::Busy
                                                                        : ConnectOutcome::Failed;
    return connection;
}

std::optional<Credentials> peerOf(int socket) noexcept {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::nullopt;
    }
    return Credentials{credentials.pid, credentials.uid, credentials.gid};
}

bool peerIsOfGroup(int socket, const Credentials& credentials, gid_t group) noexcept {
    if (credentials.gid == group) {
        return true;
    }
    try {
        std::vector<gid_t> groups(64);
        for (;;) {
            auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
            if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
                groups.resize(size / sizeof(gid_t));
                return std::find(groups.begin(), groups.end(), group) != groups.end();
            }
            if (errno != ERANGE) {
                return false; // the kernel does not tell them: the primary group alone
            }
            groups.resize(size / sizeof(gid_t) + 1); // as many as the kernel asked room for
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
}

SendOutcome sendPacket(int socket, std::string_view packet, int fd) noexcept {
    iovec part{const_cast<char*>(packet.data()), packet.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        message->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(message), &fd, sizeof fd);
    }
    for (;;) {
        if (::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return SendOutcome::Sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
            return SendOutcome::Full;
        }
        return errno == ETOOMANYREFS || errno == ENOMEM ? SendOutcome::NoRoom : SendOutcome::Closed;
    }
}

ReceiveOutcome receivePacket(int socket, Packet& packet) {
    constexpr std::size_t room = maxMessageBytes + 1; // one more: a longer packet is seen
    if (!packet.buffer) {
        packet.buffer.reset(new char[room]);
    }
    packet.length = 0;
    packet.fds.clear();
    packet.truncated = false;
    iovec part{packet.buffer.get(), room};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maxDescriptors)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = 0;
    // A peer that closed with packets of ours unread makes the next read fail with ECONNRESET
    // once (the error is cleared by reporting it), before the packets it sent are read: read
    // on, they come first, then the end.
    bool reset = false;
    do {
        got = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        reset = got < 0 && errno == ECONNRESET && !reset;
    } while (got < 0 && (errno == EINTR || reset));
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveOutcome::Empty
                                                       : ReceiveOutcome::Closed;
    }
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
         message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(message) + i * sizeof(int), sizeof fd);
            packet.fds.emplace_back(fd);
        }
    }
    if (got == 0 && packet.fds.empty()) {
        return ReceiveOutcome::Closed; // SEQPACKET: end of stream (empty packets are never sent)
    }
    packet.truncated = static_cast<std::size_t>(got) > maxMessageBytes ||
                       (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    packet.length = static_cast<std::size_t>(got);
    return ReceiveOutcome::Packet;
}

} // namespace Ostrel::Transport::Shm
