/*
 * Parses text with RapidJSON and rebuilds the outcome as an nlohmann value, so that results can be
 * compared in one type. parseWithRapidJson runs convert only after a successful parse; convert
 * then descends recursively, one call per value.
 */
#include "rapidjson_bridge.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace fuzz {

namespace {

using Json = nlohmann::ordered_json;

Json convert(const rapidjson::Value& value) {
    switch (value.GetType()) {
    case rapidjson::kNullType:
        return nullptr;
    case rapidjson::kFalseType:
        return false;
    case rapidjson::kTrueType:
        return true;
    case rapidjson::kStringType:
        // The explicit length keeps strings that contain a NUL character whole.
        return std::string(value.GetString(), value.GetStringLength());
    case rapidjson::kNumberType:
        // Tested first because 5 satisfies both integer tests: non-negative integers become
        // unsigned, only negative ones reach the signed branch, and integers beyond 64 bits end up
        // as doubles.
        if (value.IsUint64()) {
            return value.GetUint64();
        }
        if (value.IsInt64()) {
            return value.GetInt64();
        }
        return value.GetDouble();
    case rapidjson::kArrayType: {
        Json array = Json::array();
        for (const auto& element : value.GetArray()) {
            array.push_back(convert(element));
        }
        return array;
    }
    case rapidjson::kObjectType: {
        // push_back keeps duplicate keys as two members, so the comparison sees them.
        Json object = Json::object();
        for (const auto& member : value.GetObject()) {
            object.get_ref<Json::object_t&>().emplace_back(
                std::string(member.name.GetString(), member.name.GetStringLength()),
                convert(member.value));
        }
        return object;
    }
    }
    // Not reached for the seven types handled above.
    return nullptr;
}

} // namespace

bool parseWithRapidJson(const std::string& text, Json& result, std::string& error) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        // On failure only error is written and result keeps its old value; on success it is the
        // reverse.
        error = std::string(rapidjson::GetParseError_En(document.GetParseError())) + " at offset " +
                std::to_string(document.GetErrorOffset());
        return false;
    }
    result = convert(document);
    return true;
}

} // namespace fuzz
