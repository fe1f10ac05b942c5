/*
 * Maintains the root document that gathers image details, with their count, a timestamp and custom
 * fields, as entries of one Object. addImageDetail changes the detail array, "count" and
 * "timestamp" together, or none of them if it fails. The update methods recompute single entries
 * after the array or the custom fields Object was changed directly. Details are handed out as
 * wrappers that share the stored Objects, so a write through one reaches the document.
 */
#include "DerivedText.h"

#include <Ostrel/SDK/ImageMetadata.h>
#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

const std::string kVersion = "version";
const std::string kCount = "count";
const std::string kDetail = "detail";
const std::string kTimestamp = "timestamp";
// Rendering skips this key, so custom fields reach the JSON text only through the "customfields"
// entry.
const std::string kCustomFieldsObject = "_customFieldsObject";
const std::string kCustomFields = "customfields";

using ObjectArray = std::vector<std::shared_ptr<Object>>;

/// The writable value under a key that must already exist: a missing key is the lookup failure
/// of Object::at ("map::at") instead of a new null entry.
ObjectValue& existing(Object& object, const std::string& key) {
    static_cast<void>(object.at(key));
    return object[key];
}

// Refers to the array inside the document, so a push_back on it changes the stored list. Throws
// std::bad_variant_access if "detail" holds another kind.
ObjectArray& detailArray(Object& document) {
    return std::get<ObjectArray>(existing(document, kDetail));
}

/// "count" holds an int: the detail list may not outgrow it.
std::int32_t countOf(std::size_t size) {
    // Checked before the cast, which would otherwise wrap: 2147483647 passes, 2147483648 throws.
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("ImageMetadata: more details than \"count\" can hold");
    }
    return static_cast<std::int32_t>(size);
}

} // namespace

ImageMetadata::ImageMetadata() {
    Object& document = *m_object;
    // The explicit std::string selects the string alternative; under older standard library rules
    // a bare literal, being a pointer, could select bool.
    document[kVersion] = std::string("1");
    document[kCount] = std::int32_t{0};
    document[kDetail] = ObjectArray{};
    document[kTimestamp] = std::string();
    // "customfields" is not created here, and customFields() reads its absence as an empty string.
    document[kCustomFieldsObject] = std::make_shared<Object>();
}

const std::string& ImageMetadata::version() const {
    return std::get<std::string>(m_object->at(kVersion));
}

std::int32_t ImageMetadata::count() const {
    return std::get<std::int32_t>(m_object->at(kCount));
}

const std::string& ImageMetadata::timestamp() const {
    return std::get<std::string>(m_object->at(kTimestamp));
}

std::string ImageMetadata::customFields() const {
    const auto& entries = m_object->values();
    const auto found = entries.find(kCustomFields);
    if (found == entries.end()) {
        return {};
    }
    return std::get<std::string>(found->second);
}

// An index of -1 or one equal to the list size throws std::out_of_range; a null element throws
// std::invalid_argument from the ObjectContainer constructor.
ImageDetail ImageMetadata::imageDetail(std::int32_t index) const {
    // A negative index converts to a huge size and fails the same bounds test.
    const auto& details = std::get<ObjectArray>(m_object->at(kDetail));
    return ImageDetail(details.at(static_cast<std::size_t>(index)));
}

ImageDetail ImageMetadata::imageDetail(std::int32_t index) {
    // std::as_const selects the const overload; without it this method would call itself
    // endlessly.
    return std::as_const(*this).imageDetail(index);
}

void ImageMetadata::addImageDetail(const ImageDetail& detail) {
    Object& document = *m_object;
    ObjectArray& details = detailArray(document);

    // Everything that can fail comes first: the new count, the copy of the first detail's
    // timestamp, room in the array, and the "count"/"timestamp" entries themselves.
    const std::int32_t newCount = countOf(details.size() + 1);
    // The document takes the timestamp of its first detail: adding A and then B leaves A's in
    // place.
    std::string newTimestamp =
        details.empty() ? detail.timestamp() : ImageDetail(details.front()).timestamp();
    // Reserving here keeps push_back below from allocating. Doubling (4, 8, 16) avoids a
    // reallocation on each add.
    if (details.size() == details.capacity()) {
        details.reserve(std::max<std::size_t>(4, details.size() * 2));
    }
    const bool hadCount = document.contains(kCount);
    // May insert the entry. The reference survives the insertion of "timestamp" next, because
    // std::map never moves its nodes.
    ObjectValue& countSlot = document[kCount];
    ObjectValue* timestampSlot = nullptr;
    try {
        timestampSlot = &document[kTimestamp];
    } catch (...) {
        // Only a "count" entry created by this call is taken back; one that existed still holds
        // its old value.
        if (!hadCount) {
            document.erase(kCount);
        }
        throw;
    }

    // Nothing below can throw.
    details.push_back(detail.object());
    countSlot = newCount;
    *timestampSlot = std::move(newTimestamp);
}

void ImageMetadata::addCustomField(const std::string& key, const ObjectValue& value) {
    internal::setInnerValue(*m_object, kCustomFieldsObject, kCustomFields,
                            "ImageMetadata::addCustomField", key, value);
}

void ImageMetadata::removeCustomField(const std::string& key) {
    internal::eraseInnerValue(*m_object, kCustomFieldsObject, kCustomFields,
                              "ImageMetadata::removeCustomField", key);
}

void ImageMetadata::updateImageDetailCount() {
    Object& document = *m_object;
    // Computed before "count" is touched, so a failure leaves the old number.
    const std::int32_t newCount = countOf(detailArray(document).size());
    document[kCount] = newCount;
}

void ImageMetadata::updateTimestamp() {
    Object& document = *m_object;
    const ObjectArray& details = detailArray(document);
    // An empty list keeps the previous timestamp instead of clearing it.
    if (details.empty()) {
        return;
    }
    // Copied before operator[] runs: if the lookup throws, no null "timestamp" entry is left
    // behind.
    std::string first = ImageDetail(details.front()).timestamp();
    document[kTimestamp] = std::move(first);
}

void ImageMetadata::updateCustomFields() {
    internal::rederiveText(
        *m_object, kCustomFields,
        internal::innerObject(*m_object, kCustomFieldsObject, "ImageMetadata::updateCustomFields"));
}

} // namespace v1
} // namespace Ostrel::SDK
