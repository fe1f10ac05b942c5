#ifndef OSTREL_TESTS_TRANSPORT_SHM_PEERS_H
#define OSTREL_TESTS_TRANSPORT_SHM_PEERS_H

// Peers of the shared-memory carrier spoken by hand, with its private protocol header: segments
// made by the test, consumers that say hello and then do as the test says.

#include "ShmProtocol.h"
#include "shm_support.h"

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/mman.h>
#include <sys/wait.h>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace shm_test {

namespace proto = Ostrel::Transport::Shm;

inline constexpr std::uint64_t segmentBytes = 4096;
inline constexpr int allSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;

/// A memfd of \p size bytes holding \p bytes at its start, with \p seals (F_SEAL_FUTURE_WRITE
/// left out where the kernel does not have it).
inline RawSocket memfd(const std::string& bytes, int seals, std::uint64_t size = segmentBytes,
                       const char* name = "ostrel-test") {
    RawSocket fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(fd.fd(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(::pwrite(fd.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    if (seals != 0 && ::fcntl(fd.fd(), F_ADD_SEALS, seals) != 0) {
        EXPECT_EQ(::fcntl(fd.fd(), F_ADD_SEALS, seals & ~F_SEAL_FUTURE_WRITE), 0);
    }
    return fd;
}

/// A consumer spoken by hand, connected to a real sender and greeted; \p place is an Endpoint or a
/// PassableFolder.
template <typename Place>
RawSocket handConsumer(const Place& place, bool latest = false, std::uint32_t queueLength = 4,
                       std::uint32_t version = proto::protocolVersion) {
    RawSocket peer = RawSocket::connectTo(place.path());
    proto::Hello hello;
    hello.version = version;
    hello.latest = latest;
    hello.queueLength = queueLength;
    peer.send(proto::encode(hello));
    return peer;
}

/// Image announcements that reached \p peer within \p timeout of each other.
inline std::size_t imagesAnnounced(const RawSocket& peer,
                                   std::chrono::milliseconds timeout = 200ms) {
    std::size_t images = 0;
    for (std::string packet = peer.receive(timeout); !packet.empty();
         packet = peer.receive(timeout)) {
        images += proto::parseImage(packet).message ? 1 : 0;
    }
    return images;
}

/// Runs \p act in a child process as the user nobody with the primary group \p gid and the
/// supplementary groups \p groups; its exit status.
inline int asNobody(gid_t gid, std::vector<gid_t> groups, const std::function<bool()>& act) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 &&
                        ::setuid(65534) == 0 && act();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

} // namespace shm_test

#endif // OSTREL_TESTS_TRANSPORT_SHM_PEERS_H
