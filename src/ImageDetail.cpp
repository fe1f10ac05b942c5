/*
 * Fills and reads one image record kept as key/value entries in a shared Object. The constructor
 * that takes the three parts writes the flat entries first, then stores the PTP values in a nested
 * Object through addMetadata. Getters look their entry up on each call, so they see changes made
 * through another holder of the same Object. The nested Object is what ptpStatus() and
 * ptpTimestamp() read, while metadata() returns the separate text entry beside it.
 */
#include "ClockText.h"
#include "DerivedText.h"

#include <Ostrel/SDK/ImageMetadata.h>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

// The two keys starting with an underscore match entries of kHiddenKeys in Object.cpp, which
// rendering skips. Renaming one here alone would make its entry appear in the JSON text.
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

// A missing key throws std::out_of_range and a value of another kind std::bad_variant_access. The
// reference points into the Object, so it dies when the entry is replaced or erased.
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
    // The 2 counts the underscores: "cam", "left" and a 24-character timestamp need 3 + 4 + 24 + 2
    // = 33 characters.
    id.reserve(camera.cameraUniqueId.size() + camera.cameraLabel.size() + timestamp.size() + 2);
    id.append(camera.cameraUniqueId).append(1, '_').append(camera.cameraLabel).append(1, '_');
    id.append(timestamp);
    detail[kId] = std::move(id);

    // The stored type decides which std::get succeeds: sequence() needs the unsigned alternative,
    // width() and height() the signed one.
    detail[kSequence] = image.sequence;
    detail[kTimestamp] = timestamp;
    detail[kWidth] = image.width;
    detail[kHeight] = image.height;
    detail[kFormat] = image.pixelFormat;
    // Must precede the addMetadata calls: storing a fresh Object after them would drop the two
    // entries that the PTP getters read.
    detail[kMetadataObject] = std::make_shared<Object>();
    addMetadata(kPtpStatus, ptp.ptpStatus);
    addMetadata(kPtpTimestamp, ptp.ptpTimestamp);
}

// Shares the given Object instead of copying it. A null pointer throws std::invalid_argument in
// ObjectContainer, but entries are not checked here, so a missing one shows up only when its
// getter is called.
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

// An absent entry gives an empty string, unlike the other getters, which throw. That is why this
// one returns by value: there may be no stored string to refer to.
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

// Once "ptpstatus" or "ptptimestamp" is gone from the nested Object, its getter throws
// std::out_of_range.
void ImageDetail::removeMetadata(const std::string& key) {
    internal::eraseInnerValue(*m_object, kMetadataObject, kMetadata, "ImageDetail::removeMetadata",
                              key);
}

// Derives the text again from the nested Object as it stands, which matters after that Object was
// changed directly rather than through addMetadata or removeMetadata.
void ImageDetail::updateMetadata() {
    internal::rederiveText(
        *m_object, kMetadata,
        internal::innerObject(*m_object, kMetadataObject, "ImageDetail::updateMetadata"));
}

std::string ImageDetail::createTimestamp() const {
    return formatTimestamp(internal::wallClockNanoseconds());
}

// Gives UTC text with milliseconds: 1500000000 splits into 1 second and 500 milliseconds and
// becomes "1970-01-01T00:00:01.500Z".
std::string ImageDetail::formatTimestamp(std::int64_t nanosecondsSinceEpoch) {
    const internal::ClockReading reading = internal::splitReading(nanosecondsSinceEpoch);
    std::tm utc{};
    if (gmtime_r(&reading.seconds, &utc) == nullptr) {
        throw std::out_of_range("ImageDetail::formatTimestamp: the time is outside the calendar");
    }
    // "%FT%T." and the milliseconds, written digit by digit: no locale is involved.
    std::string text;
    // 10 characters of date, 'T', 8 of time, '.', 3 digits and 'Z' make 24.
    text.reserve(24);
    internal::appendCalendar(text, utc, 4, 'T', '.', reading.milliseconds);
    text.push_back('Z');
    return text;
}

} // namespace v1
} // namespace Ostrel::SDK
