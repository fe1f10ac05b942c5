#include "Liveness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Ostrel::Genicam {

namespace {

constexpr std::uint16_t kControlPort = 3956; // GigE Vision's control channel
constexpr int kTries = 2;
constexpr int kWaitMs = 250;

/// A GVCP READREG command for the version register (address 0), acknowledgement requested.
constexpr std::array<std::uint8_t, 12> kReadVersion{0x42, 0x01, 0x00, 0x80, 0x00, 0x04,
                                                    0x7f, 0x01, 0x00, 0x00, 0x00, 0x00};

/// The device's IPv4 control address, or false when it has none.
bool deviceAddress(ArvDevice* device, sockaddr_in& address) {
    GSocketAddress* socketAddress = arv_gv_device_get_device_address(ARV_GV_DEVICE(device));
    if (socketAddress == nullptr || !G_IS_INET_SOCKET_ADDRESS(socketAddress)) {
        return false;
    }
    auto* inetSocket = G_INET_SOCKET_ADDRESS(socketAddress);
    GInetAddress* inet = g_inet_socket_address_get_address(inetSocket);
    if (inet == nullptr || g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4) {
        return false;
    }
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    const guint16 port = g_inet_socket_address_get_port(inetSocket);
    address.sin_port = htons(port != 0 ? port : kControlPort);
    const guint8* bytes = g_inet_address_to_bytes(inet);
    std::copy(bytes, bytes + 4, reinterpret_cast<std::uint8_t*>(&address.sin_addr));
    return true;
}

} // namespace

bool deviceAnswers(ArvDevice* device) {
    sockaddr_in address{};
    if (!ARV_IS_GV_DEVICE(device) || !deviceAddress(device, address)) {
        return true;
    }
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return true; // cannot ask: assume it is there
    }
    bool answered = false;
    bool refused = false;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        for (int attempt = 0; attempt < kTries && !answered && !refused; ++attempt) {
            if (::send(socket, kReadVersion.data(), kReadVersion.size(), 0) < 0) {
                refused = true; // an earlier refusal (ICMP port unreachable) shows up here
                break;
            }
            pollfd wait{socket, POLLIN, 0};
            if (::poll(&wait, 1, kWaitMs) > 0) {
                std::array<std::uint8_t, 64> reply{};
                const ssize_t size = ::recv(socket, reply.data(), reply.size(), 0);
                answered = size > 0;
                refused = size < 0; // nobody listens on the control port any more
            }
        }
    } else {
        answered = true;
    }
    ::close(socket);
    return answered;
}

} // namespace Ostrel::Genicam
