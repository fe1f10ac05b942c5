/*
 * Decides whether a request may be answered, and gives a status and message when it may not.
 * listenOn records the port and the accepted Host values; it must run before refusal is used,
 * because the Host check reads them, and it takes no lock. refusal then applies four checks in a
 * fixed order and returns the first objection. The remaining functions supply the token and the
 * texts.
 */
#include "RequestGuard.h"

#include <Ostrel/Common/Text.h>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <iterator>
#include <stdexcept>
#include <sys/random.h>

namespace Ostrel::Tool::View {

namespace {

/// Whether \p a and \p b are equal, in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false; // the length of the token is no secret
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A differing bit stays set to the end, so the loop has no early exit that would reveal
        // how many leading characters were right.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

/// Whether \p host (a Host header without its port) is an IP address rather than a name.
bool isIpAddress(const std::string& host) {
    std::array<unsigned char, 16> buffer{};
    // IPv6 addresses stand in brackets in a Host header, and inet_pton takes them without. It
    // returns 1 only for a well-formed address, so a name is never looked up.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buffer.data()) == 1;
    }
    return inet_pton(AF_INET, host.c_str(), buffer.data()) == 1;
}

bool isPost(const httplib::Request& request) {
    return request.method == "POST";
}

bool carriesBody(const httplib::Request& request) {
    // The length is compared as text, so any spelling other than a plain "0" counts as a body.
    return request.has_header("Transfer-Encoding") ||
           (request.has_header("Content-Length") &&
            request.get_header_value("Content-Length") != "0");
}

std::string mediaType(const httplib::Request& request) {
    std::string type = request.get_header_value("Content-Type");
    // Parameters are cut off: "Application/JSON; charset=utf-8" becomes "application/json".
    // Without a semicolon the whole value is kept.
    type = type.substr(0, type.find(';'));
    type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

std::optional<Refusal> refuse(int status, std::string message) {
    return Refusal{status, std::move(message)};
}

} // namespace

std::string hostForm(const std::string& address) {
    // A colon marks an IPv6 address, which needs brackets so that a port can follow it
    // unambiguously.
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

bool isLoopback(const std::string& address) {
    // Compares text, so another spelling of a listed address is not recognised.
    return std::find(std::begin(s_loopbackAddresses), std::end(s_loopbackAddresses), address) !=
           std::end(s_loopbackAddresses);
}

std::string noSuchResourceMessage(const httplib::Request& request) {
    return "no such resource: " + Text::printable(request.method) + " " +
           Text::printable(request.path);
}

std::string tooLargeMessage(std::size_t maxBodyBytes) {
    return "the request body is larger than " + Text::decimal(maxBodyBytes) + " bytes";
}

std::string newToken() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal. The loop
        // asks for the rest, and an interruption adds nothing and is retried.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("no random numbers for the page's token: ") +
                                     std::strerror(errno));
        }
        filled += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    static constexpr char s_digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        // High half first: byte 0xa7 becomes "a7", so 16 bytes give 32 digits.
        token += s_digits[byte >> 4];
        token += s_digits[byte & 0xf];
    }
    return token;
}

RequestGuard::RequestGuard(std::string token, std::size_t maxBodyBytes)
    : m_token(std::move(token)), m_maxBodyBytes(maxBodyBytes) {}

void RequestGuard::listenOn(const std::string& bind, int port) {
    m_port = port;
    // Cleared so that a second call replaces the accepted values. The loopback forms come first,
    // so the first of them is the address named in the refusal message; a bind address that
    // repeats one does no harm to the search.
    m_hosts.clear();
    std::vector<std::string> names;
    for (const char* loopback : s_loopbackAddresses) {
        names.push_back(hostForm(loopback));
    }
    names.push_back(hostForm(bind));
    for (const std::string& name : names) {
        m_hosts.push_back(name + ":" + Text::decimal(port));
        if (port == 80) {
            m_hosts.push_back(name); // a browser leaves out the default port
        }
    }
    m_anyAddress = bind == "0.0.0.0" || bind == "::";
}

