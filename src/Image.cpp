#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageDataAllocator.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace Ostrel::SDK {
inline namespace v1 {

namespace {

std::string decimal(std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

/// The program's allocator, once installed (see setImageDataAllocator); read without a lock
/// after the one release store.
std::atomic<const ImageDataAllocator*> s_allocator{nullptr};
ImageDataAllocator s_allocatorStorage{};
std::atomic<bool> s_allocatorClaimed{false};

/// A new array of \p size bytes, left uninitialised; null for an empty part. From the
/// program's allocator when one is installed and it has room (\p release and \p context are
/// then set to give the array back to it), else from the heap.
std::uint8_t* allocateBytes(std::uint64_t size, ImageDataRelease& release, void*& context) {
    if (size == 0) {
        return nullptr;
    }
    if (const ImageDataAllocator* allocator = s_allocator.load(std::memory_order_acquire)) {
        if (std::uint8_t* data = allocator->allocate(allocator->context, size)) {
            release = allocator->deallocate;
            context = allocator->context;
            return data;
        }
    }
    return new std::uint8_t[size];
}

/// Refuses a null array that claims bytes (both constructors that take a pointer check this).
void checkData(const std::uint8_t* data, std::uint64_t size) {
    if (data == nullptr && size > 0) {
        throw std::invalid_argument("ImageData: null data pointer with a byte count of " +
                                    decimal(size));
    }
}

} // namespace

ImageData::ImageData(const std::uint8_t* data, std::uint64_t size)
    : m_size(size), m_data(nullptr), m_release(nullptr), m_context(nullptr) {
    checkData(data, size);
    m_data = allocateBytes(size, m_release, m_context);
    if (size > 0) {
        std::memcpy(m_data, data, size);
    }
}

ImageData::ImageData(std::uint64_t size)
    : m_size(size), m_data(nullptr), m_release(nullptr), m_context(nullptr) {
    m_data = allocateBytes(size, m_release, m_context);
}

// Nothing here can fail but the checks; a constructor that throws never reaches the destructor,
// so a refusal takes nothing: the caller keeps the memory and the release never runs.
ImageData::ImageData(std::uint8_t* data, std::uint64_t size, ImageDataRelease release,
                     void* context)
    : m_size(size), m_data(data), m_release(release), m_context(context) {
    if (release == nullptr) {
        throw std::invalid_argument("ImageData: the release function of handed-over memory is "
                                    "null");
    }
    checkData(data, size);
}

ImageData::~ImageData() {
    if (m_release != nullptr) {
        m_release(m_context, m_data, m_size); // noexcept by type
    } else {
        delete[] m_data;
    }
}

bool setImageDataAllocator(const ImageDataAllocator& allocator) noexcept {
    if (allocator.allocate == nullptr || allocator.deallocate == nullptr ||
        s_allocatorClaimed.exchange(true)) {
        return false;
    }
    s_allocatorStorage = allocator;
    s_allocator.store(&s_allocatorStorage, std::memory_order_release);
    return true;
}

Image::Image() = default;

Image::~Image() = default;

void Image::addImagePart(std::unique_ptr<ImageData> data, const ImageDetail& detail) {
    if (!data) {
        throw std::invalid_argument("Image::addImagePart: the ImageData owner is empty");
    }
    // Room for the part first (growing geometrically, so adding n parts stays linear), then the
    // detail, whose recording is all-or-nothing; the push_back after it cannot fail.
    if (m_parts.size() == m_parts.capacity()) {
        m_parts.reserve(std::max<std::size_t>(4, m_parts.size() * 2));
    }
    m_metadata.addImageDetail(detail);
    m_parts.push_back(std::move(data));
}

void Image::addImagePart(const std::uint8_t* data, std::uint64_t size, const ImageDetail& detail) {
    addImagePart(std::make_unique<ImageData>(data, size), detail);
}

std::int32_t Image::count() const {
    return m_metadata.count();
}

std::int32_t Image::count() {
    return std::as_const(*this).count();
}

const std::string& Image::timestamp() const {
    return m_metadata.timestamp();
}

const std::string& Image::timestamp() {
    return std::as_const(*this).timestamp();
}

void Image::addCustomField(const std::string& key, const ObjectValue& value) {
    m_metadata.addCustomField(key, value);
}

void Image::removeCustomField(const std::string& key) {
    m_metadata.removeCustomField(key);
}

std::string Image::customFields() const {
    return m_metadata.customFields();
}

// A negative index converts to a huge size and fails the bounds test of at().
const std::uint8_t* Image::buffer(std::int32_t index) const {
    return m_parts.at(static_cast<std::size_t>(index))->data();
}

std::uint64_t Image::bufferSize(std::int32_t index) const {
    return m_parts.at(static_cast<std::size_t>(index))->size();
}

// The per-part readers: each reads through a view of the part's detail (which shares the
// detail's Object, so returned references point into the document). The non-const forms, kept
// for the ABI, forward to the const ones.
#define OSTREL_SDK_PART_READER(Result, name, reader)                                               \
    Result Image::name(std::int32_t index) const {                                                 \
        return m_metadata.imageDetail(index).reader();                                             \
    }                                                                                              \
    Result Image::name(std::int32_t index) {                                                       \
        return std::as_const(*this).name(index);                                                   \
    }

OSTREL_SDK_PART_READER(const std::string&, cameraUniqueId, cameraUniqueId)
OSTREL_SDK_PART_READER(const std::string&, id, id)
OSTREL_SDK_PART_READER(std::uint32_t, sequence, sequence)
OSTREL_SDK_PART_READER(std::int32_t, width, width)
OSTREL_SDK_PART_READER(std::int32_t, height, height)
OSTREL_SDK_PART_READER(const std::string&, pixelFormat, pixelFormat)
OSTREL_SDK_PART_READER(const std::string&, timestamp, timestamp)
OSTREL_SDK_PART_READER(const std::string&, ptpTimestamp, ptpTimestamp)
OSTREL_SDK_PART_READER(const std::string&, ptpStatus, ptpStatus)
OSTREL_SDK_PART_READER(std::string, imageDetailMetadata, metadata)

#undef OSTREL_SDK_PART_READER

void Image::addImageDetailMetadata(std::int32_t index, const std::string& key,
                                   const ObjectValue& value) {
    m_metadata.imageDetail(index).addMetadata(key, value);
}

void Image::removeImageDetailMetadata(std::int32_t index, const std::string& key) {
    m_metadata.imageDetail(index).removeMetadata(key);
}

const std::unique_ptr<ZmqPayload>& Image::zmqPayload() {
    // Built once and kept: later changes to the image do not show in it.
    if (m_payload) {
        return m_payload;
    }
    auto payload = std::make_unique<ZmqPayload>();
    payload->buffers.reserve(m_parts.size());
    for (const auto& part : m_parts) {
        payload->buffers.emplace_back(part->data(), part->size());
    }
    payload->metadataJson = Object::toString(m_metadata.object());
    m_payload = std::move(payload);
    return m_payload;
}

} // namespace v1
} // namespace Ostrel::SDK
