#include <Ostrel/SDK/CameraParameter.h>
#include <string>
#include <utility>
#include <variant>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

const std::string kCameraStatus = "camera_status";
const std::string kOnline = "ONLINE";
const std::string kOffline = "OFFLINE";

} // namespace

CameraStatus::CameraStatus(Status status) {
    setStatus(status);
}

void CameraStatus::setStatus(Status status) {
    // Built first and moved in, so a failed copy leaves the previous text in place.
    ObjectValue text(std::in_place_type<std::string>,
                     status == Status::Online ? kOnline : kOffline);
    (*m_object)[kCameraStatus] = std::move(text);
}

CameraStatus::Status CameraStatus::status() const {
    return std::get<std::string>(m_object->at(kCameraStatus)) == kOnline ? Status::Online
                                                                         : Status::Offline;
}

bool CameraStatus::operator==(const Status& status) const {
    return this->status() == status;
}

} // namespace v1
} // namespace Ostrel::SDK
