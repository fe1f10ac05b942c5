#ifndef OSTREL_TRANSPORT_SRC_MESSAGEDOCUMENT_H
#define OSTREL_TRANSPORT_SRC_MESSAGEDOCUMENT_H

// Private to the wire format: what the message check keeps of frame 0 and of each detail's
// metadata text, read in one pass each. Only the members the check looks at are kept, so that a
// hostile document costs no more memory than its own size, whatever it holds.

#include "JsonReader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Ostrel::Transport::internal {

/// One member value the check reads: its kind, and its number or text when it has one. A key
/// that occurs twice in an object keeps its last value, as a parsed document would.
struct Value {
    Kind kind = Kind::Absent;
    std::int64_t integer = 0;        ///< when Integer
    std::uint64_t unsignedValue = 0; ///< when Unsigned
    std::string text;                ///< when Text
};

/// What the check needs of one entry of "detail".
struct Entry {
    Kind kind = Kind::Absent;
    Value id, timestamp, seq, width, height, format, metadata;
    /// "metadata" was read where it stands in frame 0 and is a JSON object (its text is then not
    /// kept); metadataCrc32 is its "crc32" member.
    bool metadataRead = false;
    Value metadataCrc32;
};

/// What the check needs of frame 0.
struct Document {
    Kind kind = Kind::Absent;
    Value version, count;
    Kind detail = Kind::Absent;
    std::size_t entryCount = 0; ///< entries of "detail", when it is an array
    std::vector<Entry> entries; ///< the first of them, at most one per buffer frame
};

/// What the check needs of a detail's metadata text: the kind of its root and its "crc32".
struct MetadataValues {
    Kind root = Kind::Absent;
    Value crc32;
};

/// Reads frame 0 into \p document, keeping at most \p maxEntries "detail" entries (the others
/// are only counted). With \p inPlace, each kept entry's "metadata" text is read where it stands
/// whenever readMetadataInPlace can tell all about it; otherwise it is kept in the entry's
/// metadata, unescaped, for readMetadataText.
/// \throws CheckFailure naming the first fault of frame 0 as JSON text.
void readDocument(std::string_view frame, std::size_t maxEntries, bool inPlace, Document& document);

/// Reads the metadata text \p text (unescaped); \p what names it in errors.
/// \throws CheckFailure naming the first fault of \p text as JSON text.
MetadataValues readMetadataText(std::string_view text, const std::string& what);

} // namespace Ostrel::Transport::internal

#endif // OSTREL_TRANSPORT_SRC_MESSAGEDOCUMENT_H
