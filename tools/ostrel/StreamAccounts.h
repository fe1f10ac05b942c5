#ifndef OSTREL_TOOL_STREAMACCOUNTS_H
#define OSTREL_TOOL_STREAMACCOUNTS_H

// The per-endpoint part of `ostrel stream`'s summary: what each carrier sent, dropped and did not
// deliver, and for a shared-memory endpoint what each consumer got, as text lines and as the
// "endpoints" array of --json; and the losses among those that make the exit code 1.

#include <Ostrel/Transport/Carrier.h>
#include <cstdint>
#include <string>
#include <vector>

namespace Ostrel::Tool {

/// What one endpoint of a stream did, read from its sender once the stream ended.
struct EndpointResult {
    std::string endpoint;
    bool shm = false; ///< the shared-memory carrier
    bool pub = false; ///< a ZeroMQ PUB sender
    Transport::SenderStats stats;
    std::uint64_t undelivered = 0; ///< images it had not delivered when the stream waited for them
    std::vector<Transport::ConsumerAccount> consumers; ///< shared memory: in connection order
};

/// \p sender's result, \p pub its pattern, \p undelivered what its drain returned.
EndpointResult endpointResultOf(const Transport::Sender& sender, bool pub,
                                std::uint64_t undelivered);

/// One line per endpoint and one per consumer of a shared-memory endpoint, each starting with
/// "\nostrel stream: <endpoint>: ", for appending to the summary line:
///   "sent 20, dropped 0, undelivered 0[, to 2 subscribers][, unheard 0]"
///   "consumer 1 (pid 123, lossless): delivered 20, dropped 0, skipped 0, unreleased 0; <ended>"
/// where <ended> is "connected" or how the consumer ended.
std::string endpointLines(const std::vector<EndpointResult>& endpoints);

/// The "endpoints" array of the --json summary: per endpoint its endpoint, sent, dropped,
/// undelivered, unheard (and subscribers for PUB), for shared memory copied_parts and a
/// "consumers" array (number, pid, policy, delivered, dropped, skipped, unreleased, connected,
/// ended).
std::string endpointsJson(const std::vector<EndpointResult>& endpoints);

/// One line per lossless consumer that had images dropped for it: it asked for every image, so
/// these are losses (a latest consumer's skipped images are not).
std::vector<std::string> consumerLosses(const std::vector<EndpointResult>& endpoints);

} // namespace Ostrel::Tool

#endif // OSTREL_TOOL_STREAMACCOUNTS_H
