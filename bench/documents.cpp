// The representative documents and the peers' equivalent trees; see documents.h.
#include "documents.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

namespace ostrel_bench {

namespace {

// The buffer never runs short: the largest 64-bit value has 20 digits, so the error code needs no
// check. to_chars writes no terminating zero, which is why the string is built from the end
// pointer it returns.
std::string decimal(std::uint64_t value) {
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Where two texts first differ, with a little context, for a failed check.
std::string firstDifference(const std::string& ours, const std::string& theirs) {
    // Scanning stops at the shorter length. When one text is a prefix of the other, the reported
    // byte is that length and only the sizes differ.
    const std::size_t limit = std::min(ours.size(), theirs.size());
    std::size_t at = 0;
    while (at < limit && ours[at] == theirs[at]) {
        ++at;
    }
    // The excerpt starts 40 bytes before the difference: at byte 100 it covers bytes 60 to 139.
    // Near the start it is clamped to 0, as the unsigned subtraction would wrap. It never exceeds
    // either size, so substr cannot throw.
    const std::size_t from = at > 40 ? at - 40 : 0;
    return "texts differ at byte " + decimal(at) + " (sizes " + decimal(ours.size()) + " and " +
           decimal(theirs.size()) + "):\n  ours:   ..." + ours.substr(from, 80) +
           "\n  theirs: ..." + theirs.substr(from, 80);
}

// Declared ahead because objects and values call each other: an object converts its entries, and
// an entry may again hold objects.
void toRapidJsonValue(const sdk::ObjectValue& value, rapidjson::Value& out,
                      rapidjson::Document::AllocatorType& allocator);

void toRapidJsonObject(const std::shared_ptr<sdk::Object>& object, rapidjson::Value& out,
                       rapidjson::Document::AllocatorType& allocator) {
    if (!object) {
        out.SetNull();
        return;
    }
    out.SetObject();
    // Nested objects come through here too, so hidden keys are dropped at every depth, not just at
    // the top.
    const auto& hidden = sdk::Object::ignoredFields();
    for (const auto& [key, entry] : object->values()) {
        if (hidden.count(key) != 0) {
            continue;
        }
        // Passing the allocator makes RapidJSON copy the key's bytes, so the document does not
        // depend on the tree staying alive.
        rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
        rapidjson::Value member;
        toRapidJsonValue(entry, member, allocator);
        // AddMember moves from both values and leaves them null, so each entry needs fresh ones.
        // It appends, which keeps the order of values(); the text comparison in checkDocument
        // depends on that order.
        out.AddMember(name, member, allocator);
    }
}

void toRapidJsonValue(const sdk::ObjectValue& value, rapidjson::Value& out,
                      rapidjson::Document::AllocatorType& allocator) {
    std::visit(
        [&](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            // The types are matched exactly, so each number keeps its kind. The last branch takes
            // whatever alternative is left and treats it as a list of strings; a new alternative
            // in ObjectValue needs its own branch before it.
            if constexpr (std::is_same_v<T, std::shared_ptr<sdk::Object>>) {
                toRapidJsonObject(held, out, allocator);
            } else if constexpr (std::is_same_v<T, bool>) {
                out.SetBool(held);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                out.SetInt(held);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                out.SetUint(held);
            } else if constexpr (std::is_same_v<T, double>) {
                // Only the number is stored here; its six-decimal text is produced later by
                // SixDecimalWriter.
                out.SetDouble(held);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out.SetString(held.data(), static_cast<rapidjson::SizeType>(held.size()),
                              allocator);
            } else if constexpr (std::is_same_v<T, std::vector<std::shared_ptr<sdk::Object>>>) {
                out.SetArray();
                for (const auto& element : held) {
                    rapidjson::Value item;
                    toRapidJsonObject(element, item, allocator);
                    out.PushBack(item, allocator);
                }
            } else {
                out.SetArray();
                for (const auto& element : held) {
                    rapidjson::Value item(element.data(),
                                          static_cast<rapidjson::SizeType>(element.size()),
                                          allocator);
                    out.PushBack(item, allocator);
                }
            }
        },
        value);
}

nlohmann::json toNlohmannValue(const sdk::ObjectValue& value) {
    return std::visit(
        [](const auto& held) -> nlohmann::json {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::shared_ptr<sdk::Object>>) {
                return toNlohmann(held);
            } else if constexpr (std::is_same_v<T, std::vector<std::shared_ptr<sdk::Object>>>) {
                // Created explicitly as an array, because a default json value is null and an
                // empty vector would then stay null instead of becoming [].
                nlohmann::json array = nlohmann::json::array();
                for (const auto& element : held) {
                    array.push_back(toNlohmann(element));
                }
                return array;
            } else {
                // Scalars, strings and string lists convert directly; only the alternatives
                // holding objects need the recursion that leaves out hidden keys.
                return nlohmann::json(held);
            }
        },
        value);
}

} // namespace

// The spelled-out types choose which ObjectValue alternative each field holds, and so how it is
// rendered. For part 2, exposure_us is 1252.5, temperature_c is 41.625 and offset_x is 32. The
// frame_id base is already above the int32 maximum, so it fits only the unsigned alternative.
std::vector<Field> partFields(int part, std::uint32_t sequence) {
    return {
        {"exposure_us", 1250.5 + part},
        {"gain_db", 3.25},
        {"temperature_c", 41.875 - 0.125 * part},
        {"frame_rate_hz", 29.97},
        {"offset_x", std::int32_t{16 * part}},
        {"black_level", std::int32_t{-12}},
        {"frame_id", std::uint32_t{0x9A3F17C2u + sequence}},
        {"trigger_armed", true},
        {"lens", std::string("Zoom \"6000\" 12mm f/1.4")},
        {"operator_note", std::string("part \"" + decimal(static_cast<std::uint64_t>(part)) +
                                      "\" checked, focus \"ok\"")},
    };
}

// The step is an unsigned 64-bit constant, so the product is computed in 64 bits for any sequence;
// sequence 3 adds 99999999 to the base.
static std::string ptpTimestamp(std::uint32_t sequence) {
    return decimal(1709647629041998000ULL + sequence * 33333333ULL);
}

std::vector<Field> detailFields(int part, std::uint32_t sequence) {
    // These two entries must stay equal to the PTPInformation that makeDetail builds, or the
    // expected fields no longer match the rendered metadata.
    std::vector<Field> fields{{"ptpstatus", std::string("Slave")},
                              {"ptptimestamp", ptpTimestamp(sequence)}};
    for (auto& field : partFields(part, sequence)) {
        fields.push_back(std::move(field));
    }
    return fields;
}

std::vector<Field> imageFields(std::uint32_t sequence) {
    return {
        {"station", std::string("line \"B\" / cell 4")},
        {"frame_counter", std::uint32_t{sequence}},
        {"exposure_total_us", 5002.0},
        {"sync", false},
        {"trigger_source", std::string("Line1 \"hardware\"")},
    };
}

sdk::ImageDetail makeDetail(int part, std::uint32_t sequence) {
    const std::string label = "part-" + decimal(static_cast<std::uint64_t>(part));
    sdk::ImageDetail detail(sdk::CameraInformation("sim-0", label),
                            sdk::ImageInformation(sequence, kPartWidth, kPartHeight, "Mono8"),
                            sdk::PTPInformation("Slave", ptpTimestamp(sequence)));
    for (const auto& [key, value] : partFields(part, sequence)) {
        detail.addMetadata(key, value);
    }
    return detail;
}

std::unique_ptr<sdk::Image> makeImage(int parts, std::uint32_t sequence, const std::uint8_t* source,
                                      std::uint64_t partBytes,
                                      const std::vector<Field>& extraPartFields) {
    auto image = std::make_unique<sdk::Image>();
    for (int part = 0; part < parts; ++part) {
        sdk::ImageDetail detail = makeDetail(part, sequence);
        for (const auto& [key, value] : extraPartFields) {
            detail.addMetadata(key, value);
        }
        // Every part is given the same source bytes, so the parts of an image differ only in their
        // details.
        image->addImagePart(source, partBytes, detail);
    }
    for (const auto& [key, value] : imageFields(sequence)) {
        image->addCustomField(key, value);
    }
    return image;
}

std::shared_ptr<sdk::Object> detailMetadataObject(const sdk::ImageDetail& detail) {
    // std::get throws std::bad_variant_access if the entry holds any other alternative.
    return std::get<std::shared_ptr<sdk::Object>>(detail.object()->at("_metadataObject"));
}

void toRapidJson(const std::shared_ptr<sdk::Object>& object, rapidjson::Document& document) {
    // All nodes come from the document's own allocator, so they live exactly as long as the
    // document.
    toRapidJsonObject(object, document, document.GetAllocator());
}

nlohmann::json toNlohmann(const std::shared_ptr<sdk::Object>& object) {
    if (!object) {
        return nullptr;
    }
    nlohmann::json out = nlohmann::json::object();
    const auto& hidden = sdk::Object::ignoredFields();
    for (const auto& [key, entry] : object->values()) {
        if (hidden.count(key) == 0) {
            // nlohmann::json keeps object keys sorted, so the tree's order is lost here. That is
            // why checkDocument compares this form by value and only RapidJSON's by text.
            out[key] = toNlohmannValue(entry);
        }
    }
    return out;
}

void writeRapidJson(const rapidjson::Document& document, rapidjson::StringBuffer& buffer) {
    SixDecimalWriter<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
}

nlohmann::json fieldsToJson(const std::vector<Field>& fields) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : fields) {
        // If a name occurs twice, the later value replaces the earlier one.
        out[key] = toNlohmannValue(value);
    }
    return out;
}

