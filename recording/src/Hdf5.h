#ifndef OSTREL_RECORDING_HDF5_H
#define OSTREL_RECORDING_HDF5_H

/// \file
/// Thin owners of HDF5 C API ids (closed by their destructors) and the few calls the recording
/// writer and the replay reader share. Every failing call throws Hdf5::Error with HDF5's own
/// account of the cause; HDF5's printing of errors to stderr is turned off (quiet()).

#include <cstdint>
#include <hdf5.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrel::Recording::Hdf5 {

/// A failed HDF5 call: "<what>: <HDF5's innermost cause>".
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Turns HDF5's automatic error printing off for the calling thread (the library keeps that per
/// thread). Call it on each thread before its first HDF5 call.
void quiet() noexcept;

/// The innermost description on the calling thread's HDF5 error stack (with the system's
/// message when the cause was a failed system call), or "unknown HDF5 error".
std::string lastError();

/// Throws Error("<what>: <lastError()>") when \p status is negative.
void check(herr_t status, const std::string& what);

/// One HDF5 id and the function that closes it; move-only, closed when destroyed.
class Id {
public:
    using Closer = herr_t (*)(hid_t);
    Id() noexcept = default;
    /// Owns \p id, closed with \p closer.
    /// \throws Error("<what>: ...") when \p id is negative (the call that made it failed).
    Id(hid_t id, Closer closer, const std::string& what);
    ~Id();
    Id(Id&& other) noexcept;
    Id& operator=(Id&& other) noexcept;
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;

    hid_t get() const noexcept { return m_id; }
    explicit operator bool() const noexcept { return m_id >= 0; }
    /// Closes now; throws Error("<what>") when closing fails (a file's last writes).
    void close(const std::string& what);

private:
    hid_t m_id = H5I_INVALID_HID;
    Closer m_closer = nullptr;
};

/// Owners of each kind of id, with the closer of that kind.
Id ownFile(hid_t id, const std::string& what);
Id ownGroup(hid_t id, const std::string& what);
Id ownDataset(hid_t id, const std::string& what);
Id ownDataspace(hid_t id, const std::string& what);
Id ownType(hid_t id, const std::string& what);
Id ownPlist(hid_t id, const std::string& what);
Id ownAttribute(hid_t id, const std::string& what);

/// A file access property list with the latest file format (which SWMR needs).
Id latestFormatAccess();

/// A variable-length UTF-8 string type; a fixed-length null-padded ASCII type of \p width bytes.
Id textType();
Id fixedTextType(std::size_t width);

/// Attributes of \p object: a variable-length UTF-8 text, an int64, a uint64. Replaced when
/// present.
void writeText(hid_t object, const char* name, const std::string& value);
void writeInt64(hid_t object, const char* name, std::int64_t value);
void writeUint64(hid_t object, const char* name, std::uint64_t value);

/// Readers of the attributes above.
/// \throws Error when missing or of another kind.
std::string readText(hid_t object, const char* name);
std::int64_t readInt64(hid_t object, const char* name);
std::uint64_t readUint64(hid_t object, const char* name);
/// Whether \p object has the attribute \p name.
bool hasAttribute(hid_t object, const char* name);

/// The current extent of \p dataset, one entry per dimension.
std::vector<hsize_t> extent(hid_t dataset);

} // namespace Ostrel::Recording::Hdf5

#endif // OSTREL_RECORDING_HDF5_H
