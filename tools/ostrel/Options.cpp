/*
 * Checks option values while CLI11 parses the command line, so that a command starts with values
 * already in range. Number options share one path: addChecked looks up the kind's rule, attaches a
 * validator built from it and takes the help's type name from the same row. Endpoints, policies
 * and groups have validators of their own. A validator returns an empty string to accept a value
 * and the error message to refuse it. Targets are bound by reference, so they must outlive the
 * parsing.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <Ostrel/Common/Text.h>
#include <Ostrel/Transport/Carrier.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <grp.h>
#include <limits>
#include <vector>

namespace Ostrel::Tool {

namespace {

struct NumberRule {
    Number kind;
    bool whole;                 // whole numbers only; otherwise any decimal number from min up
    // Both limits are inclusive and are read by parseWhole alone; a rule with whole set to false
    // goes to parseSeconds, which takes no rule, so its zeros here have no effect.
    unsigned long long minimum; // for whole numbers
    unsigned long long maximum;
    const char* expected; // what the message says a value must be
    const char* typeName; // what --help shows
};

// Rows are found by kind, so their order is free, but a new Number needs a row before an option
// can use it. A maximum must also fit the target the option writes to: 1000000 fits an int, while
// the 64-bit limits need a std::uint64_t.
constexpr NumberRule s_numberRules[] = {
    {Number::ImageLimit, true, 0, std::numeric_limits<std::uint64_t>::max(),
     "a whole number from 0 (no limit) to 18446744073709551615", "N"},
    {Number::GrabCount, true, 1, 1000000, "a whole number from 1 to 1000000", "N"},
    {Number::Seconds, false, 0, 0, "a number of seconds, 0 or more", "SECONDS"},
    {Number::QueueLength, true, 1, 1000000, "a whole number from 1 to 1000000", "IMAGES"},
    {Number::LingerMilliseconds, true, 0, 3600000,
     "a whole number of milliseconds from 0 to 3600000", "MS"},
    {Number::FrameBytes, true, 0, std::numeric_limits<std::int64_t>::max(),
     "a whole number of bytes from 0 (no limit) to 9223372036854775807", "BYTES"},
    {Number::Mebibytes, true, 0, 1048576, "a whole number of MiB from 0 (no limit) to 1048576",
     "MIB"},
    {Number::Port, true, 0, 65535, "a TCP port from 0 (any free one) to 65535", "PORT"},
};

// The result refers to the static table, so a validator may keep it for as long as it lives. A
// kind without a row throws while the options are being added, before any value is parsed.
const NumberRule& ruleOf(Number kind) {
    for (const NumberRule& rule : s_numberRules) {
        if (rule.kind == kind) {
            return rule;
        }
    }
    throw std::logic_error("no rule for this kind of number");
}

bool parseWhole(const std::string& text, const NumberRule& rule) {
    unsigned long long value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars skips no blanks and takes no sign for an unsigned value, so " 5", "+5" and "-5"
    // fail. "1.5" stops at the dot and fails the end test, an empty text is an invalid argument,
    // and 18446744073709551616 is reported as out of range instead of wrapping to 0.
    return result.ec == std::errc() && result.ptr == end && value >= rule.minimum &&
           value <= rule.maximum;
}

/// Seconds from 0 up; a larger value than s_foreverSeconds is rewritten as it.
bool parseSeconds(std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    const bool tooLarge = result.ec == std::errc::result_out_of_range && !text.empty() &&
                          text.front() != '-' && result.ptr == end;
    // NaN needs its own test because NaN < 0 is false. The end test refuses trailing text, as in
    // "2.5s".
    if (!tooLarge &&
        (result.ec != std::errc() || result.ptr != end || std::isnan(value) || value < 0)) {
        return false;
    }
    // Changing the text is what changes the option's value, since CLI11 converts it to the target
    // afterwards: "2e9" and "inf" both become "1000000000".
    if (tooLarge || value > s_foreverSeconds) {
        text = Text::fixed(s_foreverSeconds, 0);
    }
    return true;
}

CLI::Validator numberValidator(Number kind) {
    const NumberRule& rule = ruleOf(kind);
    return CLI::Validator(
        [&rule](std::string& text) {
            const bool ok = rule.whole ? parseWhole(text, rule) : parseSeconds(text);
            return ok ? std::string() : "'" + text + "' is not " + rule.expected;
        },
        "");
}

// The validator is attached with transform and not check, because CLI11 discards changes a check
// makes to the text and the cap set by parseSeconds would be lost. capture_default_str reads the
// target at once, so the target must hold its default before the option is added.
template <typename Target>
CLI::Option* addChecked(CLI::App& command, const std::string& names, Target& target, Number kind,
                        const std::string& description) {
    return command.add_option(names, target, description)
        ->transform(numberValidator(kind))
        ->type_name(ruleOf(kind).typeName)
        ->capture_default_str();
}

/// Whether \p scheme names a transport: letters, digits and "+", "-" or "." after a letter, as
/// ZeroMQ's transport names are ("tcp", "ipc", "inproc", "epgm").
bool isTransportName(const std::string& scheme) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return !scheme.empty() && letter(scheme.front()) &&
           std::all_of(scheme.begin(), scheme.end(), [&](char c) {
               return letter(c) || digit(c) || c == '+' || c == '-' || c == '.';
           });
}

constexpr std::string_view s_shmScheme = "shm://";

// Returns the error message, or an empty string when the endpoint is accepted. The steps go from
// general to special: a transport must be there before shared memory and TCP are told apart, and
// the address of another transport, such as ipc, is accepted without being looked at.
std::string endpointProblem(const std::string& endpoint) {
    if (endpoint.empty()) {
        return "the endpoint is empty";
    }
    const std::string::size_type separator = endpoint.find("://");
    if (separator == std::string::npos || !isTransportName(endpoint.substr(0, separator))) {
        return "'" + endpoint +
               "' names no transport: an endpoint is TRANSPORT://ADDRESS, "
               "for TCP tcp://HOST:PORT (say tcp://127.0.0.1:5555), or shm://PATH for shared "
               "memory on this machine (say shm://images.sock)";
    }
    if (Transport::isSharedMemoryEndpoint(endpoint)) {
        return endpoint.size() > s_shmScheme.size()
                   ? std::string()
                   : "'" + endpoint + "' is not shm://PATH (the path of the socket is missing)";
    }
    if (endpoint.compare(0, separator, "tcp") != 0) {
        return {};
    }
    const std::string::size_type colon = endpoint.rfind(':');
    if (colon < separator + 4) { // the only ':' is the scheme's, or the host is empty
        return "'" + endpoint + "' is not tcp://HOST:PORT (the host or the port is missing)";
    }
    const std::string port = endpoint.substr(colon + 1);
    unsigned long value = 0;
    const char* end = port.data() + port.size();
    const auto result = std::from_chars(port.data(), end, value);
    // This test must come before the range test: an empty port also ends at end with an error
    // code, and would be reported as a port out of range.
    if (port.empty()) {
        return "'" + endpoint + "' is not tcp://HOST:PORT (the port is missing)";
    }
    // "70000" is caught by its value. A number too long for unsigned long leaves value at 0, so
    // the error code has to be tested as well. "*" stops before end and passes.
    if (result.ptr == end && (result.ec != std::errc() || value > 65535)) {
        return "'" + endpoint + "': port " + port + " is outside 0..65535";
    }
    return {};
}

CLI::Validator endpointValidator() {
    return CLI::Validator([](std::string& text) { return endpointProblem(text); }, "");
}

} // namespace

CLI::Option* addNumberOption(CLI::App& command, const std::string& names, std::uint64_t& target,
                             Number kind, const std::string& description) {
    return addChecked(command, names, target, kind, description);
}

CLI::Option* addNumberOption(CLI::App& command, const std::string& names, int& target, Number kind,
                             const std::string& description) {
    return addChecked(command, names, target, kind, description);
}

CLI::Option* addNumberOption(CLI::App& command, const std::string& names, double& target,
                             Number kind, const std::string& description) {
    return addChecked(command, names, target, kind, description);
}

CLI::Option* addEndpointOption(CLI::App& command, std::string& target,
                               const std::string& description) {
    return command.add_option("-e,--endpoint", target, description)
        ->check(endpointValidator())
        ->type_name("ENDPOINT")
        ->capture_default_str();
}

// default_str changes only what the help shows. The fallback is not put into target, so the caller
// has to apply it when no endpoint was given.
CLI::Option* addEndpointOption(CLI::App& command, std::vector<std::string>& target,
                               const std::string& fallback, const std::string& description) {
    return command.add_option("-e,--endpoint", target, description)
        ->check(endpointValidator())
        ->type_name("ENDPOINT")
        ->default_str(fallback);
}

// CLI11 runs the check before the callback, so the callback may dereference the result of
// consumerPolicyNamed without testing it. The default shown is read from target here, so target
// must be set beforehand.
CLI::Option* addPolicyOption(CLI::App& command, Transport::ConsumerPolicy& target,
                             const std::string& description) {
    return command
        .add_option_function<std::string>(
            "--policy",
            [&target](const std::string& text) { target = *Transport::consumerPolicyNamed(text); },
            description)
        ->check(CLI::Validator(
            [](std::string& text) {
                return Transport::consumerPolicyNamed(text)
                           ? std::string()
                           : "'" + text + "' is not a policy: lossless or latest";
            },
            ""))
        ->type_name("lossless|latest")
        ->default_str(Transport::nameOf(target));
}

namespace {

/// The id of group \p name (a name, or a number taken as an id); nothing for a group the system
/// does not know.
std::optional<unsigned> groupNamed(const std::string& name) {
    // The lookup stores the entry's strings in this buffer. Only the numeric id leaves the
    // function, so the buffer can go with it.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    unsigned id = 0;
    const char* end = name.data() + name.size();
    const auto number = std::from_chars(name.data(), end, id);
    // The text counts as an id only when all of it is a number that fits an unsigned; "users" or
    // "100a" is looked up by name.
    const int failed = number.ec == std::errc() && number.ptr == end
                           ? getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found)
                           : getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // Both tests are needed: for an unknown group these calls can return 0 and just leave found
    // null.
    if (failed != 0 || !found) {
        return std::nullopt;
    }
    return static_cast<unsigned>(found->gr_gid);
}

} // namespace

// The group is looked up twice, once by the check to accept the name and once by the callback to
// store the id. Without the option on the command line, target keeps the value it had.
CLI::Option* addGroupOption(CLI::App& command, std::optional<unsigned>& target,
                            const std::string& description) {
    return command
        .add_option_function<std::string>(
            "--group", [&target](const std::string& name) { target = groupNamed(name); },
            description)
        ->check(CLI::Validator(
            [](std::string& name) {
                return groupNamed(name) ? std::string()
                                        : "'" + name + "' is not a group of this system";
            },
            ""))
        ->type_name("GROUP");
}

// The cap keeps the cast to an integer count from overflowing: on a 64-bit nanosecond clock 1e9
// seconds are 1e18 ticks, below the limit of about 9.2e18. Fractions of a tick are cut off, and
// 0.25 becomes 250000000 ns.
std::chrono::steady_clock::duration durationOf(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, s_foreverSeconds)));
}

} // namespace Ostrel::Tool
