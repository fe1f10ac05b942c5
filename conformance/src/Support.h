#ifndef OSTREL_CONFORMANCE_SUPPORT_H
#define OSTREL_CONFORMANCE_SUPPORT_H

// What checks of more than one area use: counted nouns, the texts of an Object, the camera's
// status, parameter records as plain values, settings, and names nothing else takes.

#include "Checks.h"

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Object.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Ostrel::Conformance {

/// "1 image", "3 images": \p count and the noun, in the plural unless \p count is 1.
std::string counted(std::uint64_t count, const std::string& noun, const std::string& plural = "");

/// The text under \p key of \p object, or \p other when it has none there (or another kind).
std::string textOr(const SDK::Object& object, const std::string& key, const std::string& other);

/// "camera_status" of a status record ("ONLINE", "OFFLINE"), or a note that it has none.
std::string statusText(const SDK::CameraStatus& status);

/// A fault when the camera's status and connected flag are not what \p connected means; \p when
/// ("after connect") goes into the message.
/// \throws Fault when getStatus throws.
std::optional<std::string> stateFault(Context& context, bool connected, const std::string& when);

/// A parameter record's fields as plain values, empty where the record has none; so that a
/// malformed record never throws from a reader.
struct Record {
    std::string name;
    std::string value;
    std::string type;
    std::string min;
    std::string max;
    std::string increment;
    bool readOnly = false;
    std::vector<std::string> entries;
};

Record recordOf(const SDK::CameraParameter& parameter);
std::vector<Record> recordsOf(const std::vector<SDK::CameraParameter>& config);

/// A setting of \p name to \p value, as a host sends it to setConfig.
SDK::CameraParameter setting(const std::string& name, const std::string& value);

/// \p base, or \p base with "-x" appended until it is none of \p taken.
std::string unusedName(const std::string& base, const std::vector<std::string>& taken);

} // namespace Ostrel::Conformance

#endif // OSTREL_CONFORMANCE_SUPPORT_H
