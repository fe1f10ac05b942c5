#ifndef OSTREL_SDK_EXPORT_H
#define OSTREL_SDK_EXPORT_H

/// \file
/// The export macro of libOstrel-SDK.so.
///
/// The library is built with hidden visibility; every public class and free function carries
/// OSTREL_SDK_API so that exactly the public API of Ostrel::SDK::v1 is exported. The inline
/// namespace v1 is the ABI promise: code built against v1 keeps working with every later release
/// that still provides v1.

#if defined(OSTREL_SDK_STATIC)
#define OSTREL_SDK_API
#else
/// Marks a class or free function as part of the exported API of libOstrel-SDK.so (default
/// visibility in a library built with hidden visibility). Empty when OSTREL_SDK_STATIC is
/// defined.
#define OSTREL_SDK_API __attribute__((visibility("default")))
#endif

#endif // OSTREL_SDK_EXPORT_H
