#ifndef OSTREL_TRANSPORT_SRC_INPLACEMETADATA_H
#define OSTREL_TRANSPORT_SRC_INPLACEMETADATA_H

// Private to the wire format: the fast path of the message check, which reads each detail's
// "metadata" text where it stands in frame 0, through frame 0's escapes, instead of unescaping it
// into a string and reading it a second time. It gives up on anything outside a subset it reads
// completely, and then the general reader reads the text and names its fault, so both paths give
// every message the same verdict.

#include "MessageDocument.h"

namespace Ostrel::Transport::internal {

/// Reads the metadata text whose opening quote in frame 0 is right before \p at (frame 0 ends at
/// \p end) through frame 0's escapes. Returns the byte past the text's closing quote, with the
/// root's last "crc32" member in \p crc32 (its kind Absent when there is none), when the text is
/// a JSON object that JsonReader accepts, written within the subset read here: no \u escape (in
/// the frame or in the text), no number with an exponent or longer than 32 characters, no
/// integer beyond 18 digits (19 when not negative), at most 64 levels of nesting. Returns null
/// for anything else, faults included: the caller then reads the text with JsonReader.
/// Never throws; never reads outside [\p at, \p end).
const char* readMetadataInPlace(const char* at, const char* end, Value& crc32) noexcept;

} // namespace Ostrel::Transport::internal

#endif // OSTREL_TRANSPORT_SRC_INPLACEMETADATA_H
