#ifndef OSTREL_TOOL_VIEW_SETTINGSREQUEST_H
#define OSTREL_TOOL_VIEW_SETTINGSREQUEST_H

// The settings a page sends (`POST /api/config`: one JSON object of name: value) checked against
// the camera's parameters before any reaches the camera, and the camera's answer as JSON.

#include <Ostrel/SDK/CameraParameter.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrel::Tool::View {

/// A request that cannot be carried out as sent (HTTP 400); the message says what is wrong.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A setting the page may not change (HTTP 403); the message says how to allow it.
class NotWritable : public BadRequest {
public:
    using BadRequest::BadRequest;
};

/// Why the page may not change parameter \p name, and how the user allows it.
std::string notWritableReason(const std::string& name);

/// The parameters \p body sets, in its order, their values as texts the way the camera reports
/// them. Each value must have its parameter's type: a whole number for "int", a number for
/// "float", true or false for "bool", a text for "string", "enum" and other types. Whether the
/// camera takes a value (limits, increments, read-only, enum names) is the camera's to say.
/// \throws BadRequest for a body that is not a JSON object, an empty object, a name the camera
///         does not have (with the closest name) or a value of the wrong type; NotWritable for
///         a name in \p locked.
std::vector<SDK::CameraParameter>
settingsFromRequest(const std::string& body, const std::vector<SDK::CameraParameter>& known,
                    const std::vector<std::string>& locked);

/// The camera's answer as JSON: {"statuses": [{"name", "status", "value" or "message"}...]}.
std::string statusesJson(const std::vector<SDK::CameraParameterStatus>& statuses);

} // namespace Ostrel::Tool::View

#endif // OSTREL_TOOL_VIEW_SETTINGSREQUEST_H
