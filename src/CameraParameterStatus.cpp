/*
 * Records the outcome of one parameter as Object entries, with either the value or an error
 * message beside the status, and the readers use the stored status text to choose between the two.
 */
#include <Ostrel/SDK/CameraParameter.h>
#include <string>
#include <variant>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

// These keys are private to this file, so changing the same text in CameraParameter.cpp does not
// change it here.
const std::string kName = "parameter_name";
const std::string kStatus = "status";
const std::string kValue = "parameter_value";
const std::string kErrorMessage = "error_message";
const std::string kOk = "OK";
const std::string kError = "ERROR";

} // namespace

CameraParameterStatus::CameraParameterStatus(const std::string& name,
                                             const std::string& valueOrMessage, Status status) {
    Object& object = *m_object;
    object[kName] = name;
    // Any value other than Ok (including one forced into the enumeration) counts as a failure.
    if (status == Status::Ok) {
        object[kValue] = valueOrMessage;
        object[kStatus] = kOk;
    } else {
        object[kErrorMessage] = valueOrMessage;
        object[kStatus] = kError;
    }
}

const std::string& CameraParameterStatus::name() const {
    return std::get<std::string>(m_object->at(kName));
}

CameraParameterStatus::Status CameraParameterStatus::status() const {
    // Mirrors the constructor: only the exact text "OK" reads as Ok, so "ok" would give Error.
    return std::get<std::string>(m_object->at(kStatus)) == kOk ? Status::Ok : Status::Error;
}

const std::string& CameraParameterStatus::value() const {
    // Follows the constructor's branch: after an Error with "out of range", this returns that
    // message from error_message, as parameter_value was never written.
    const std::string& key = status() == Status::Ok ? kValue : kErrorMessage;
    return std::get<std::string>(m_object->at(key));
}

} // namespace v1
} // namespace Ostrel::SDK