std::optional<Refusal> RequestGuard::refusal(const httplib::Request& request) const {
    // The order matters: changeRefusal compares Origin with the Host header, which means something
    // only once hostRefusal has accepted that header.
    for (auto check : {&RequestGuard::hostRefusal, &RequestGuard::routeRefusal,
                       &RequestGuard::tokenRefusal, &RequestGuard::changeRefusal}) {
        if (std::optional<Refusal> refused = (this->*check)(request)) {
            return refused;
        }
    }
    return std::nullopt;
}

std::optional<Refusal> RequestGuard::hostRefusal(const httplib::Request& request) const {
    const std::string host = request.get_header_value("Host");
    // A missing or repeated Host is refused, as it would be unclear which value counts.
    if (request.get_header_value_count("Host") == 1) {
        if (std::find(m_hosts.begin(), m_hosts.end(), host) != m_hosts.end()) {
            return std::nullopt;
        }
        const std::string suffix = ":" + Text::decimal(m_port);
        // When bound to every address, the one a client used is not known in advance, so any IP
        // address with the right port passes. Names do not: another site can make its own name
        // resolve to this machine, and its pages would then count as same-origin.
        if (m_anyAddress && host.size() > suffix.size() &&
            host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            isIpAddress(host.substr(0, host.size() - suffix.size()))) {
            return std::nullopt;
        }
    }
    return refuse(403, "the Host header " + Text::quoted(Text::printable(host)) +
                           " is not this server's address (" + m_hosts.front() + ")");
}

std::optional<Refusal> RequestGuard::routeRefusal(const httplib::Request& request) const {
    const bool changesSettings = isPost(request) && request.path == "/api/config";
    // Only POST /api/config may carry a body. Everything else must be a GET or HEAD without one,
    // so the length checks below matter for that one route.
    if (!changesSettings &&
        (carriesBody(request) || (request.method != "GET" && request.method != "HEAD"))) {
        return refuse(404, noSuchResourceMessage(request));
    }
    if (request.has_header("Content-Length")) {
        const auto length =
            Text::wholeNumber<unsigned long long>(request.get_header_value("Content-Length"));
        if (!length) {
            return refuse(400, "the Content-Length is not a number of bytes");
        }
        if (*length > m_maxBodyBytes) {
            return refuse(413, tooLargeMessage(m_maxBodyBytes));
        }
    }
    return std::nullopt;
}

std::optional<Refusal> RequestGuard::tokenRefusal(const httplib::Request& request) const {
    // A prefix test: rfind from position 0 can match only at the start.
    if (request.path.rfind("/api/", 0) != 0) {
        return std::nullopt; // the page itself holds no secret
    }
    std::string given = request.get_header_value(s_tokenHeader);
    // The query form serves requests that cannot set headers, such as opening an address in a
    // browser. A change must use the header, and a header that is present takes precedence over
    // the parameter.
    if (!request.has_header(s_tokenHeader) && !isPost(request) && request.has_param("token")) {
        given = request.get_param_value("token");
    }
    if (!request.has_header(s_tokenHeader) && given.empty()) {
        return refuse(403, isPost(request)
                               ? std::string("a change needs the token in the ") + s_tokenHeader +
                                     " header"
                               : "this request needs the token: open the address ostrel view "
                                 "printed (it ends in ?token=...)");
    }
    if (!sameSecret(given, m_token)) {
        return refuse(403, "the token does not match this run's: open the address ostrel view "
                           "printed");
    }
    return std::nullopt;
}

std::optional<Refusal> RequestGuard::changeRefusal(const httplib::Request& request) const {
    if (!isPost(request)) {
        return std::nullopt;
    }
    // Browsers send Origin with a POST, while command-line clients usually do not, so its absence
    // is accepted; the token is still required of them.
    if (request.has_header("Origin")) {
        const std::string origin = request.get_header_value("Origin");
        if (origin != "http://" + request.get_header_value("Host")) {
            return refuse(403, "a change from another site (Origin " +
                                   Text::quoted(Text::printable(origin)) + ") is refused");
        }
    }
    // An HTML form cannot send this type, and a script from another origin must first ask
    // permission with a preflight request.
    if (mediaType(request) != "application/json") {
        return refuse(415,
                      "a change must be sent as application/json, not " +
                          Text::quoted(Text::printable(request.get_header_value("Content-Type"))));
    }
    return std::nullopt;
}

} // namespace Ostrel::Tool::View
