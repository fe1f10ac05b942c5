/*
 * Wraps HDF5 C calls so that a failure becomes an exception and an id is closed by its owner. A
 * new id goes through one of the own functions into an Id, which refuses a negative one; status
 * codes go through check(). Both take the cause from the calling thread's error stack, so they
 * must run before another HDF5 call resets it. The attribute writers share attributeFor(), and the
 * integer readers share readNumber().
 */
#include "Hdf5.h"

#include <utility>

namespace Ostrel::Recording::Hdf5 {
namespace {

/// The first (most specific) description of an upward walk of the error stack.
herr_t takeFirst(unsigned position, const H5E_error2_t* error, void* out) {
    // An upward walk starts at the innermost error, position 0; later positions are visited but
    // ignored.
    if (position == 0 && error->desc != nullptr) {
        *static_cast<std::string*>(out) = error->desc;
    }
    return 0;
}

/// A failed system call's description holds "error message = '<strerror>'": that part is the
/// cause a user reads (the rest is addresses and sizes).
std::string systemMessage(const std::string& description) {
    const std::string key = "error message = '";
    const std::size_t start = description.find(key);
    if (start == std::string::npos) {
        return description;
    }
    // From "error message = 'No space left on device'" this keeps No space left on device. Without
    // a closing quote, end is npos and substr() stops at the end of the text.
    const std::size_t end = description.find('\'', start + key.size());
    return description.substr(start + key.size(), end - start - key.size());
}

Id attributeFor(hid_t object, const char* name, hid_t type) {
    // An existing attribute is deleted rather than overwritten, so the new one may have another
    // type or size.
    if (H5Aexists(object, name) > 0) {
        check(H5Adelete(object, name), std::string("cannot replace attribute ") + name);
    }
    const Id space = ownDataspace(H5Screate(H5S_SCALAR), "cannot make a scalar dataspace");
    return ownAttribute(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                        std::string("cannot write attribute ") + name);
}

template <typename T> void writeNumber(hid_t object, const char* name, hid_t type, T value) {
    // The same type describes the stored attribute and the value in memory, so HDF5 converts
    // nothing on writing.
    const Id attribute = attributeFor(object, name, type);
    check(H5Awrite(attribute.get(), type, &value), std::string("cannot write attribute ") + name);
}

template <typename T> T readNumber(hid_t object, const char* name, hid_t type) {
    const Id attribute =
        ownAttribute(H5Aopen(object, name, H5P_DEFAULT), std::string("no attribute ") + name);
    const Id stored = ownType(H5Aget_type(attribute.get()), "cannot read a type");
    // Only the class is checked: HDF5 converts a stored integer of another width or byte order to
    // the requested type, while a float or a text is refused.
    if (H5Tget_class(stored.get()) != H5T_INTEGER) {
        throw Error(std::string("attribute ") + name + " is not an integer");
    }
    T value{};
    check(H5Aread(attribute.get(), type, &value), std::string("cannot read attribute ") + name);
    return value;
}

} // namespace

void quiet() noexcept {
    // Only the printing stops; errors are still put on the stack, where lastError() finds them.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

std::string lastError() {
    std::string description;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, takeFirst, &description);
    if (description.empty()) {
        return "unknown HDF5 error";
    }
    return systemMessage(description);
}

void check(herr_t status, const std::string& what) {
    if (status < 0) {
        throw Error(what + ": " + lastError());
    }
}

Id::Id(hid_t id, Closer closer, const std::string& what) : m_id(id), m_closer(closer) {
    if (id < 0) {
        // Throwing from the constructor means the destructor never runs, so the invalid id is not
        // passed to the closer.
        throw Error(what + ": " + lastError());
    }
}

Id::~Id() {
    if (m_id >= 0) {
        // The closer's status is ignored, as a destructor must not throw; close() is the way to
        // learn of a failure.
        m_closer(m_id);
    }
}

Id::Id(Id&& other) noexcept
    : m_id(std::exchange(other.m_id, H5I_INVALID_HID)), m_closer(other.m_closer) {}

Id& Id::operator=(Id&& other) noexcept {
    if (this != &other) {
        // The id held so far is closed before the new one replaces it, or it would leak.
        if (m_id >= 0) {
            m_closer(m_id);
        }
        m_id = std::exchange(other.m_id, H5I_INVALID_HID);
        m_closer = other.m_closer;
    }
    return *this;
}

void Id::close(const std::string& what) {
    // The id is given up before closing, so neither a throw from check() nor a second close()
    // leads to closing it twice.
    const hid_t id = std::exchange(m_id, H5I_INVALID_HID);
    if (id >= 0) {
        check(m_closer(id), what);
    }
}

Id ownFile(hid_t id, const std::string& what) {
    return Id(id, H5Fclose, what);
}
Id ownGroup(hid_t id, const std::string& what) {
    return Id(id, H5Gclose, what);
}
Id ownDataset(hid_t id, const std::string& what) {
    return Id(id, H5Dclose, what);
}
Id ownDataspace(hid_t id, const std::string& what) {
    return Id(id, H5Sclose, what);
}
Id ownType(hid_t id, const std::string& what) {
    return Id(id, H5Tclose, what);
}
Id ownPlist(hid_t id, const std::string& what) {
    return Id(id, H5Pclose, what);
}
Id ownAttribute(hid_t id, const std::string& what) {
    return Id(id, H5Aclose, what);
}

Id latestFormatAccess() {
    Id access = ownPlist(H5Pcreate(H5P_FILE_ACCESS), "cannot make a file access list");
    check(H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST),
          "cannot ask for the latest file format");
    return access;
}

