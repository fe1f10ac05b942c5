#ifndef OSTREL_TESTS_TRANSPORT_SHM_SUPPORT_H
#define OSTREL_TESTS_TRANSPORT_SHM_SUPPORT_H

// What the shared-memory carrier's tests share: an endpoint in the test's own folder, images
// sent and checked byte for byte, and raw SOCK_SEQPACKET peers that speak the protocol by hand.

#include "../support/TestFolder.h"
#include "TestImages.h"

#include <Ostrel/Transport/ShmReceiver.h>
#include <Ostrel/Transport/ShmSender.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace shm_test {

namespace tr = Ostrel::Transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// "shm://<the test's folder>/s", the folder removed after the test.
class Endpoint {
public:
    Endpoint() : m_folder("ostrel-shm") {}
    std::string path() const { return (m_folder.path() / "s").string(); }
    std::string endpoint() const { return "shm://" + path(); }

private:
    testsupport::TestFolder m_folder;
};

/// A folder in /tmp that another user may pass through (0711), removed with its owner: the peers
/// of another user must reach the socket, which the test's own folder (under a temporary folder
/// that may be private to this user, as in CI) does not let them.
class PassableFolder {
public:
    PassableFolder() {
        std::string pattern = "/tmp/ostrel-shm-peers-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0711) != 0) {
            ADD_FAILURE() << "cannot make " << pattern << ": " << std::strerror(errno);
        }
        m_path = pattern;
    }
    ~PassableFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    PassableFolder(const PassableFolder&) = delete;
    PassableFolder& operator=(const PassableFolder&) = delete;
    std::string path() const { return m_path + "/s"; }
    std::string endpoint() const { return "shm://" + path(); }

private:
    std::string m_path;
};

inline tr::SenderOptions senderOptions(const std::string& endpoint, int highWaterMark = 4,
                                       tr::QueueFullPolicy whenFull = tr::QueueFullPolicy::Block) {
    tr::SenderOptions options;
    options.endpoint = endpoint;
    options.highWaterMark = highWaterMark;
    options.whenFull = whenFull;
    options.linger = 500ms;
    return options;
}

inline tr::ReceiverOptions receiverOptions(const std::string& endpoint,
                                           tr::ConsumerPolicy policy = tr::ConsumerPolicy::Lossless,
                                           int highWaterMark = 4) {
    tr::ReceiverOptions options;
    options.endpoint = endpoint;
    options.policy = policy;
    options.highWaterMark = highWaterMark;
    return options;
}

/// The frames of the images image() made, by frame number (their metadata holds the time they
/// were made).
struct SentFrames {
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::string>> frames;
};
inline SentFrames& sentFrames() {
    static SentFrames sent;
    return sent;
}

/// Frame \p sequence of makeImage, its frames kept for isFrame.
inline std::shared_ptr<Ostrel::SDK::Image> image(std::uint32_t sequence) {
    std::shared_ptr<Ostrel::SDK::Image> made = tr::shareImage(transport_test::makeImage(sequence));
    const std::lock_guard<std::mutex> lock(sentFrames().mutex);
    sentFrames().frames[sequence] = transport_test::framesOf(*made);
    return made;
}

/// Whether \p message is the last frame \p sequence that image() made, byte for byte; when
/// another process made it, whether it is valid with makeImage's parts.
inline bool isFrame(const tr::ReceivedMessage& message, std::uint32_t sequence) {
    std::vector<std::string> expected;
    {
        const std::lock_guard<std::mutex> lock(sentFrames().mutex);
        const auto sent = sentFrames().frames.find(sequence);
        expected = sent != sentFrames().frames.end()
                       ? sent->second
                       : transport_test::framesOf(*transport_test::makeImage(sequence));
        if (sent == sentFrames().frames.end()) {
            expected[0] = std::string(message.frames.empty() ? "" : message.frames[0]);
        }
    }
    if (!message.check.ok() || message.frames.size() != expected.size()) {
        return false;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (message.frames[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

/// Polls \p condition until it holds or 5 s passed.
template <typename Condition> bool eventually(Condition condition) {
    const auto until = Clock::now() + 5s;
    while (!condition()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// Waits until \p sender has \p count greeted consumers.
inline bool greeted(const tr::ShmSender& sender, std::uint64_t count) {
    return eventually([&] { return sender.stats().subscribers == count; });
}

/// A raw SOCK_SEQPACKET socket, closed with its owner.
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : m_fd(fd) {}
    ~RawSocket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RawSocket(RawSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    RawSocket& operator=(RawSocket&&) = delete;
    int fd() const { return m_fd; }

    /// The address of \p path; a path longer than an address holds (a deep temporary folder)
    /// through a descriptor of its folder, as the carrier does.
    class RawAddress {
    public:
        explicit RawAddress(const std::string& path) {
            m_address.sun_family = AF_UNIX;
            std::string reached = path;
            if (path.size() >= sizeof m_address.sun_path) {
                const std::size_t slash = path.rfind('/');
                m_folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                reached = "/proc/self/fd/" + std::to_string(m_folder) + path.substr(slash);
            }
            if (reached.size() >= sizeof m_address.sun_path) {
                ADD_FAILURE() << "no address for " << path;
                return;
            }
            std::memcpy(m_address.sun_path, reached.c_str(), reached.size() + 1);
        }
        ~RawAddress() {
            if (m_folder >= 0) {
                ::close(m_folder);
            }
        }
        RawAddress(const RawAddress&) = delete;
        RawAddress& operator=(const RawAddress&) = delete;
        const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_address); }

    private:
        sockaddr_un m_address{};
        int m_folder = -1;
    };

    static RawSocket connectTo(const std::string& path) {
        RawSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        const RawAddress address(path);
        if (::connect(socket.fd(), address.get(), sizeof(sockaddr_un)) != 0) {
            ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
        }
        return socket;
    }
    static RawSocket listenAt(const std::string& path) {
        RawSocket socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        const RawAddress address(path);
        EXPECT_EQ(::bind(socket.fd(), address.get(), sizeof(sockaddr_un)), 0);
        EXPECT_EQ(::listen(socket.fd(), 4), 0);
        return socket;
    }
    RawSocket accept() const { return RawSocket(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)); }

    /// Sends one packet, with \p fd by SCM_RIGHTS when not -1.
    void send(const std::string& packet, int fd = -1) const {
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
        EXPECT_EQ(::sendmsg(m_fd, &header, MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
    }
    /// The next packet within \p timeout ("" on timeout or end of stream); descriptors that come
    /// with it are closed.
    std::string receive(std::chrono::milliseconds timeout = 2000ms) const {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
            return {};
        }
        std::string packet(70000, '\0');
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        iovec part{packet.data(), packet.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(m_fd, &header, MSG_CMSG_CLOEXEC);
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
        packet.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return packet;
    }

private:
    int m_fd;
};

} // namespace shm_test

#endif // OSTREL_TESTS_TRANSPORT_SHM_SUPPORT_H
