#include "DerivedText.h"

#include <Ostrel/SDK/ImageMetadata.h>
#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

const std::string kCameraUniqueId = "_cameraUniqueId";
const std::string kId = "id";
const std::string kSequence = "seq";
const std::string kTimestamp = "timestamp";
const std::string kWidth = "width";
const std::string kHeight = "height";
const std::string kFormat = "format";
const std::string kMetadataObject = "_metadataObject";
const std::string kMetadata = "metadata";
const std::string kPtpStatus = "ptpstatus";
const std::string kPtpTimestamp = "ptptimestamp";

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

const std::string& stringAt(const Object& object, const std::string& key) {
    return std::get<std::string>(object.at(key));
}

/// The metadata Object of a detail for reading: the lookup and kind errors of the getters, and
/// a logic error for a null pointer (which no getter could read through).
const Object& metadataForReading(const Object& detail) {
    const auto& inner = std::get<std::shared_ptr<Object>>(detail.at(kMetadataObject));
    if (!inner) {
        throw std::logic_error("ImageDetail: \"" + kMetadataObject + "\" holds a null Object");
    }
    return *inner;
}

/// Appends \p value in decimal, padded on the left with '0' to at least \p width digits.
/// \p value is never negative here (every calendar field and the year range of an int64
/// nanosecond clock are positive).
void appendPadded(std::string& out, long value, int width) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    const auto length = static_cast<int>(result.ptr - digits);
    if (length < width) {
        out.append(static_cast<std::size_t>(width - length), '0');
    }
    out.append(digits, result.ptr);
}

} // namespace

CameraInformation::CameraInformation(const std::string& cameraUniqueId,
                                     const std::string& cameraLabel)
    : cameraUniqueId(cameraUniqueId), cameraLabel(cameraLabel) {}

ImageInformation::ImageInformation(std::uint32_t sequence, std::int32_t width, std::int32_t height,
                                   const std::string& pixelFormat)
    : sequence(sequence), width(width), height(height), pixelFormat(pixelFormat) {}

PTPInformation::PTPInformation(const std::string& ptpStatus, const std::string& ptpTimestamp)
    : ptpStatus(ptpStatus), ptpTimestamp(ptpTimestamp) {}

ImageDetail::ImageDetail(const CameraInformation& camera, const ImageInformation& image,
                         const PTPInformation& ptp) {
    // One reading of the clock serves both "id" and "timestamp".
    const std::string timestamp = createTimestamp();

    Object& detail = *m_object;
    detail[kCameraUniqueId] = camera.cameraUniqueId;

    std::string id;
    id.reserve(camera.cameraUniqueId.size() + camera.cameraLabel.size() + timestamp.size() + 2);
    id.append(camera.cameraUniqueId).append(1, '_').append(camera.cameraLabel).append(1, '_');
    id.append(timestamp);
    detail[kId] = std::move(id);

    detail[kSequence] = image.sequence;
    detail[kTimestamp] = timestamp;
    detail[kWidth] = image.width;
    detail[kHeight] = image.height;
    detail[kFormat] = image.pixelFormat;
    detail[kMetadataObject] = std::make_shared<Object>();
    addMetadata(kPtpStatus, ptp.ptpStatus);
    addMetadata(kPtpTimestamp, ptp.ptpTimestamp);
}

ImageDetail::ImageDetail(const std::shared_ptr<Object>& object) : ObjectContainer(object) {}

const std::string& ImageDetail::cameraUniqueId() const {
    return stringAt(*m_object, kCameraUniqueId);
}

const std::string& ImageDetail::id() const {
    return stringAt(*m_object, kId);
}

std::uint32_t ImageDetail::sequence() const {
    return std::get<std::uint32_t>(m_object->at(kSequence));
}

std::int32_t ImageDetail::width() const {
    return std::get<std::int32_t>(m_object->at(kWidth));
}

std::int32_t ImageDetail::height() const {
    return std::get<std::int32_t>(m_object->at(kHeight));
}

const std::string& ImageDetail::pixelFormat() const {
    return stringAt(*m_object, kFormat);
}

const std::string& ImageDetail::timestamp() const {
    return stringAt(*m_object, kTimestamp);
}

const std::string& ImageDetail::ptpTimestamp() const {
    return stringAt(metadataForReading(*m_object), kPtpTimestamp);
}

const std::string& ImageDetail::ptpStatus() const {
    return stringAt(metadataForReading(*m_object), kPtpStatus);
}

std::string ImageDetail::metadata() const {
    const auto& entries = m_object->values();
    const auto found = entries.find(kMetadata);
    if (found == entries.end()) {
        return {};
    }
    return std::get<std::string>(found->second);
}

void ImageDetail::addMetadata(const std::string& key, const ObjectValue& value) {
    internal::setInnerValue(*m_object, kMetadataObject, kMetadata, "ImageDetail::addMetadata", key,
                            value);
}

void ImageDetail::removeMetadata(const std::string& key) {
    internal::eraseInnerValue(*m_object, kMetadataObject, kMetadata, "ImageDetail::removeMetadata",
                              key);
}

void ImageDetail::updateMetadata() {
    internal::rederiveText(
        *m_object, kMetadata,
        internal::innerObject(*m_object, kMetadataObject, "ImageDetail::updateMetadata"));
}

std::string ImageDetail::createTimestamp() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return formatTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string ImageDetail::formatTimestamp(std::int64_t nanosecondsSinceEpoch) {
    // Floor division, so a reading before 1970 still names a real instant: -1 ns is
    // 1969-12-31T23:59:59.999Z, not a negative millisecond count.
    std::int64_t seconds = nanosecondsSinceEpoch / kNanosPerSecond;
    std::int64_t remainder = nanosecondsSinceEpoch % kNanosPerSecond;
    if (remainder < 0) {
        --seconds;
        remainder += kNanosPerSecond;
    }
    const auto milliseconds = static_cast<long>(remainder / kNanosPerMilli);

    const auto whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    if (gmtime_r(&whole, &utc) == nullptr) {
        throw std::out_of_range("ImageDetail::formatTimestamp: the time is outside the calendar");
    }

    // "%FT%T." written digit by digit: no locale is involved.
    std::string text;
    text.reserve(24);
    appendPadded(text, static_cast<long>(utc.tm_year) + 1900, 4);
    text.push_back('-');
    appendPadded(text, utc.tm_mon + 1, 2);
    text.push_back('-');
    appendPadded(text, utc.tm_mday, 2);
    text.push_back('T');
    appendPadded(text, utc.tm_hour, 2);
    text.push_back(':');
    appendPadded(text, utc.tm_min, 2);
    text.push_back(':');
    appendPadded(text, utc.tm_sec, 2);
    text.push_back('.');
    appendPadded(text, milliseconds, 3);
    text.push_back('Z');
    return text;
}

} // namespace v1
} // namespace Ostrel::SDK
