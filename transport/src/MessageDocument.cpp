// The document model of the message check: the JSON reader's handlers that keep the members of
// frame 0 and of a metadata text the check reads, and drop everything else as it is read. Frame
// 0's handler hands each kept entry's "metadata" text to the in-place reader first.

#include "MessageDocument.h"

#include "InPlaceMetadata.h"

namespace Ostrel::Transport::internal {

namespace {

/// What both readers share: the depth of the next value, and the member whose value is kept
/// (the target). \p Derived chooses targets by key and depth (targetOf), sees the kind and depth
/// of every value (seen) and the depth left when a container closes (left).
template <typename Derived> class MemberReader {
public:
    void beginObject() { enter(Kind::Object); }
    void beginArray() { enter(Kind::Array); }
    void endContainer() {
        --m_depth;
        self().left(m_depth);
    }
    void key(std::string_view name) { m_target = self().targetOf(name, m_depth); }
    /// Whether the next text is kept: the others are only checked.
    bool keepsText() const { return m_target != nullptr; }
    void text(std::string_view value) {
        if (m_target != nullptr) {
            m_target->text.assign(value);
        }
        store(Kind::Text);
    }
    void integer(std::int64_t value) {
        if (m_target != nullptr) {
            m_target->integer = value;
        }
        store(Kind::Integer);
    }
    void unsignedInteger(std::uint64_t value) {
        if (m_target != nullptr) {
            m_target->unsignedValue = value;
        }
        store(Kind::Unsigned);
    }
    void scalar(Kind kind) { store(kind); }
    /// Texts are read by the JSON reader unless a derived reader says otherwise.
    bool readsInPlace(const char*& /*at*/, const char* /*end*/) { return false; }

protected:
    /// The next value, a text, was read in place: its kind is kept, its text is not.
    void textReadInPlace() {
        if (m_target != nullptr) {
            m_target->text.clear();
        }
        store(Kind::Text);
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }

    void enter(Kind kind) {
        store(kind);
        ++m_depth;
    }
    void store(Kind kind) {
        self().seen(kind, m_depth);
        if (m_target != nullptr) {
            m_target->kind = kind;
            m_target = nullptr;
        }
    }

    std::size_t m_depth = 0;   ///< containers open around the next value
    Value* m_target = nullptr; ///< the member whose value comes next, when it is kept
};

/// Keeps the root's "version", "count" and "detail" of frame 0 and, of each "detail" entry, the
/// members the check reads. Of the entries it keeps no more than the message has buffer frames
/// and only counts the others: an array that long fails the check anyway, and a record per entry
/// is a record of some 400 bytes, where a hostile sender spends two bytes of text ("0,").
class DocumentReader : public MemberReader<DocumentReader> {
public:
    /// \p inPlace: each kept entry's "metadata" text is read where it stands (readMetadataInPlace)
    /// rather than unescaped into the entry and read again by checkPart.
    DocumentReader(Document& document, std::size_t maxEntries, bool inPlace)
        : m_document(document), m_maxEntries(maxEntries), m_inPlace(inPlace) {}

    Value* targetOf(std::string_view name, std::size_t depth) {
        if (depth == 1) {
            m_detailNext = name == "detail";
            return name == "version" ? &m_document.version
                   : name == "count" ? &m_document.count
                                     : nullptr;
        }
        m_metadataNext = false;
        if (depth != 3 || !m_inDetail || !m_keepEntry) {
            return nullptr;
        }
        Entry& entry = m_document.entries.back();
        if (name == "metadata") {
            // A later "metadata" replaces what an earlier one held.
            entry.metadataRead = false;
            m_metadataNext = m_inPlace;
        }
        return name == "id"          ? &entry.id
               : name == "timestamp" ? &entry.timestamp
               : name == "seq"       ? &entry.seq
               : name == "width"     ? &entry.width
               : name == "height"    ? &entry.height
               : name == "format"    ? &entry.format
               : name == "metadata"  ? &entry.metadata
                                     : nullptr;
    }

    void seen(Kind kind, std::size_t depth) {
        m_metadataNext = false; // a "metadata" that is not text, or a text that was not
        if (depth == 0) {
            m_document.kind = kind;
        } else if (depth == 1 && m_detailNext) {
            // "detail" again replaces what an earlier "detail" held.
            m_detailNext = false;
            m_document.detail = kind;
            m_document.entryCount = 0;
            m_document.entries.clear();
            m_inDetail = kind == Kind::Array;
            const Value& count = m_document.count;
            if (m_inDetail && count.kind == Kind::Unsigned && count.unsignedValue <= m_maxEntries) {
                m_document.entries.reserve(static_cast<std::size_t>(count.unsignedValue));
            }
        } else if (depth == 2 && m_inDetail) {
            ++m_document.entryCount;
            m_keepEntry = m_document.entries.size() < m_maxEntries;
            if (m_keepEntry) {
                m_document.entries.emplace_back().kind = kind;
            }
        }
    }

    void left(std::size_t depth) {
        if (depth == 1) {
            m_inDetail = false;
        }
    }

    /// A kept entry's "metadata" text is read where it stands when readMetadataInPlace can tell all
    /// about it; otherwise the JSON reader reads it as before and checkPart reads it again.
    bool readsInPlace(const char*& at, const char* end) {
        if (!m_metadataNext) {
            return false;
        }
        m_metadataNext = false;
        Entry& entry = m_document.entries.back();
        const char* after = readMetadataInPlace(at, end, entry.metadataCrc32);
        if (after == nullptr) {
            return false;
        }
        at = after;
        entry.metadataRead = true;
        textReadInPlace();
        return true;
    }

private:
    Document& m_document;
    std::size_t m_maxEntries;
    bool m_inPlace;
    bool m_metadataNext = false; ///< the next value is a kept entry's "metadata", read in place
    bool m_detailNext = false;   ///< the next value is the root's "detail"
    bool m_inDetail = false;     ///< inside the root's "detail" array
    bool m_keepEntry = false;    ///< the current "detail" entry is kept
};

/// Keeps the kind of a metadata text's root and its "crc32" member.
class MetadataReader : public MemberReader<MetadataReader> {
public:
    MetadataValues values;

    Value* targetOf(std::string_view name, std::size_t depth) {
        return depth == 1 && name == "crc32" ? &values.crc32 : nullptr;
    }
    void seen(Kind kind, std::size_t depth) {
        if (depth == 0) {
            values.root = kind;
        }
    }
    void left(std::size_t /*depth*/) {}
};

} // namespace

void readDocument(std::string_view frame, std::size_t maxEntries, bool inPlace,
                  Document& document) {
    DocumentReader reader(document, maxEntries, inPlace);
    readJson(frame, "frame 0", reader);
}

MetadataValues readMetadataText(std::string_view text, const std::string& what) {
    MetadataReader reader;
    readJson(text, what, reader);
    return reader.values;
}

} // namespace Ostrel::Transport::internal
