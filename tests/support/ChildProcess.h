#ifndef OSTREL_TESTS_SUPPORT_CHILDPROCESS_H
#define OSTREL_TESTS_SUPPORT_CHILDPROCESS_H

// A child process for the tests that run the ostrel tool: standard output and error go to files,
// and it can be started with a file size limit (a full disk, as far as the child can tell) or
// without root's rights (so that folder permissions apply). Bounded: a child that overruns its wait
// is killed.

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace childprocess {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Limits {
    /// RLIMIT_FSIZE in bytes (0: none). Writing beyond it fails with EFBIG, as on a full disk;
    /// SIGXFSZ is ignored so that the failure reaches the program as an error.
    rlim_t fileSize = 0;
    /// Run as this user and group instead of root (only when the test runs as root).
    std::optional<uid_t> user;
};

/// The user a child runs as when root's rights would bypass folder permissions: "nobody".
constexpr uid_t kNobody = 65534;

class Process {
public:
    Process(const std::vector<std::string>& arguments, const fs::path& folder,
            const std::string& name, const Limits& limits = {})
        : m_out(folder / (name + ".out")), m_err(folder / (name + ".err")), m_name(name) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const rlimit fileLimit{limits.fileSize, limits.fileSize};
        // Only async-signal-safe calls between fork and exec.
        m_pid = ::fork();
        if (m_pid == 0) {
            if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
                ::dup2(err, STDERR_FILENO) < 0) {
                ::_exit(126);
            }
            if (limits.fileSize > 0) {
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0 ||
                    ::setrlimit(RLIMIT_FSIZE, &fileLimit) != 0) {
                    ::_exit(125);
                }
            }
            if (limits.user && (::setgid(*limits.user) != 0 || ::setuid(*limits.user) != 0)) {
                ::_exit(124);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }
    ~Process() {
        if (m_pid > 0 && !m_exitCode) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// The exit code (128 + the signal for a killed child), or nothing when it did not end in
    /// time (it is killed then, and the test fails).
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!m_exitCode) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (Clock::now() >= deadline) {
                ADD_FAILURE() << m_name << " did not end within " << timeout.count() << " ms\n"
                              << "stdout: " << out() << "\nstderr: " << err();
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_exitCode = -1;
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return m_exitCode;
    }

    /// Waits until standard error matches \p pattern; returns its first group ("" on timeout,
    /// which fails the test).
    std::string awaitError(const std::regex& pattern, std::chrono::milliseconds timeout) {
        return await(m_err, pattern, timeout);
    }
    /// awaitError for standard output.
    std::string awaitOutput(const std::regex& pattern, std::chrono::milliseconds timeout) {
        return await(m_out, pattern, timeout);
    }

    void kill(int signal) { ::kill(m_pid, signal); }
    pid_t pid() const { return m_pid; }
    std::string out() const { return readFile(m_out); }
    std::string err() const { return readFile(m_err); }

private:
    std::string await(const fs::path& file, const std::regex& pattern,
                      std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        do {
            std::smatch match;
            const std::string text = readFile(file);
            if (std::regex_search(text, match, pattern)) {
                return match.size() > 1 ? match[1].str() : match[0].str();
            }
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < deadline);
        ADD_FAILURE() << m_name << " printed no match for it in time\nstdout: " << out()
                      << "\nstderr: " << err();
        return {};
    }

    fs::path m_out;
    fs::path m_err;
    std::string m_name;
    pid_t m_pid = -1;
    std::optional<int> m_exitCode;
};

/// The number captured by the first group of \p pattern in a child's output \p text, for reading
/// counts out of summary lines; 0, and a test failure naming the pattern, when nothing matches.
inline std::uint64_t numberAfter(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern))) {
        ADD_FAILURE() << "no '" << pattern << "' in: " << text;
        return 0;
    }
    return std::stoull(match[1]);
}

/// How many times \p part occurs in a child's output \p text (overlapping ones included).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace childprocess

#endif // OSTREL_TESTS_SUPPORT_CHILDPROCESS_H