Id textType() {
    // Predefined HDF5 types are immutable, so a copy is changed instead.
    Id type = ownType(H5Tcopy(H5T_C_S1), "cannot make a text type");
    check(H5Tset_size(type.get(), H5T_VARIABLE), "cannot make a text type");
    check(H5Tset_cset(type.get(), H5T_CSET_UTF8), "cannot make a text type");
    return type;
}

Id fixedTextType(std::size_t width) {
    Id type = ownType(H5Tcopy(H5T_C_S1), "cannot make a text type");
    check(H5Tset_size(type.get(), width), "cannot make a text type");
    // With null padding a text may fill the whole width without a terminator: width 5 holds all of
    // "ready".
    check(H5Tset_strpad(type.get(), H5T_STR_NULLPAD), "cannot make a text type");
    return type;
}

void writeText(hid_t object, const char* name, const std::string& value) {
    const Id type = textType();
    const Id attribute = attributeFor(object, name, type.get());
    // For a variable-length string HDF5 expects the address of a char pointer, not the characters.
    // The text ends at its first null byte.
    const char* text = value.c_str();
    check(H5Awrite(attribute.get(), type.get(), &text),
          std::string("cannot write attribute ") + name);
}

void writeInt64(hid_t object, const char* name, std::int64_t value) {
    writeNumber(object, name, H5T_STD_I64LE, value);
}

void writeUint64(hid_t object, const char* name, std::uint64_t value) {
    writeNumber(object, name, H5T_STD_U64LE, value);
}

std::string readText(hid_t object, const char* name) {
    const Id attribute =
        ownAttribute(H5Aopen(object, name, H5P_DEFAULT), std::string("no attribute ") + name);
    const Id stored = ownType(H5Aget_type(attribute.get()), "cannot read a type");
    // A fixed-length string is refused too, because the read below expects HDF5 to hand back a
    // pointer.
    if (H5Tget_class(stored.get()) != H5T_STRING || H5Tis_variable_str(stored.get()) <= 0) {
        throw Error(std::string("attribute ") + name + " is not a text");
    }
    const Id type = textType();
    char* text = nullptr;
    check(H5Aread(attribute.get(), type.get(), &text),
          std::string("cannot read attribute ") + name);
    // HDF5 allocated the text, so it is copied first and then released with HDF5's own function. A
    // null pointer reads as an empty string.
    std::string value = text != nullptr ? text : "";
    H5free_memory(text);
    return value;
}

std::int64_t readInt64(hid_t object, const char* name) {
    return readNumber<std::int64_t>(object, name, H5T_NATIVE_INT64);
}

std::uint64_t readUint64(hid_t object, const char* name) {
    return readNumber<std::uint64_t>(object, name, H5T_NATIVE_UINT64);
}

bool hasAttribute(hid_t object, const char* name) {
    // A negative result, meaning the lookup failed, also counts as absent.
    return H5Aexists(object, name) > 0;
}

std::vector<hsize_t> extent(hid_t dataset) {
    const Id space = ownDataspace(H5Dget_space(dataset), "cannot read a dataset's extent");
    const int rank = H5Sget_simple_extent_ndims(space.get());
    // A negative rank must throw here, before it is used as the vector's size. A scalar dataset
    // has rank 0 and gives an empty vector.
    check(rank, "cannot read a dataset's extent");
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    check(H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr),
          "cannot read a dataset's extent");
    return dims;
}

} // namespace Ostrel::Recording::Hdf5
