/*
 * Takes a snapshot of each sender's counters and renders the snapshots in three ways: summary
 * text, a JSON array and messages about losses. endpointResultOf() does the copying, so the
 * renderers work on plain values and need no sender. The shm and pub flags it sets decide which
 * counters the text and the JSON show.
 */
#include "StreamAccounts.h"

#include <Ostrel/Common/Text.h>
#include <nlohmann/json.hpp>

namespace Ostrel::Tool {

namespace {

using Json = nlohmann::ordered_json;

/// "consumer 1 (pid 123, lossless)"
std::string consumerName(const Transport::ConsumerAccount& consumer) {
    return "consumer " + Text::decimal(consumer.number) + " (pid " + Text::decimal(consumer.pid) +
           ", " + Transport::nameOf(consumer.policy) + ")";
}

std::string consumerLine(const Transport::ConsumerAccount& consumer) {
    // The end reason is shown only once the consumer is no longer connected, and goes through
    // Text::printable like the endpoint names.
    return consumerName(consumer) + ": delivered " + Text::decimal(consumer.delivered) +
           ", dropped " + Text::decimal(consumer.dropped) + ", skipped " +
           Text::decimal(consumer.skipped) + ", unreleased " + Text::decimal(consumer.unreleased) +
           "; " + (consumer.connected ? std::string("connected") : Text::printable(consumer.ended));
}

// Both "connected" and "ended" are written whatever the state, and "ended" is the raw text, since
// the JSON dump does its own escaping.
Json consumerJson(const Transport::ConsumerAccount& consumer) {
    return Json{{"number", consumer.number},
                {"pid", consumer.pid},
                {"policy", Transport::nameOf(consumer.policy)},
                {"delivered", consumer.delivered},
                {"dropped", consumer.dropped},
                {"skipped", consumer.skipped},
                {"unreleased", consumer.unreleased},
                {"connected", consumer.connected},
                {"ended", consumer.ended}};
}

} // namespace

EndpointResult endpointResultOf(const Transport::Sender& sender, bool pub,
                                std::uint64_t undelivered) {
    EndpointResult result;
    result.endpoint = sender.endpoint();
    // The carrier is judged from the endpoint's own text, and pub is cleared for shared memory.
    // The two flags are therefore never both true, whatever pattern the caller passed.
    result.shm = Transport::isSharedMemoryEndpoint(result.endpoint);
    result.pub = pub && !result.shm;
    result.stats = sender.stats();
    result.undelivered = undelivered;
    result.consumers = sender.consumers();
    return result;
}

std::string endpointLines(const std::vector<EndpointResult>& endpoints) {
    std::string text;
    for (const EndpointResult& endpoint : endpoints) {
        // The line break leads rather than trails, so the result can be appended straight to a
        // summary line and leaves the last line open for the caller to end. The same start serves
        // the endpoint's line and its consumers' lines.
        const std::string start = "\nostrel stream: " + Text::printable(endpoint.endpoint) + ": ";
        text += start + "sent " + Text::decimal(endpoint.stats.sent) + ", dropped " +
                Text::decimal(endpoint.stats.dropped) + ", undelivered " +
                Text::decimal(endpoint.undelivered);
        if (endpoint.pub) {
            text += ", to " + Text::decimal(endpoint.stats.peakSubscribers) + " subscribers";
        }
        // An endpoint that is neither PUB nor shared memory gets no "unheard" here, though
        // endpointsJson() writes that count for every endpoint.
        if (endpoint.pub || endpoint.shm) {
            text += ", unheard " + Text::decimal(endpoint.stats.unheard);
        }
        if (endpoint.shm) {
            text += ", " + Text::decimal(endpoint.consumers.size()) +
                    (endpoint.consumers.size() == 1 ? " consumer" : " consumers");
        }
        for (const Transport::ConsumerAccount& consumer : endpoint.consumers) {
            text += start + consumerLine(consumer);
        }
    }
    return text;
}

std::string endpointsJson(const std::vector<EndpointResult>& endpoints) {
    Json array = Json::array();
    for (const EndpointResult& endpoint : endpoints) {
        Json entry{{"endpoint", endpoint.endpoint},
                   {"sent", endpoint.stats.sent},
                   {"dropped", endpoint.stats.dropped},
                   {"undelivered", endpoint.undelivered},
                   {"unheard", endpoint.stats.unheard}};
        // Keys that do not apply are left out rather than written as null or 0, so a reader must
        // test for them. A shared-memory endpoint that had no consumers still gets an empty
        // "consumers" array.
        if (endpoint.pub) {
            entry["subscribers"] = endpoint.stats.peakSubscribers;
        }
        if (endpoint.shm) {
            entry["copied_parts"] = endpoint.stats.copiedParts;
            Json consumers = Json::array();
            for (const Transport::ConsumerAccount& consumer : endpoint.consumers) {
                consumers.push_back(consumerJson(consumer));
            }
            entry["consumers"] = std::move(consumers);
        }
        array.push_back(std::move(entry));
    }
    // Endpoint names and end reasons may hold bytes that are not UTF-8; these are replaced, where
    // the default handler would throw. The indent of -1 keeps the array on one line, fit for
    // embedding in a larger object.
    return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<std::string> consumerLosses(const std::vector<EndpointResult>& endpoints) {
    std::vector<std::string> losses;
    for (const EndpointResult& endpoint : endpoints) {
        for (const Transport::ConsumerAccount& consumer : endpoint.consumers) {
            // Both conditions count: a lossless consumer with dropped 3 yields a line beginning "3
            // images were dropped for consumer 1", while one with dropped 0, or a consumer of
            // another policy, yields none. An empty result thus means no losses.
            if (consumer.policy == Transport::ConsumerPolicy::Lossless && consumer.dropped > 0) {
                losses.push_back(Text::decimal(consumer.dropped) + " images were dropped for " +
                                 consumerName(consumer) + " of " +
                                 Text::printable(endpoint.endpoint) +
                                 ": its queue was full (--drop); a consumer that may fall "
                                 "behind can take --policy latest");
            }
        }
    }
    return losses;
}

} // namespace Ostrel::Tool
