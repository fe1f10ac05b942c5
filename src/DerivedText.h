#ifndef OSTREL_SDK_SRC_DERIVEDTEXT_H
#define OSTREL_SDK_SRC_DERIVEDTEXT_H

// Private to the library: the shared machinery of a record that keeps free-form data twice, as a
// structured inner Object under a hidden key and as that Object's JSON text under a visible key
// (a detail's "_metadataObject"/"metadata", a document's "_customFieldsObject"/"customfields").
//
// Every change here has the strong guarantee: whatever can throw (copying the value, inserting
// keys, rendering the text) happens before anything is committed or is rolled back, so a
// failure leaves the record and its inner Object exactly as they were.

#include <Ostrel/SDK/Object.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace Ostrel::SDK {
inline namespace v1 {
namespace internal {

/// The inner Object held under \p hiddenKey of \p record.
///
/// The record's own Object is refused as well: its entries would be the record's own, so the
/// text key and the changed key could be one entry, which erasing frees while it is written.
/// \throws std::logic_error naming \p hiddenKey when the key is missing, does not hold a non-null
///         Object pointer, or holds the record's own Object.
inline std::shared_ptr<Object> innerObject(const Object& record, const std::string& hiddenKey,
                                           const char* operation) {
    const auto& entries = record.values();
    const auto found = entries.find(hiddenKey);
    if (found != entries.end()) {
        if (const auto* inner = std::get_if<std::shared_ptr<Object>>(&found->second);
            inner != nullptr && *inner) {
            if (inner->get() == &record) {
                throw std::logic_error(std::string(operation) + ": \"" + hiddenKey +
                                       "\" holds the record's own Object, not a separate one");
            }
            // A copy, so the inner Object outlives any change made to the entry itself.
            return *inner;
        }
    }
    throw std::logic_error(std::string(operation) + ": \"" + hiddenKey +
                           "\" does not hold an Object");
}

/// A copy of \p value, made as its alternative first and then moved into a new value.
///
/// Copy-constructing an ObjectValue directly must be avoided wherever memory may run out:
/// libstdc++ 12 takes variants of these alternatives as never valueless, so when copying the
/// alternative throws std::bad_alloc, the half-built variant is destroyed through an unset index
/// and the process crashes instead of seeing the exception. Here the only step that can throw
/// runs before any variant exists, and moving the copy in cannot throw.
inline ObjectValue copyValue(const ObjectValue& value) {
    return std::visit(
        [](const auto& alternative) {
            auto copy = alternative;
            return ObjectValue(std::in_place_type<decltype(copy)>, std::move(copy));
        },
        value);
}

/// Brings \p textKey of \p record in step with \p inner: erased while \p inner is empty, its
/// JSON text otherwise. Strong guarantee.
inline void rederiveText(Object& record, const std::string& textKey,
                         const std::shared_ptr<Object>& inner) {
    if (inner->isEmpty()) {
        record.erase(textKey);
        return;
    }
    std::string text = Object::toString(inner);
    // operator[] leaves the record unchanged when it fails; moving a string in cannot fail.
    record[textKey] = std::move(text);
}

/// Sets \p key of the inner Object to \p value and re-derives \p textKey. Strong guarantee: a
/// failure (memory, or a rendering error such as a value that makes a cycle) restores the
/// previous value, or removes the key when it was new.
inline void setInnerValue(Object& record, const std::string& hiddenKey, const std::string& textKey,
                          const char* operation, const std::string& key, const ObjectValue& value) {
    const std::shared_ptr<Object> inner = innerObject(record, hiddenKey, operation);
    ObjectValue incoming = copyValue(value);

    // Make room for the text first: once the value is in, nothing may fail after the render.
    const bool hadText = record.contains(textKey);
    ObjectValue& textSlot = record[textKey];
    try {
        const bool hadKey = inner->contains(key);
        ObjectValue& slot = (*inner)[key];
        slot.swap(incoming); // `incoming` now holds the previous value
        try {
            std::string text = Object::toString(inner);
            textSlot = std::move(text);
        } catch (...) {
            if (hadKey) {
                slot.swap(incoming);
            } else {
                inner->erase(key);
            }
            throw;
        }
    } catch (...) {
        if (!hadText) {
            record.erase(textKey);
        }
        throw;
    }
}

/// Erases \p key from the inner Object (a missing key is no error) and re-derives \p textKey.
/// Strong guarantee: the new text is rendered from a shallow copy without the key before the
/// inner Object is touched, so a failure changes nothing. (The copy is made entry by entry with
/// copyValue: the implicit copy of an Object copy-constructs every value.)
inline void eraseInnerValue(Object& record, const std::string& hiddenKey,
                            const std::string& textKey, const char* operation,
                            const std::string& key) {
    const std::shared_ptr<Object> inner = innerObject(record, hiddenKey, operation);
    if (!inner->contains(key)) {
        rederiveText(record, textKey, inner);
        return;
    }
    auto remaining = std::make_shared<Object>();
    for (const auto& [name, entry] : inner->values()) {
        if (name != key) {
            (*remaining)[name] = copyValue(entry);
        }
    }
    if (remaining->isEmpty()) {
        inner->erase(key);
        record.erase(textKey);
        return;
    }
    std::string text = Object::toString(remaining);
    ObjectValue& textSlot = record[textKey];
    inner->erase(key);
    textSlot = std::move(text);
}

} // namespace internal
} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_SRC_DERIVEDTEXT_H
