#ifndef OSTREL_SDK_TESTS_IMAGE_TEST_UTIL_H
#define OSTREL_SDK_TESTS_IMAGE_TEST_UTIL_H

// Shared helpers of the image detail, metadata document and image tests.

#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace image_test {

namespace sdk = Ostrel::SDK::v1;

// The detail of the worked example (cam-0042, left, frame 17, 1920x1080 Mono8, PTP slave).
inline const std::string kExampleTimestamp = "2024-03-05T14:07:09.042Z";
inline const std::string kExampleDetailJson =
    R"({"format":"Mono8","height":1080,"id":"cam-0042_left_2024-03-05T14:07:09.042Z",)"
    R"("metadata":"{\"ptpstatus\":\"Slave\",\"ptptimestamp\":\"1709647629041998000\"}",)"
    R"("seq":17,"timestamp":"2024-03-05T14:07:09.042Z","width":1920})";

inline sdk::ImageDetail makeDetail(const std::string& uniqueId = "cam", std::uint32_t sequence = 1,
                                   const std::string& label = "main") {
    return sdk::ImageDetail(sdk::CameraInformation(uniqueId, label),
                            sdk::ImageInformation(sequence, 640, 480, "Mono8"),
                            sdk::PTPInformation("Master", "123"));
}

// The worked-example detail, built through the public constructor, then pinned to a clock
// reading: "id" and "timestamp" are rewritten as if it had been built at that moment.
inline sdk::ImageDetail exampleDetail(const std::string& timestamp = kExampleTimestamp) {
    sdk::ImageDetail detail(sdk::CameraInformation("cam-0042", "left"),
                            sdk::ImageInformation(17, 1920, 1080, "Mono8"),
                            sdk::PTPInformation("Slave", "1709647629041998000"));
    sdk::Object& object = *detail.object();
    object["id"] = "cam-0042_left_" + timestamp;
    object["timestamp"] = timestamp;
    return detail;
}

// The inner Object held under a hidden key ("_metadataObject", "_customFieldsObject").
inline std::shared_ptr<sdk::Object> inner(const sdk::ObjectContainer& record,
                                          const std::string& hiddenKey) {
    return std::get<std::shared_ptr<sdk::Object>>(record.object()->at(hiddenKey));
}

// What an Object looks like: each key with the kind it holds, plus the rendered text. Unlike
// Object equality this also works for Objects holding a null pointer, which never compare equal.
struct Snapshot {
    std::map<std::string, std::size_t> kinds;
    std::string text;
    bool operator==(const Snapshot& other) const {
        return kinds == other.kinds && text == other.text;
    }
};

inline Snapshot snapshot(const std::shared_ptr<sdk::Object>& object) {
    Snapshot result;
    for (const auto& [key, value] : object->values()) {
        result.kinds.emplace(key, value.index());
    }
    result.text = sdk::Object::toString(object);
    return result;
}

// A way the hidden Object of a record (a detail's "_metadataObject", a document's
// "_customFieldsObject") can be unusable: breakIt spoils entry `key` of the record's Object.
struct BrokenHiddenObject {
    const char* name;
    std::function<void(const std::shared_ptr<sdk::Object>& record, const std::string& key)> breakIt;
};

inline void PrintTo(const BrokenHiddenObject& broken, std::ostream* out) {
    *out << broken.name;
}

inline std::vector<BrokenHiddenObject> brokenHiddenObjects() {
    using ObjectPtr = std::shared_ptr<sdk::Object>;
    return {
        {"Missing", [](const ObjectPtr& o, const std::string& key) { o->erase(key); }},
        {"TextInstead",
         [](const ObjectPtr& o, const std::string& key) { (*o)[key] = std::string("x"); }},
        {"NumberInstead",
         [](const ObjectPtr& o, const std::string& key) { (*o)[key] = std::int32_t{0}; }},
        {"NullObject", [](const ObjectPtr& o, const std::string& key) { (*o)[key] = ObjectPtr(); }},
        // The record's own Object: the entries it would change are the record's own keys. The
        // test erases the entry at its end, since the self-reference would leak.
        {"OwnObject", [](const ObjectPtr& o, const std::string& key) { (*o)[key] = o; }},
    };
}

// Runs each change in turn: each must throw std::logic_error whose message names \p hiddenKey in
// double quotes, and leave \p record as it was.
inline void expectEachRefusedNamingKey(const std::shared_ptr<sdk::Object>& record,
                                       const std::string& hiddenKey,
                                       const std::vector<std::function<void()>>& changes) {
    const Snapshot before = snapshot(record);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        try {
            changes[i]();
            ADD_FAILURE() << "change " << i << " threw nothing";
        } catch (const std::logic_error& error) {
            EXPECT_NE(std::string(error.what()).find('"' + hiddenKey + '"'), std::string::npos)
                << "change " << i << ": " << error.what();
        }
        EXPECT_EQ(snapshot(record), before) << "change " << i;
    }
}

inline std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(seed + i);
    }
    return data;
}

} // namespace image_test

#endif // OSTREL_SDK_TESTS_IMAGE_TEST_UTIL_H
