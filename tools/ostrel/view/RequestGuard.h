#ifndef OSTREL_TOOL_VIEW_REQUESTGUARD_H
#define OSTREL_TOOL_VIEW_REQUESTGUARD_H

// Which requests `ostrel view` answers at all, decided from a request's head before any route
// runs and before its body is read.
//
// A web page the user has open elsewhere can send requests to the view (a no-cors fetch, a form
// post) and, through a host name that resolves to 127.0.0.1 (DNS rebinding), even read the
// answers. So:
//   - the Host header must be an address the server listens on (127.0.0.1, localhost, [::1] or
//     the --bind address, with the port; any IP address when bound to a wildcard address), since
//     a rebinding page can only send its own host name;
//   - everything under /api/ needs the run's token, a secret the tool prints in the page's
//     address: the page sends it in the X-Ostrel-Token header; reads also take it as the query
//     parameter "token" (an MJPEG stream opened in another program), a change only in the header;
//   - a change (POST) must be application/json and come from no foreign Origin;
//   - only GET, HEAD and POST /api/config are answered, and only that request may carry a body,
//     of at most s_maxBodyBytes as it says in Content-Length.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace Ostrel::Tool::View {

/// The addresses that reach this machine only, as --bind takes them.
constexpr const char* s_loopbackAddresses[] = {"127.0.0.1", "localhost", "::1"};

/// Whether \p address (as --bind takes it) reaches this machine only.
bool isLoopback(const std::string& address);

/// \p address as a URL or a Host header writes it: an IPv6 address in brackets.
std::string hostForm(const std::string& address);

/// The header the page sends the token in.
constexpr const char* s_tokenHeader = "X-Ostrel-Token";

/// The message of a 404: no route answers \p request.
std::string noSuchResourceMessage(const httplib::Request& request);

/// The message of a 413: a body larger than \p maxBodyBytes.
std::string tooLargeMessage(std::size_t maxBodyBytes);

/// 128 random bits from the kernel (getrandom), as 32 hex digits.
/// \throws std::runtime_error when the kernel gives none.
std::string newToken();

/// Why a request is not answered: an HTTP status and the message of its JSON error.
struct Refusal {
    int status = 0;
    std::string message;
};

class RequestGuard {
public:
    /// \p token: the secret every /api/ request must carry; \p maxBodyBytes: the largest body.
    RequestGuard(std::string token, std::size_t maxBodyBytes);

    /// The Host values answered from now on: the loopback names and \p bind, with \p port.
    void listenOn(const std::string& bind, int port);

    /// The refusal of \p request, or nothing when it may go on to its route.
    std::optional<Refusal> refusal(const httplib::Request& request) const;

    const std::string& token() const { return m_token; }

private:
    std::optional<Refusal> hostRefusal(const httplib::Request& request) const;
    std::optional<Refusal> routeRefusal(const httplib::Request& request) const;
    std::optional<Refusal> tokenRefusal(const httplib::Request& request) const;
    std::optional<Refusal> changeRefusal(const httplib::Request& request) const;

    std::string m_token;
    std::size_t m_maxBodyBytes;
    std::vector<std::string> m_hosts; ///< "name:port" as a Host header says it
    bool m_anyAddress = false;        ///< bound to a wildcard: any IP address is this server's
    int m_port = 0;
};

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_REQUESTGUARD_H
