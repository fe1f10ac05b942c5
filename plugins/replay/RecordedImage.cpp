#include "RecordedImage.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace Ostrel::Replay {

namespace {

using Json = nlohmann::json;
using ObjectArray = std::vector<std::shared_ptr<SDK::Object>>;

std::shared_ptr<SDK::Object> objectOf(const Json& json);

/// An integer as the SDK holds it: Int when it fits, UInt above that.
SDK::ObjectValue integerOf(const Json& json) {
    if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return static_cast<std::int32_t>(value);
        }
        if (value <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(value);
        }
    } else {
        const auto value = json.get<std::int64_t>();
        if (value >= std::numeric_limits<std::int32_t>::min() &&
            value <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(value);
        }
    }
    throw std::runtime_error("the integer " + json.dump() + " is outside the SDK's 32-bit values");
}

SDK::ObjectValue arrayOf(const Json& json) {
    if (json.empty() || json.front().is_string()) {
        std::vector<std::string> texts;
        for (const Json& element : json) {
            if (!element.is_string()) {
                throw std::runtime_error("a list mixes texts and other values");
            }
            texts.push_back(element.get<std::string>());
        }
        return texts;
    }
    ObjectArray objects;
    for (const Json& element : json) {
        if (!element.is_object() && !element.is_null()) {
            throw std::runtime_error("a list holds " + std::string(element.type_name()) +
                                     " values, which no SDK value renders");
        }
        objects.push_back(element.is_null() ? nullptr : objectOf(element));
    }
    return objects;
}

/// \p json as the value the SDK rendered it from.
SDK::ObjectValue valueOf(const Json& json) {
    switch (json.type()) {
    case Json::value_t::null:
        return std::shared_ptr<SDK::Object>();
    case Json::value_t::boolean:
        return json.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return integerOf(json);
    case Json::value_t::number_float:
        return json.get<double>();
    case Json::value_t::string:
        return json.get<std::string>();
    case Json::value_t::object:
        return objectOf(json);
    case Json::value_t::array:
        return arrayOf(json);
    default:
        throw std::runtime_error("a value of kind " + std::string(json.type_name()) +
                                 " has no SDK value");
    }
}

std::shared_ptr<SDK::Object> objectOf(const Json& json) {
    auto object = std::make_shared<SDK::Object>();
    for (const auto& [key, value] : json.items()) {
        (*object)[key] = valueOf(value);
    }
    return object;
}

/// The value of a key whose getter wants one kind: \p json converted to \p Integer when it is an
/// integer in range, else the value as valueOf() makes it.
template <typename Integer> SDK::ObjectValue typedInteger(const Json& json) {
    if (json.is_number_integer()) {
        const auto value = json.get<std::int64_t>();
        if (value >= std::numeric_limits<Integer>::min() &&
            value <= std::numeric_limits<Integer>::max()) {
            return static_cast<Integer>(value);
        }
    }
    return valueOf(json);
}

/// The Object held under a hidden key: the JSON text under \p textKey parsed, or an empty one.
std::shared_ptr<SDK::Object> innerOf(const Json& record, const char* textKey) {
    const auto found = record.find(textKey);
    if (found == record.end() || !found->is_string()) {
        return std::make_shared<SDK::Object>();
    }
    const Json inner = Json::parse(found->get<std::string>());
    if (!inner.is_object()) {
        throw std::runtime_error(std::string("\"") + textKey + "\" is not a JSON object");
    }
    return objectOf(inner);
}

std::string textAt(const Json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

/// The camera id that ImageDetail put before "_<label>_<timestamp>" in the detail's "id".
std::string cameraIdOf(const Json& detail, const std::string& label, const std::string& fallback) {
    const std::string id = textAt(detail, "id");
    const std::string suffix = "_" + label + "_" + textAt(detail, "timestamp");
    if (id.size() >= suffix.size() &&
        id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return id.substr(0, id.size() - suffix.size());
    }
    return fallback;
}

std::shared_ptr<SDK::Object> detailOf(const Json& detail, const std::string& label,
                                      const std::string& fallbackCameraId) {
    if (!detail.is_object()) {
        throw std::runtime_error("a \"detail\" entry is not an object");
    }
    auto object = std::make_shared<SDK::Object>();
    for (const auto& [key, value] : detail.items()) {
        if (key == "seq") {
            (*object)[key] = typedInteger<std::uint32_t>(value);
        } else if (key == "width" || key == "height") {
            (*object)[key] = typedInteger<std::int32_t>(value);
        } else {
            (*object)[key] = valueOf(value);
        }
    }
    (*object)["_metadataObject"] = innerOf(detail, "metadata");
    (*object)["_cameraUniqueId"] = cameraIdOf(detail, label, fallbackCameraId);
    return object;
}

/// Sets the document's own fields as recorded, after its details were added.
void setDocumentFields(SDK::Object& document, const Json& recorded) {
    for (const auto& [key, value] : recorded.items()) {
        if (key == "detail") {
            continue;
        }
        document[key] = key == "count" ? typedInteger<std::int32_t>(value) : valueOf(value);
    }
    if (!recorded.contains("customfields")) {
        document.erase("customfields");
    }
    document["_customFieldsObject"] = innerOf(recorded, "customfields");
}

std::unique_ptr<SDK::Image> buildImage(const Json& recorded, std::vector<RecordedPart> parts,
                                       const std::string& fallbackCameraId) {
    if (!recorded.is_object()) {
        throw std::runtime_error("the text is not a JSON object");
    }
    const auto details = recorded.find("detail");
    if (details == recorded.end() || !details->is_array() || details->size() != parts.size()) {
        throw std::runtime_error("its \"detail\" list does not have one entry per part (" +
                                 Text::decimal(parts.size()) + ")");
    }
    auto image = std::make_unique<SDK::Image>();
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const SDK::ImageDetail detail(
            detailOf((*details)[index], parts[index].label, fallbackCameraId));
        image->addImagePart(std::move(parts[index].data), detail);
    }
    // The document's Object is the image's own; the view is read-only, the Object is not.
    setDocumentFields(*image->metadata().object(), recorded);
    return image;
}

} // namespace

std::unique_ptr<SDK::Image> recordedImage(const std::string& metadataText,
                                          std::vector<RecordedPart> parts,
                                          const std::string& fallbackCameraId) {
    try {
        return buildImage(Json::parse(metadataText), std::move(parts), fallbackCameraId);
    } catch (const Json::exception& failure) {
        throw std::runtime_error(std::string("the recorded metadata cannot be rebuilt: ") +
                                 failure.what());
    } catch (const std::runtime_error& failure) {
        throw std::runtime_error(std::string("the recorded metadata cannot be rebuilt: ") +
                                 failure.what());
    }
}

} // namespace Ostrel::Replay
