#ifndef OSTREL_TRANSPORT_SRC_MESSAGECHECK_H
#define OSTREL_TRANSPORT_SRC_MESSAGECHECK_H

// Private to the transport and its tests: the message check as it reads each detail's "metadata"
// text when it does not read it in place. checkMessage reads a metadata text where it stands in
// frame 0, through its escapes, whenever it can tell all about it that way; any text it cannot
// (a fault, a \u escape, an exponent, deep nesting) it unescapes and reads a second time, as this
// function does for every text. Both give every message the same verdict and the same error,
// which the tests check against this one.

#include <Ostrel/Transport/WireFormat.h>
#include <string_view>
#include <vector>

namespace Ostrel::Transport::internal {

/// checkMessage with every detail's "metadata" text unescaped, then read as JSON.
MessageCheck checkMessageUnescapingMetadata(const std::vector<std::string_view>& frames);

} // namespace Ostrel::Transport::internal

#endif
