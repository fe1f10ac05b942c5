#ifndef OSTREL_TRANSPORT_SRC_ENDPOINT_H
#define OSTREL_TRANSPORT_SRC_ENDPOINT_H

// Private to the transport: attaching a sender's or receiver's socket to its endpoint.

#include <stdexcept>
#include <string>
#include <zmq.hpp>

namespace Ostrel::Transport::internal {

/// Binds \p socket to \p endpoint, or connects it, and returns the endpoint in use (for a bound
/// TCP endpoint with port "*", the port chosen).
/// \throws std::runtime_error naming the endpoint and ZeroMQ's cause.
inline std::string attach(zmq::socket_t& socket, const std::string& endpoint, bool bind) {
    try {
        if (bind) {
            socket.bind(endpoint);
            return socket.get(zmq::sockopt::last_endpoint);
        }
        socket.connect(endpoint);
        return endpoint;
    } catch (const zmq::error_t& error) {
        throw std::runtime_error(std::string("cannot ") + (bind ? "bind" : "connect to") + " " +
                                 endpoint + ": " + error.what());
    }
}

} // namespace Ostrel::Transport::internal

#endif // OSTREL_TRANSPORT_SRC_ENDPOINT_H
