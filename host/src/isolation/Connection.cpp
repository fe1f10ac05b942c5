#include "Connection.h"

#include "../shm/Registry.h"
#include "../shm/SegmentPool.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Ostrel::Host::Isolation {

namespace {

constexpr std::size_t s_keptLogLines = 20;
/// How many of them the message of a dead helper quotes.
constexpr std::size_t s_loggedInDeath = 5;
/// How long a helper that closed its socket (or was asked to end) gets to exit on its own.
constexpr std::chrono::milliseconds s_exitGrace{2000};

std::string statusText(int status) {
    if (WIFSIGNALED(status)) {
        return "killed by " + Text::signalName(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

/// Waits for \p pid to end, at most \p grace; then kills it and waits. \returns its status.
int reap(pid_t pid, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Short pauses at first make a helper that ends at once cost almost no delay. They double from
    // 50 to 6400 microseconds; the next step, 12800, is over the cap and becomes 10 milliseconds.
    std::chrono::microseconds pause{50};
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // SIGKILL cannot be caught or ignored, so the wait after it needs no deadline, only a
            // retry when a signal interrupts it.
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

/// A pidfd of \p pid (close-on-exec, as every pidfd is), or -1 when the kernel has none.
int openProcess(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

Connection::Connection(const std::string& program, const std::string& path,
                       const IsolationLimits& limits, IsolationLogCallback log)
    : m_limits(limits), m_logCallback(std::move(log)), m_name(path) {
    spawn(program, path);
    try {
        awaitLoad(path);
    } catch (...) {
        // The helper ends (if it has not), and what this half-made connection holds goes too.
        if (!m_dead.load()) {
            describeEnd(true);
        }
        closeDescriptors();
        throw;
    }
}

void Connection::awaitLoad(const std::string& path) {
    FrameHeader header{};
    std::string payload;
    try {
        while (true) {
            if (!receive(header, payload, static_cast<int>(m_limits.load.count()))) {
                throw PluginError("plug-in '" + path + "' stopped during load: timed out after " +
                                  std::to_string(m_limits.load.count()) + " ms (" +
                                  describeEnd(true) + ")");
            }
            Reader reader(payload);
            if (header.type == static_cast<std::uint32_t>(Message::Loaded)) {
                m_name = reader.text();
                m_version = reader.text();
                reader.end();
                return;
            }
            if (header.type == static_cast<std::uint32_t>(Message::LoadFailed)) {
                const std::string message = reader.text();
                describeEnd(false);
                throw PluginError(message);
            }
            handleAside(header, payload);
        }
    } catch (const WireError& error) {
        const bool closed = m_reader->closed();
        const std::string how = describeEnd(!closed);
        throw PluginError(
            "plug-in '" + path + "' stopped during load: " +
            (closed ? how
                    : std::string("sent a malformed message (") + error.what() + "), " + how));
    }
}

Connection::~Connection() {
    if (!m_dead.load()) {
        shutdown(m_socket, SHUT_RDWR);
        reap(m_pid, s_exitGrace);
    }
    closeDescriptors();
}

void Connection::closeDescriptors() noexcept {
    m_reader.reset();
    for (const int fd : {m_socket, m_process}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (const auto& [id, mapping] : m_segments) {
        forget(mapping);
    }
}

void Connection::spawn(const std::string& program, const std::string& path) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw PluginError("plug-in '" + path +
                          "': cannot make a socket for its helper: " + std::strerror(errno));
    }
    m_socket = sockets[0];
    // The helper gets its end as descriptor 3 and nothing else but the standard streams.
    constexpr int s_helperSocket = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sockets[1], s_helperSocket);
    posix_spawn_file_actions_addclosefrom_np(&actions, s_helperSocket + 1);
    const std::string socketText = std::to_string(s_helperSocket);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socketText.c_str()),
                    const_cast<char*>(path.c_str()), nullptr};
    // Its own process group: Ctrl-C at a terminal reaches the host alone, which stops as it
    // chooses; the helper ends when the host closes the socket or is gone.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int result = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(sockets[1]);
    if (result != 0) {
        close(m_socket);
        m_socket = -1;
        m_dead.store(true);
        throw PluginError("plug-in '" + path + "': cannot start the helper program '" + program +
                          "': " + std::strerror(result));
    }
    // The helper's end is noticed by its process, not only by the end of its socket: a child
    // the plug-in forked may hold the socket open long after. Without pidfds (before Linux
    // 5.3) the end of the socket is all there is.
    m_process = openProcess(m_pid);
    m_reader = std::make_unique<FrameReader>(m_socket, m_process);
}

bool Connection::receive(FrameHeader& header, std::string& payload, int timeoutMs) {
    return m_reader->read(header, payload, timeoutMs);
}

void Connection::handleAside(const FrameHeader& header, const std::string& payload) {
    Reader reader(payload);
    if (header.type == static_cast<std::uint32_t>(Message::DropSegment)) {
        const std::uint32_t id = reader.u32();
        reader.end();
        dropSegment(id);
        return;
    }
    if (header.type == static_cast<std::uint32_t>(Message::Log)) {
        const auto level = static_cast<SDK::PluginLogLevel>(reader.u32());
        const std::string text = reader.text();
        const std::string file = reader.text();
        const auto line = static_cast<std::int32_t>(reader.u32());
        reader.end();
        {
            const std::lock_guard<std::mutex> lock(m_logMutex);
            if (m_log.size() == s_keptLogLines) {
                m_log.erase(m_log.begin());
            }
            m_log.push_back(SDK::PluginLogger::logLevelToString(level) + ": " + text);
        }
        if (m_logCallback) {
            try {
                m_logCallback(level, text, file, line);
            } catch (...) {
                // The host's log sink failing must not fail the plug-in's call.
            }
        }
        return;
    }
    if (header.type != static_cast<std::uint32_t>(Message::Segment)) {
        throw WireError("an unexpected message of type " + std::to_string(header.type));
    }
    const std::uint32_t id = reader.u32();
    const std::uint64_t size = reader.u64();
    reader.end();
    adoptSegment(id, size);
}

/// Maps the segment \p id that came with the last frame read-only, keeps its descriptor and
/// registers it, so that the parts in it are found as shared memory.
void Connection::adoptSegment(std::uint32_t id, std::uint64_t size) {
    const int fd = m_reader->takeDescriptor();
    if (fd < 0) {
        throw WireError("a shared segment came without its descriptor");
    }
    Mapping mapping{nullptr, size, nullptr};
    try {
        mapping.segment = std::make_shared<Shm::SharedSegment>(fd, size);
    } catch (...) {
        close(fd);
        throw;
    }
    try {
        mapping.base = Shm::mapSegment(fd, id, size, PROT_READ);
    } catch (const Shm::SegmentError& error) {
        throw WireError(error.what()); // what the helper sends is broken
    }
    const std::lock_guard<std::mutex> lock(m_logMutex);
    bool added = false;
    try {
        added = m_segments.emplace(id, mapping).second;
        if (added) {
            Shm::registerShared(mapping.base, size, mapping.segment);
        }
    } catch (...) {
        m_segments.erase(id);
        munmap(mapping.base, size);
        throw;
    }
    if (!added) {
        munmap(mapping.base, size);
        throw WireError("the shared segment " + Text::decimal(id) + " came twice");
    }
}

/// The helper dropped the segment \p id. It drops only a free buffer, and a buffer an answer
/// named is free only after the helper handled the Release this host sends once the image's last
/// part is gone (see Shm::SegmentPool); the drop comes after that on this socket. So no host
/// part still refers to the segment, and no later answer names it (ids are not reused). A
/// carrier that announced it elsewhere keeps its descriptor as long as it holds the segment.
void Connection::dropSegment(std::uint32_t id) {
    const std::lock_guard<std::mutex> lock(m_logMutex);
    const auto found = m_segments.find(id);
    if (found == m_segments.end()) {
        throw WireError("the helper dropped the unknown shared segment " + std::to_string(id));
    }
    forget(found->second);
    m_segments.erase(found);
}

void Connection::forget(const Mapping& mapping) noexcept {
    Shm::unregisterShared(mapping.base);
    mapping.segment->retire();
    munmap(mapping.base, mapping.size);
}

std::uint8_t* Connection::map(std::uint32_t segment, std::uint64_t size) {
    const std::lock_guard<std::mutex> lock(m_logMutex);
    const auto found = m_segments.find(segment);
    if (found == m_segments.end() || size > found->second.size) {
        throw WireError("a part of " + std::to_string(size) +
                        " bytes in the unknown or smaller "
                        "segment " +
                        std::to_string(segment));
    }
    return found->second.base;
}

std::string Connection::call(Message request, const std::string& payload, const char* operation,
                             std::chrono::milliseconds limit) {
    if (!fitsFrame(payload.size())) {
        // The helper would take the frame for a broken connection and end.
        throw RemoteFailure("plug-in '" + m_name + "' cannot " + operation + ": " +
                            overFrameLimit("its request", payload.size()));
    }
    const std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_dead.load()) {
        raiseDead(operation);
    }
    bool sent;
    {
        const std::lock_guard<std::mutex> sending(m_sendMutex);
        sent = sendFrame(m_socket, request, payload, -1, m_process);
    }
    if (!sent) {
        die(operation, describeEnd(false));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    FrameHeader header{};
    std::string answer;
    try {
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!receive(header, answer,
                         static_cast<int>(std::max<std::int64_t>(0, left.count())))) {
                die(operation, "timed out after " + std::to_string(limit.count()) + " ms (" +
                                   describeEnd(true) + ")");
            }
            if (header.type == static_cast<std::uint32_t>(Message::Ok)) {
                return answer;
            }
            if (header.type == static_cast<std::uint32_t>(Message::Failed)) {
                Reader reader(answer);
                std::string message = reader.text();
                reader.end();
                throw RemoteFailure(message);
            }
            handleAside(header, answer);
        }
    } catch (const WireError& error) {
        const bool closed = m_reader->closed();
        const std::string how = describeEnd(!closed);
        die(operation,
            closed ? how : std::string("sent a malformed message (") + error.what() + "), " + how);
    }
}