std::string checkDocument(const std::shared_ptr<sdk::Object>& object,
                          const std::vector<std::vector<Field>>& partFieldsOf,
                          const std::vector<Field>& customFields) {
    // The checks run from strict to loose: identical text first, then equal values, then the
    // nested texts. The first failure returns.
    const std::string ours = sdk::Object::toString(object);

    rapidjson::Document document;
    toRapidJson(object, document);
    rapidjson::StringBuffer buffer;
    writeRapidJson(document, buffer);
    const std::string theirs(buffer.GetString(), buffer.GetSize());
    if (ours != theirs) {
        return "RapidJSON: " + firstDifference(ours, theirs);
    }

    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(ours);
    } catch (const std::exception& error) {
        return std::string("nlohmann-json cannot parse our text: ") + error.what();
    }
    // Numbers are compared by value, so 5002.000000 equals 5002.0. A double needing more than six
    // decimals would fail: 0.1234567 is written as 0.123457.
    if (parsed != toNlohmann(object)) {
        return "nlohmann-json reads other values from our text than the tree holds";
    }

    // The nested texts must read back as what the plug-in added.
    if (parsed.contains("detail")) {
        // A tree without "detail", such as a lone metadata object, skips this block, and
        // partFieldsOf is then not consulted.
        const auto& details = parsed.at("detail");
        if (details.size() != partFieldsOf.size()) {
            return "the document holds " + decimal(details.size()) + " details, expected " +
                   decimal(partFieldsOf.size());
        }
        for (std::size_t i = 0; i < details.size(); ++i) {
            // The metadata is JSON text stored inside a JSON string, so it is unescaped by get and
            // then parsed a second time. This also exercises the quotes in the field values, which
            // are escaped at both levels.
            const auto metadata =
                nlohmann::json::parse(details[i].at("metadata").get<std::string>());
            // Whole objects are compared, so a missing or an additional field fails as well as a
            // changed value.
            if (metadata != fieldsToJson(partFieldsOf[i])) {
                return "the \"metadata\" text of detail " + decimal(i) +
                       " reads back as other values: " + metadata.dump();
            }
        }
    }
    // An empty list means no expectation: the custom fields are then not looked at, even if the
    // document has some.
    if (!customFields.empty()) {
        const auto fields = nlohmann::json::parse(parsed.at("customfields").get<std::string>());
        if (fields != fieldsToJson(customFields)) {
            return "the \"customfields\" text reads back as other values: " + fields.dump();
        }
    }
    return {};
}

} // namespace ostrel_bench
