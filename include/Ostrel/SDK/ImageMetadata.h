#ifndef OSTREL_SDK_IMAGEMETADATA_H
#define OSTREL_SDK_IMAGEMETADATA_H

/// \file
/// Image metadata: the three information records a plug-in fills per image part, the per-part
/// ImageDetail, and the ImageMetadata document of a whole image.

#include <Ostrel/SDK/Export.h>
#include <Ostrel/SDK/Object.h>
#include <cstdint>
#include <memory>
#include <string>

namespace Ostrel::SDK {
inline namespace v1 {

/// Which camera took an image part. Plain value record; nothing is validated.
class OSTREL_SDK_API CameraInformation {
public:
    /// Copies both texts into the fields of the same names.
    CameraInformation(const std::string& cameraUniqueId, const std::string& cameraLabel);

    std::string cameraUniqueId; ///< Hidden key "_cameraUniqueId" and first component of "id".
    std::string cameraLabel;    ///< Second component of "id" (for example the part's label).
};

/// Frame number, geometry and pixel format of an image part. Plain value record.
class OSTREL_SDK_API ImageInformation {
public:
    /// Copies the arguments into the fields of the same names.
    ImageInformation(std::uint32_t sequence, std::int32_t width, std::int32_t height,
                     const std::string& pixelFormat);

    std::uint32_t sequence;  ///< "seq"
    std::int32_t width;      ///< "width"
    std::int32_t height;     ///< "height"
    std::string pixelFormat; ///< "format"
};

/// The camera's precision-time-protocol state for an image part: status first, then timestamp.
class OSTREL_SDK_API PTPInformation {
public:
    /// Copies both texts into the fields of the same names.
    PTPInformation(const std::string& ptpStatus, const std::string& ptpTimestamp);

    std::string ptpStatus;    ///< metadata key "ptpstatus"
    std::string ptpTimestamp; ///< metadata key "ptptimestamp"
};

/// The description of one image part, a typed view of an Object.
///
/// Keys: "_cameraUniqueId" (hidden), "id" (uniqueId + "_" + label + "_" + timestamp), "seq",
/// "timestamp" (UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ", taken once at construction), "width", "height",
/// "format", "_metadataObject" (hidden; the structured free metadata) and "metadata" (the JSON
/// text of that Object, absent while it is empty; kept in step by addMetadata/removeMetadata).
///
/// Copies share one Object, and so does the entry of an ImageMetadata document that holds the
/// detail: a change through any view shows in all of them, and the Object lives as long as any
/// of them. The metadata Object under "_metadataObject" is the detail's own, shared with nothing
/// else the library makes.
///
/// \context Not thread-safe: callers serialise all access to a detail, its copies and the
///          document holding it (concurrent readers alone are fine).
class OSTREL_SDK_API ImageDetail : public ObjectContainer {
public:
    /// Builds a complete detail with a timestamp taken now from the wall clock.
    /// \throws std::bad_alloc only; nothing is validated.
    ImageDetail(const CameraInformation& camera, const ImageInformation& image,
                const PTPInformation& ptp);

    /// A view of an existing detail Object (for example one entry of a document), unchanged and
    /// unvalidated.
    /// \throws std::invalid_argument when \p object is null.
    explicit ImageDetail(const std::shared_ptr<Object>& object);

    /// Getters of the detail's keys. Text getters return references into the Object, valid until
    /// that entry is changed or erased.
    /// \throws std::out_of_range ("map::at") when the key is missing,
    ///         std::bad_variant_access when it holds another kind.
    ///@{
    const std::string& cameraUniqueId() const;
    const std::string& id() const;
    std::uint32_t sequence() const;
    std::int32_t width() const;
    std::int32_t height() const;
    const std::string& pixelFormat() const;
    const std::string& timestamp() const;
    ///@}
    /// "ptptimestamp" and "ptpstatus" inside the metadata Object. Same errors, for the inner key
    /// and for "_metadataObject" itself; std::logic_error when "_metadataObject" holds a null
    /// pointer.
    ///@{
    const std::string& ptpTimestamp() const;
    const std::string& ptpStatus() const;
    ///@}

    /// A copy of the "metadata" text, or the empty text while it is absent.
    /// \throws std::bad_variant_access when "metadata" holds something other than text.
    std::string metadata() const;

    /// Sets \p key in the metadata Object (adding or replacing, of any kind; \p value is copied,
    /// so nested Objects are shared), then re-derives "metadata".
    /// \throws std::logic_error naming "_metadataObject" when the detail has no metadata Object
    ///         of its own: the key is missing, holds another kind or a null pointer, or holds
    ///         the detail's own Object. std::runtime_error when the new metadata cannot be
    ///         rendered (a cycle, or nesting too deep). Nothing is changed on any failure.
    void addMetadata(const std::string& key, const ObjectValue& value);

    /// Erases \p key from the metadata Object (a missing key is no error), then re-derives
    /// "metadata". Same errors and guarantee as addMetadata.
    void removeMetadata(const std::string& key);

    /// Re-derives "metadata" from the metadata Object ("metadata" is erased while it is empty).
    /// Same errors and guarantee as addMetadata.
    void updateMetadata();

    /// A new UTC timestamp text for the current wall-clock time.
    std::string createTimestamp() const;

    /// The timestamp text of a wall-clock reading in nanoseconds since the Unix epoch:
    /// "%FT%T." in UTC, then the milliseconds truncated to three digits, then "Z"
    /// (1709647629042000000 gives "2024-03-05T14:07:09.042Z").
    static std::string formatTimestamp(std::int64_t nanosecondsSinceEpoch);
};

/// The metadata document of one image, a typed view of an Object.
///
/// Keys: "version" ("1"), "count" (int, number of details), "detail" (array sharing the details'
/// Objects, in the order added), "timestamp" (the first detail's, empty while there is none),
/// "_customFieldsObject" (hidden; the structured custom fields) and "customfields" (the JSON
/// text of that Object, absent while it is empty).
///
/// The document shares its details' Objects with the ImageDetail views that added them or were
/// handed out by imageDetail(); it keeps them alive as long as it lives.
///
/// \context Not thread-safe: callers serialise all access to the document and the details it
///          holds (concurrent readers alone are fine).
class OSTREL_SDK_API ImageMetadata : public ObjectContainer {
public:
    /// A new document: version "1", count 0, no details, empty timestamp, no custom fields.
    ImageMetadata();

    /// "version", "count" and "timestamp". Texts are references into the Object.
    /// \throws std::out_of_range ("map::at") when the key is missing,
    ///         std::bad_variant_access when it holds another kind.
    ///@{
    const std::string& version() const;
    std::int32_t count() const;
    const std::string& timestamp() const;
    ///@}
    /// A copy of the "customfields" text, or the empty text while it is absent.
    std::string customFields() const;

    /// A view of the \p index-th detail, sharing the stored Object: changes made through the view
    /// show in the document, also when the view came from a const document.
    /// \throws std::out_of_range naming the index and the size when \p index is outside the
    ///         detail list (a negative index included).
    ///@{
    ImageDetail imageDetail(std::int32_t index) const;
    ImageDetail imageDetail(std::int32_t index); ///< Same as the const form (kept for the ABI).
    ///@}

    /// Appends \p detail's Object (shared, not copied) and brings "count" and "timestamp" up to
    /// date. Strong guarantee: on any failure the document is unchanged.
    /// \throws std::out_of_range ("map::at") when "detail" is missing or, for the first detail,
    ///         its "timestamp" is missing; std::bad_variant_access when "detail" holds no object
    ///         array or that "timestamp" is not text.
    void addImageDetail(const ImageDetail& detail);

    /// Sets or erases a custom field, then re-derives "customfields". Nothing changes on failure.
    /// \throws std::logic_error naming "_customFieldsObject" when the document has no
    ///         custom-fields Object of its own: the key is missing, holds another kind or a null
    ///         pointer, or holds the document's own Object. std::runtime_error when the new
    ///         fields cannot be rendered (a cycle, or nesting too deep).
    ///@{
    void addCustomField(const std::string& key, const ObjectValue& value);
    void removeCustomField(const std::string& key);
    ///@}

    /// Steps that keep "count", "timestamp" and "customfields" in step with the document.
    /// Same errors as the operations above; nothing changes on failure.
    ///@{
    void updateImageDetailCount();
    void updateTimestamp();
    void updateCustomFields();
    ///@}
};

} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_IMAGEMETADATA_H
