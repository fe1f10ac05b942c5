#ifndef OSTREL_TOOL_OPTIONS_H
#define OSTREL_TOOL_OPTIONS_H

// Options whose values the tool checks itself before a command runs: numbers (counts, seconds,
// queue lengths, milliseconds) against one table of ranges, and ZeroMQ endpoints. A value that
// does not pass is a usage error (exit code 2) whose message names the option, the value and what
// it must be.

#include <Ostrel/Common/Text.h>
#include <Ostrel/Transport/Carrier.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace Ostrel::Tool {

/// The kinds of numbers options take; Options.cpp holds the range of each.
enum class Number {
    ImageLimit,         ///< images to take: a whole number, 0 for no limit
    GrabCount,          ///< images to grab: 1 to 1,000,000
    Seconds,            ///< a time limit: any number of seconds from 0 up (see s_foreverSeconds)
    QueueLength,        ///< a high-water mark in images: 1 to 1,000,000
    LingerMilliseconds, ///< 0 to 3,600,000
    FrameBytes,         ///< a size in bytes: 0 (no limit) to 2^63 - 1
    Mebibytes,          ///< a size in MiB: 0 (no limit) to 1,048,576 (1 TiB)
    Port,               ///< a TCP port: 0 (any free one) to 65535
};

/// The longest time limit in seconds (about 31 years): a larger one, "inf" included, means
/// "practically forever" and is taken as this, so that adding it to a clock never overflows.
constexpr double s_foreverSeconds = 1e9;

/// Adds an option \p names (for example "-n,--count") that takes a \p kind number into \p target
/// and shows its default in --help. "nan", negative or empty seconds, whole numbers with a sign,
/// a fraction or out of range are refused as usage errors.
CLI::Option* addNumberOption(CLI::App& command, const std::string& names, std::uint64_t& target,
                             Number kind, const std::string& description);
CLI::Option* addNumberOption(CLI::App& command, const std::string& names, int& target, Number kind,
                             const std::string& description);
CLI::Option* addNumberOption(CLI::App& command, const std::string& names, double& target,
                             Number kind, const std::string& description);

/// Adds "-e,--endpoint": a ZeroMQ endpoint TRANSPORT://ADDRESS or the shared-memory carrier's
/// shm://PATH, PATH a non-empty file path (a usage error naming both forms when the transport is
/// missing, as in "127.0.0.1:5555"); for TCP, HOST:PORT with a port from 0 to 65535 or "*"
/// (ZeroMQ would take a larger port modulo 65536). Every command that takes an endpoint adds it
/// with this, so that they all check it alike.
CLI::Option* addEndpointOption(CLI::App& command, std::string& target,
                               const std::string& description);

/// Adds "-e,--endpoint" as above, repeatable: each endpoint given goes into \p target, each
/// checked alike; \p fallback is the endpoint --help shows as the default (used when none given).
CLI::Option* addEndpointOption(CLI::App& command, std::vector<std::string>& target,
                               const std::string& fallback, const std::string& description);

/// Adds "--policy lossless|latest" into \p target, whose value is the default shown in --help;
/// another text is a usage error naming both.
CLI::Option* addPolicyOption(CLI::App& command, Transport::ConsumerPolicy& target,
                             const std::string& description);

/// Adds "--group NAME": the id of the local group NAME (or of the group whose id NAME is) into
/// \p target; a group the system does not know is a usage error.
CLI::Option* addGroupOption(CLI::App& command, std::optional<unsigned>& target,
                            const std::string& description);

/// \p seconds as the user would write them, to the millisecond (Ostrel/Common/Text.h).
using Text::secondsText;

/// \p seconds (as an option of kind Number::Seconds holds it: 0 to s_foreverSeconds) as a clock
/// duration.
std::chrono::steady_clock::duration durationOf(double seconds);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_OPTIONS_H
