#ifndef OSTREL_HOST_FILEKIND_H
#define OSTREL_HOST_FILEKIND_H

/// \file
/// Telling a regular file from what only looks like one under a name given by the user: a FIFO
/// whose opening waits for a writer for ever, a device, a folder. Whatever reads such a name (a
/// plug-in file, a settings file) refuses these, naming the kind in the same words.

#include <filesystem>
#include <string_view>
#include <sys/stat.h>

namespace Ostrel::Host {

/// What a file of \p type is when it is not a regular file ("a folder", "a FIFO", "a socket",
/// "a block device", "a character device", "a file of unknown type"), or "" for a regular file
/// and for the types that say nothing about a file (none, not found, a link not followed).
constexpr std::string_view irregularKind(std::filesystem::file_type type) noexcept {
    using Type = std::filesystem::file_type;
    switch (type) {
    case Type::directory:
        return "a folder";
    case Type::fifo:
        return "a FIFO";
    case Type::socket:
        return "a socket";
    case Type::block:
        return "a block device";
    case Type::character:
        return "a character device";
    case Type::unknown:
        return "a file of unknown type";
    default:
        return "";
    }
}

/// The type of a file whose st_mode is \p mode (from fstat, say).
inline std::filesystem::file_type fileTypeOf(mode_t mode) noexcept {
    using Type = std::filesystem::file_type;
    if (S_ISREG(mode)) {
        return Type::regular;
    }
    if (S_ISDIR(mode)) {
        return Type::directory;
    }
    if (S_ISFIFO(mode)) {
        return Type::fifo;
    }
    if (S_ISSOCK(mode)) {
        return Type::socket;
    }
    if (S_ISBLK(mode)) {
        return Type::block;
    }
    if (S_ISCHR(mode)) {
        return Type::character;
    }
    return S_ISLNK(mode) ? Type::symlink : Type::unknown;
}

} // namespace Ostrel::Host

#endif // OSTREL_HOST_FILEKIND_H
