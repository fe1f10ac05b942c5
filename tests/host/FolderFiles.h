#ifndef OSTREL_TESTS_HOST_FOLDERFILES_H
#define OSTREL_TESTS_HOST_FOLDERFILES_H

// What the tests of the file writers read back: a file's bytes and the names in a folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

/// The bytes of \p file ("" when it cannot be read).
inline std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The names of the files in \p folder, in order.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport

#endif // OSTREL_TESTS_HOST_FOLDERFILES_H
