#ifndef OSTREL_TESTS_SUPPORT_TESTFOLDER_H
#define OSTREL_TESTS_SUPPORT_TESTFOLDER_H

// A fresh folder of the running test's own, under the system's temporary folder: named by a
// prefix, this process's id and the test's name, so that tests running in parallel never share
// one, and removed with everything in it when it goes, however the test ended.

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace testsupport {

class TestFolder {
public:
    /// Makes "<temporary folder>/PREFIX-PID-TEST", emptied first if an earlier run left it. A
    /// parameterised test's name ("Name/Case") holds a slash, which would nest the folder inside
    /// one that nobody removes: it becomes a dash.
    explicit TestFolder(const std::string& prefix) {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            c = c == '/' ? '-' : c;
        }
        m_path = std::filesystem::temp_directory_path() /
                 (prefix + "-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace testsupport

#endif // OSTREL_TESTS_SUPPORT_TESTFOLDER_H
