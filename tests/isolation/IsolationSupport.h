#ifndef OSTREL_TEST_ISOLATION_SUPPORT_H
#define OSTREL_TEST_ISOLATION_SUPPORT_H

// What the isolation tests need: sanitizer settings for the helpers they start, where a host
// address lies, and which helpers run.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef OSTREL_TEST_CRASHER_PLUGIN
#error "OSTREL_TEST_CRASHER_PLUGIN must name the crasher test plug-in"
#endif

namespace IsolationSupport {

/// Lets a sanitizer-built helper die of the signal a plug-in raises (instead of reporting it and
/// exiting with status 1), and end at once when a plug-in calls exit (ThreadSanitizer otherwise
/// waits a second there while other threads run), so that every build sees the same ending
/// within the tests' short time limits. Called before any helper starts; the helpers inherit the
/// environment.
inline void letSignalsKill() {
    for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* current = std::getenv(variable);
        std::string value = current != nullptr ? std::string(current) + ":" : std::string();
        value += "handle_segv=0:handle_abort=0:detect_leaks=0";
        if (std::string(variable) == "TSAN_OPTIONS") {
            value += ":atexit_sleep_ms=0";
        }
        setenv(variable, value.c_str(), 1);
    }
}

/// What \p call throws, as its message; "(no exception)" when it returns.
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no exception)";
}

/// Whether this test runs under ThreadSanitizer, whose shadow memory counts as a process's
/// private memory.
constexpr bool underThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

/// The address range [begin, end) that a line of /proc/self/maps starts with.
inline std::pair<std::uintptr_t, std::uintptr_t> rangeOf(const std::string& line) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream fields(line);
    fields >> std::hex >> begin >> dash >> end;
    return {begin, end};
}

/// The line of /proc/self/maps whose range holds \p address, or "".
inline std::string mappingOf(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto [begin, end] = rangeOf(line);
        if (at >= begin && at < end) {
            return line;
        }
    }
    return "";
}

/// The process ids of this process's children.
inline std::vector<std::string> children() {
    std::vector<std::string> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (std::string pid; in >> pid;) {
            pids.push_back(pid);
        }
    }
    return pids;
}

/// Byte \p index of part \p part of the crasher's "big" image \p sequence.
inline std::uint8_t bigByte(std::uint64_t index, std::uint32_t part, std::uint32_t sequence) {
    return static_cast<std::uint8_t>(index * 131 + part * 7 + sequence);
}

} // namespace IsolationSupport

#endif // OSTREL_TEST_ISOLATION_SUPPORT_H