void Connection::release(std::uint64_t token) noexcept {
    if (m_dead.load()) {
        return;
    }
    try {
        Writer writer;
        writer.u64(token);
        const std::lock_guard<std::mutex> sending(m_sendMutex);
        sendFrame(m_socket, Message::Release, writer.bytes(), -1, m_process);
    } catch (...) {
        // Out of memory for eight bytes: the helper keeps the buffer until it ends.
    }
}

std::string Connection::describeEnd(bool killFirst) {
    if (killFirst) {
        // Signalling a process that has ended but was not reaped changes nothing, so a crash just
        // before a timeout is still reported as that crash.
        kill(m_pid, SIGKILL);
    }
    const int status = reap(m_pid, s_exitGrace);
    m_dead.store(true);
    return statusText(status);
}

void Connection::die(const char* operation, const std::string& how) {
    m_death = std::string(operation) + ": " + how;
    // The newest lines, on the message's one line (a host prints it as one error line); all
    // that are kept stay readable through lastLogLines().
    const std::vector<std::string> lines = lastLogLines();
    const std::size_t first = lines.size() > s_loggedInDeath ? lines.size() - s_loggedInDeath : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        m_death += (i == first ? "; its last log lines: " : " | ") + lines[i];
    }
    throw SDK::CameraException("plug-in '" + m_name + "' stopped during " + m_death);
}

void Connection::raiseDead(const char* operation) const {
    // m_death begins with the operation that failed, so a later call reads like: cannot getStatus:
    // it stopped during acquireImage: killed by SIGSEGV.
    throw SDK::CameraException("plug-in '" + m_name + "' cannot " + operation +
                               ": it stopped during " + m_death);
}

std::vector<std::string> Connection::lastLogLines() const {
    const std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
}

} // namespace Ostrel::Host::Isolation
