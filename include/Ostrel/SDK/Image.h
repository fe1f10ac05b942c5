#ifndef OSTREL_SDK_IMAGE_H
#define OSTREL_SDK_IMAGE_H

/// \file
/// The multi-part image: owned byte buffers (ImageData) under one ImageMetadata document, and
/// the transport payload (ZmqPayload) that lists the buffers without copying them.

#include <Ostrel/SDK/Export.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Ostrel::SDK {
inline namespace v1 {

/// One exclusively owned byte array, released with the ImageData. Not copyable; it changes hands
/// by std::unique_ptr.
///
/// \context Not thread-safe: a thread that writes the bytes must have the ImageData to itself.
class OSTREL_SDK_API ImageData {
public:
    /// Allocates \p size bytes and copies them from \p data, which is only read, never kept.
    /// A null \p data with \p size 0 makes an empty part.
    /// \throws std::invalid_argument when \p data is null and \p size is above zero;
    ///         std::bad_alloc when the array cannot be allocated.
    ImageData(const std::uint8_t* data, std::uint64_t size);

    /// Allocates \p size bytes, left uninitialised, for the caller to fill through data() before
    /// handing the part to Image::addImagePart: the way to build a part without any copy.
    /// \throws std::bad_alloc when the array cannot be allocated.
    explicit ImageData(std::uint64_t size);

    ~ImageData();
    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    /// Number of bytes.
    std::uint64_t size() const noexcept { return m_size; }
    /// The array (null for an empty part), owned by this ImageData.
    ///@{
    std::uint8_t* data() noexcept { return m_data; }
    const std::uint8_t* data() const noexcept { return m_data; }
    ///@}

private:
    std::uint64_t m_size;
    std::uint8_t* m_data;
};

/// The transport layout of an image: its metadata JSON text, then the address and size of every
/// buffer in part order. Holds no copy of image bytes; the addresses belong to the Image and are
/// valid while it exists.
struct OSTREL_SDK_API ZmqPayload {
    std::string metadataJson; ///< The JSON text of the image's ImageMetadata document.
    /// Address and byte count of each part's buffer, in part order (owned by the Image).
    std::vector<std::pair<std::uint8_t*, std::uint64_t>> buffers;
};

/// A multi-part image: part i is an owned buffer described by detail i of the metadata document.
///
/// Built by a plug-in with addImagePart, then handed to the host, which reads parts by index and
/// sends zmqPayload(). Neither copyable nor movable: hand it over by std::unique_ptr, so the
/// buffer addresses in its payload never change owner. The image owns its buffers and its
/// payload; the details' Objects are shared with the ImageDetail views that added them.
///
/// \context Not thread-safe: built by one thread, then handed over. Readers may run on several
///          threads at once; adding parts, changing fields or metadata, and the first
///          zmqPayload() (it stores the payload) must have the image to itself.
class OSTREL_SDK_API Image {
public:
    /// An empty image: no parts, a new metadata document, no payload.
    Image();
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    /// Adopts \p data (its array is kept as it is, never copied) and records \p detail, whose
    /// Object is shared with the caller's ImageDetail.
    /// Strong guarantee: on any failure the image is exactly as before.
    /// \throws std::invalid_argument when \p data is empty.
    void addImagePart(std::unique_ptr<ImageData> data, const ImageDetail& detail);

    /// Copies \p size bytes from \p data into a new part and records \p detail. The caller may
    /// reuse its buffer afterwards. Strong guarantee as above.
    /// \throws std::invalid_argument when \p data is null and \p size is above zero.
    void addImagePart(const std::uint8_t* data, std::uint64_t size, const ImageDetail& detail);

    /// Whole-image reads and custom fields, forwarded to the metadata document (see
    /// ImageMetadata for their errors). Each reader has a const form; the non-const forms do the
    /// same and are kept for the ABI.
    ///@{
    std::int32_t count() const;
    std::int32_t count();
    const std::string& timestamp() const;
    const std::string& timestamp();
    void addCustomField(const std::string& key, const ObjectValue& value);
    void removeCustomField(const std::string& key);
    std::string customFields() const;
    ///@}

    /// The metadata document (read-only view).
    const ImageMetadata& metadata() const { return m_metadata; }

    /// Address and byte count of part \p index.
    /// \throws std::out_of_range naming the index and the number of parts when \p index is
    ///         outside 0..parts-1 (a negative index included).
    ///@{
    const std::uint8_t* buffer(std::int32_t index) const;
    std::uint64_t bufferSize(std::int32_t index) const;
    ///@}

    /// Per-part description, forwarded to the detail of part \p index. Texts are references into
    /// the detail's Object, valid while the image exists and that entry is not changed.
    /// Each reader has a const form; the non-const forms do the same and are kept for the ABI.
    /// \throws std::out_of_range for an index outside the detail list; errors of the detail's
    ///         own getter (missing key, other kind) pass through.
    ///@{
    const std::string& cameraUniqueId(std::int32_t index) const;
    const std::string& id(std::int32_t index) const;
    std::uint32_t sequence(std::int32_t index) const;
    std::int32_t width(std::int32_t index) const;
    std::int32_t height(std::int32_t index) const;
    const std::string& pixelFormat(std::int32_t index) const;
    const std::string& timestamp(std::int32_t index) const;
    const std::string& ptpTimestamp(std::int32_t index) const;
    const std::string& ptpStatus(std::int32_t index) const;
    std::string imageDetailMetadata(std::int32_t index) const;

    const std::string& cameraUniqueId(std::int32_t index);
    const std::string& id(std::int32_t index);
    std::uint32_t sequence(std::int32_t index);
    std::int32_t width(std::int32_t index);
    std::int32_t height(std::int32_t index);
    const std::string& pixelFormat(std::int32_t index);
    const std::string& timestamp(std::int32_t index);
    const std::string& ptpTimestamp(std::int32_t index);
    const std::string& ptpStatus(std::int32_t index);
    std::string imageDetailMetadata(std::int32_t index);
    ///@}

    /// Changes the metadata of part \p index (see ImageDetail::addMetadata and removeMetadata).
    /// \throws std::out_of_range for an index outside the detail list; the detail's own errors
    ///         pass through, and the image is then unchanged.
    ///@{
    void addImageDetailMetadata(std::int32_t index, const std::string& key,
                                const ObjectValue& value);
    void removeImageDetailMetadata(std::int32_t index, const std::string& key);
    ///@}

    /// The transport payload, built on the first call and kept unchanged for the image's life:
    /// parts, custom fields and metadata changed afterwards do not show in it. Later calls cost
    /// nothing. Never empty after a successful call.
    /// \throws what rendering throws; the image then holds no payload and a later call retries.
    const std::unique_ptr<ZmqPayload>& zmqPayload();

private:
    std::vector<std::unique_ptr<ImageData>> m_parts;
    ImageMetadata m_metadata;
    std::unique_ptr<ZmqPayload> m_payload;
};

} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_IMAGE_H
