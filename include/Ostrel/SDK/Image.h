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

/// Gives handed-over memory back to the plug-in that owns it (see the ImageData constructor that
/// takes one): called exactly once with the \p context, \p data and \p size given to that
/// constructor, when the ImageData is destroyed.
///
/// It is `noexcept` by type, so only a function declared `noexcept` (or a capture-less lambda
/// declared `noexcept`) converts to it. An exception thrown inside it cannot leave it: the
/// program ends with std::terminate. Nobody could handle the failure where it runs (a ZeroMQ I/O
/// thread, a destructor), and a buffer silently kept from its pool would starve the stream, so
/// a release must not fail: do anything that can fail elsewhere.
///
/// \context Runs on whichever thread destroys the ImageData, which is the thread that drops the
///          last reference to its Image: the plug-in's own thread when Image::addImagePart
///          refuses the part, the host's thread, or a ZeroMQ I/O thread once `ostrel stream` has
///          sent the image. It may run at the same time as any of the plug-in's own calls
///          (acquireImage taking the next buffer from the same pool), and after the camera was
///          disconnected or destroyed: whatever it touches must be thread-safe and must live
///          until the last release has run.
using ImageDataRelease = void (*)(void* context, std::uint8_t* data, std::uint64_t size) noexcept;

/// One exclusively owned byte array, given back when the ImageData is destroyed. Neither
/// copyable nor movable; it changes hands by std::unique_ptr.
///
/// The array is either allocated by the ImageData itself (the first two constructors; freed
/// with it) or handed over by a plug-in together with the function that gives it back (the
/// third): that is how a driver's buffer, one of a stream's pool, becomes an image part without
/// a copy and returns to its pool once the last holder of the image lets go.
///
/// \context Not thread-safe: a thread that writes the bytes must have the ImageData to itself.
///          Destroying it may happen on any thread (see ImageDataRelease).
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

    /// Takes over \p size bytes at \p data, which the caller owns, without copying them; the
    /// ImageData gives them back by calling \p release(\p context, \p data, \p size) when it is
    /// destroyed. data() then returns \p data itself. A null \p data with \p size 0 makes an
    /// empty part (its release still runs, with null). \p context is passed through untouched and
    /// may be null.
    ///
    /// \code
    /// Buffer* buffer = pool->take();                  // the plug-in's own, thread-safe pool
    /// auto part = std::make_unique<ImageData>(
    ///     buffer->bytes, buffer->size,
    ///     [](void* context, std::uint8_t*, std::uint64_t) noexcept {
    ///         static_cast<Buffer*>(context)->giveBack(); // back to the pool
    ///     },
    ///     buffer);
    /// image->addImagePart(std::move(part), detail);   // the part is the image's now
    /// \endcode
    ///
    /// Ownership passes exactly when this constructor returns. It allocates nothing and fails
    /// only on the checks below, before taking the memory: when it throws (and when the
    /// allocation of the ImageData itself fails, in std::make_unique) the memory is still the
    /// caller's and \p release never runs. From then on the release runs exactly once: when the
    /// ImageData is destroyed, after the last use of the bytes through it, its Image and that
    /// image's ZmqPayload (`ostrel stream` destroys an image only after ZeroMQ has let go of all
    /// its frames). If Image::addImagePart refuses the part, that destroys it, so the release
    /// has run on the calling thread before the exception reaches the caller.
    ///
    /// The SDK and the transport never write through \p data; a holder of the part may, through
    /// data(). Code and data the release uses must outlive every image that holds such a part:
    /// a host must destroy such images before it unloads the plug-in library that made them.
    ///
    /// \context The constructor runs on the plug-in's thread; \p release may run on any thread,
    ///          concurrently with the plug-in's other calls (see ImageDataRelease).
    /// \throws std::invalid_argument when \p release is null, or when \p data is null and
    ///         \p size is above zero (the message gives the byte count). Nothing is taken then.
    ImageData(std::uint8_t* data, std::uint64_t size, ImageDataRelease release, void* context);

    /// Frees the array it allocated, or gives a handed-over array back through its release
    /// function (on this thread, exactly once).
    ~ImageData();
    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    /// Number of bytes.
    std::uint64_t size() const noexcept { return m_size; }
    /// The array (null for an empty part), owned by this ImageData until it is destroyed.
    ///@{
    std::uint8_t* data() noexcept { return m_data; }
    const std::uint8_t* data() const noexcept { return m_data; }
    ///@}

private:
    std::uint64_t m_size;
    std::uint8_t* m_data;
    /// Null for an array the ImageData allocated itself (freed with delete[]).
    ImageDataRelease m_release;
    void* m_context;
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
/// \context The image may be destroyed on any thread, once no other thread uses it; the release
///          functions of its handed-over parts run there (see ImageDataRelease).
class OSTREL_SDK_API Image {
public:
    /// An empty image: no parts, a new metadata document, no payload.
    Image();
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    /// Adopts \p data (its array is kept as it is, never copied) and records \p detail, whose
    /// Object is shared with the caller's ImageDetail.
    /// Strong guarantee: on any failure the image is exactly as before. The refused part is
    /// destroyed with the argument: an array it allocated is freed, and a handed-over array's
    /// release function has run, on this thread and exactly once, by the time the exception
    /// reaches the caller.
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
