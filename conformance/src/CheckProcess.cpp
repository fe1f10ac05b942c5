#include "CheckProcess.h"

#include "Watchdog.h"

#include <Ostrel/Common/Text.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace Ostrel::Conformance {

namespace {

using Clock = std::chrono::steady_clock;

// A report on the pipe: its kind (one byte), the number of fields, then each field as its size
// and its bytes; numbers in the machine's own order, since both ends are the same program.
constexpr std::uint8_t s_lastKind = static_cast<std::uint8_t>(Report::Kind::Result);
constexpr std::uint32_t s_maxFields = 1u << 16;
constexpr std::uint32_t s_maxFieldBytes = 64u << 20;
/// How often the parent looks whether the child still lives while the pipe is quiet.
constexpr int s_pollMilliseconds = 100;

void appendNumber(std::string& out, std::uint32_t number) {
    char bytes[sizeof number];
    std::memcpy(bytes, &number, sizeof number);
    out.append(bytes, sizeof number);
}

std::string encoded(const Report& report) {
    std::string out(1, static_cast<char>(report.kind));
    appendNumber(out, static_cast<std::uint32_t>(report.fields.size()));
    for (const std::string& field : report.fields) {
        appendNumber(out, static_cast<std::uint32_t>(field.size()));
        out += field;
    }
    return out;
}

/// Collects the bytes of the pipe and takes whole reports out of them.
class ReportReader {
public:
    void append(const char* data, std::size_t size) { m_buffer.append(data, size); }

    /// The next whole report, or nothing while it has not all come; sets \p garbled (and gives
    /// nothing) when the bytes cannot be a report.
    std::optional<Report> next(bool& garbled) {
        std::size_t at = 1;
        std::uint32_t count = 0;
        if (m_buffer.empty() || !number(at, count)) {
            return std::nullopt;
        }
        const auto kind = static_cast<std::uint8_t>(m_buffer[0]);
        if (kind == 0 || kind > s_lastKind || count > s_maxFields) {
            garbled = true;
            return std::nullopt;
        }
        Report report{static_cast<Report::Kind>(kind), {}};
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t size = 0;
            if (!number(at, size)) {
                return std::nullopt;
            }
            if (size > s_maxFieldBytes) {
                garbled = true;
                return std::nullopt;
            }
            if (m_buffer.size() - at < size) {
                return std::nullopt;
            }
            report.fields.push_back(m_buffer.substr(at, size));
            at += size;
        }
        m_buffer.erase(0, at);
        return report;
    }

private:
    /// Reads a number at \p at and moves past it, when all its bytes have come.
    bool number(std::size_t& at, std::uint32_t& value) const {
        if (m_buffer.size() - at < sizeof value) {
            return false;
        }
        std::memcpy(&value, m_buffer.data() + at, sizeof value);
        at += sizeof value;
        return true;
    }

    std::string m_buffer;
};

/// Reads what the pipe holds now. \returns false once the pipe is closed.
bool readAvailable(int fd, ReportReader& reader) {
    char chunk[65536];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            reader.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return false;
        } else if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
}

ProcessEnd endOf(int status) {
    if (WIFSIGNALED(status)) {
        return {ProcessEnd::How::Died, "crashed: " + Text::signalName(WTERMSIG(status))};
    }
    const int code = WEXITSTATUS(status);
    return {code == 0 ? ProcessEnd::How::Finished : ProcessEnd::How::Died,
            "the checking process exited with status " + Text::decimal(code)};
}

/// Whether \p pid has ended (its status then in \p status); waits for it when \p block.
bool reaped(pid_t pid, int& status, bool block) {
    while (true) {
        const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (done == pid) {
            return true;
        }
        if (done == 0 || errno != EINTR) {
            return done != 0; // a child that cannot be waited for is gone for this purpose
        }
    }
}

[[noreturn]] void childMain(int readFd, int writeFd, pid_t parent,
                            const std::function<void(ReportSender&)>& body) {
    ::close(readFd);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // the checks end with their parent, however it ends
    if (::getppid() != parent) {
        ::_exit(1);
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    int code = 0;
    {
        ReportSender sender(writeFd);
        try {
            body(sender);
        } catch (...) {
            code = 1; // body reports its failures; this is out of memory
        }
    }
    std::fflush(nullptr);
    ::_exit(code);
}

/// Reads the child's reports until it ends, hands them to \p take and watches the time limit.
class Supervision {
public:
    Supervision(pid_t pid, int fd, double limitSeconds,
                const std::function<bool(const Report&)>& take)
        : m_pid(pid), m_fd(fd), m_limited(limitSeconds > 0), m_limit(limitOf(limitSeconds)),
          m_take(take) {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Supervision() { ::close(m_fd); }
    Supervision(const Supervision&) = delete;
    Supervision& operator=(const Supervision&) = delete;

    ProcessEnd run() {
        while (true) {
            if (m_open) {
                pollfd ready{m_fd, POLLIN, 0};
                ::poll(&ready, 1, s_pollMilliseconds);
                m_open = readAvailable(m_fd, m_reader);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(s_pollMilliseconds));
            }
            int status = 0;
            if (!dispatch()) {
                return killed(ProcessEnd::How::Garbled);
            }
            if (reaped(m_pid, status, false)) {
                readAvailable(m_fd, m_reader); // what it wrote before it ended
                return dispatch() ? endOf(status) : ProcessEnd{ProcessEnd::How::Garbled, {}};
            }
            if (m_limited && Clock::now() - m_lastProgress >= m_limit) {
                return killed(ProcessEnd::How::Hung);
            }
        }
    }

private:
    /// Hands every whole report to take; false when one made no sense.
    bool dispatch() {
        bool garbled = false;
        while (std::optional<Report> report = m_reader.next(garbled)) {
            if (report->kind != Report::Kind::Log) {
                m_lastProgress = Clock::now();
            }
            if (!m_take(*report)) {
                return false;
            }
        }
        return !garbled;
    }

    ProcessEnd killed(ProcessEnd::How how) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        reaped(m_pid, status, true);
        return {how, {}};
    }

    pid_t m_pid;
    int m_fd;
    bool m_limited;
    Clock::duration m_limit;
    const std::function<bool(const Report&)>& m_take;
    ReportReader m_reader;
    bool m_open = true;
    Clock::time_point m_lastProgress = Clock::now();
};

} // namespace

void ReportSender::send(const Report& report) {
    const std::string bytes = encoded(report);
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno != EINTR) {
            ::_exit(1);
        }
    }
}

ProcessEnd runInChild(const std::function<void(ReportSender&)>& body, double limitSeconds,
                      const std::function<bool(const Report&)>& take) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "making a pipe for the checking process");
    }
    std::cout.flush(); // what the child inherits unwritten would be written twice
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(error, std::generic_category(), "starting the checking process");
    }
    if (pid == 0) {
        childMain(fds[0], fds[1], parent, body);
    }
    ::close(fds[1]);
    Supervision supervision(pid, fds[0], limitSeconds, take);
    return supervision.run();
}

} // namespace Ostrel::Conformance
