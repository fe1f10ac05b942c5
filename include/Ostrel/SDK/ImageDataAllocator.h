#ifndef OSTREL_SDK_IMAGEDATAALLOCATOR_H
#define OSTREL_SDK_IMAGEDATAALLOCATOR_H

/// \file
/// A program's say in where ImageData's own byte arrays come from (see setImageDataAllocator).

#include <Ostrel/SDK/Export.h>
#include <Ostrel/SDK/Image.h>
#include <cstdint>

namespace Ostrel::SDK {
inline namespace v1 {

/// Where the byte arrays that ImageData allocates itself (its first two constructors, so also
/// Image::addImagePart's copying form) come from, for a host program that needs them in memory
/// of its choosing: the plug-in helper program puts them into memory shared with its host, so
/// that a plug-in's ordinary parts cross the process boundary without a copy.
///
/// \c allocate returns \p size writable bytes, or null to let ImageData use the heap for this
/// array (for example when its pool is exhausted); an array it gave is returned with
/// \c deallocate(context, data, size) when its ImageData is destroyed, on that thread. Both may
/// be called from any thread, concurrently, and must not throw.
struct ImageDataAllocator {
    /// Returns \p size writable bytes for a new ImageData, or null for the heap.
    std::uint8_t* (*allocate)(void* context, std::uint64_t size) noexcept;
    /// Takes back an array that \c allocate gave, exactly once.
    ImageDataRelease deallocate;
    /// Passed unchanged to both functions.
    void* context;
};

/// Installs \p allocator for every later allocation of ImageData in this process. Settable
/// once, by the program (never by a plug-in), before any plug-in is loaded; both functions
/// must stay valid until the process ends.
/// \returns true when installed; false when an allocator was already installed or a function
///          of \p allocator is null (nothing changes then).
OSTREL_SDK_API bool setImageDataAllocator(const ImageDataAllocator& allocator) noexcept;

} // namespace v1
} // namespace Ostrel::SDK

#endif // OSTREL_SDK_IMAGEDATAALLOCATOR_H
