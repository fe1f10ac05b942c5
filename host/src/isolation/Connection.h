#ifndef OSTREL_HOST_ISOLATION_CONNECTION_H
#define OSTREL_HOST_ISOLATION_CONNECTION_H

#include "Wire.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/SharedMemory.h>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace Ostrel::Host::Isolation {

/// One running helper: its process, its socket and the part segments it shared. Calls run one
/// at a time; Release may be sent from any thread at any time, also after the helper died.
class Connection {
public:
    /// Starts \p program for the plug-in file \p path and waits for it to load the plug-in.
    /// \throws PluginError when it cannot start, cannot load the plug-in, or dies or hangs.
    /// Each log line of the plug-in goes to \p log (when set), on the thread that reads it.
    Connection(const std::string& program, const std::string& path, const IsolationLimits& limits,
               IsolationLogCallback log = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& name() const { return m_name; }
    const std::string& version() const { return m_version; }
    const IsolationLimits& limits() const { return m_limits; }
    bool dead() const { return m_dead.load(); }

    /// Sends \p request and returns the Ok answer's payload. \throws RemoteFailure with the
    /// plug-in's message for a Failed answer, or naming the frame limit for a request over it
    /// (never sent; the helper goes on); HelperDied (a CameraException) naming the plug-in,
    /// \p operation and how the helper ended when it is or becomes dead or exceeds \p limit.
    std::string call(Message request, const std::string& payload, const char* operation,
                     std::chrono::milliseconds limit);

    /// Tells the helper that the host let go of image \p token. Safe on any thread, never fails.
    void release(std::uint64_t token) noexcept;

    /// The host address of \p size bytes of segment \p segment. \throws WireError when the
    /// segment is unknown or too small.
    std::uint8_t* map(std::uint32_t segment, std::uint64_t size);

    std::vector<std::string> lastLogLines() const;

private:
    /// A helper segment, mapped read-only here and registered (Shm::findShared) for its range.
    struct Mapping {
        std::uint8_t* base;
        std::uint64_t size;
        std::shared_ptr<Shm::SharedSegment> segment; // keeps the descriptor
    };
    void spawn(const std::string& program, const std::string& path);
    void awaitLoad(const std::string& path);
    bool receive(FrameHeader& header, std::string& payload, int timeoutMs);
    void handleAside(const FrameHeader& header, const std::string& payload);
    void adoptSegment(std::uint32_t id, std::uint64_t size);
    void dropSegment(std::uint32_t id);
    /// Unregisters, retires and unmaps \p mapping.
    static void forget(const Mapping& mapping) noexcept;
    [[noreturn]] void die(const char* operation, const std::string& how);
    [[noreturn]] void raiseDead(const char* operation) const;
    std::string describeEnd(bool kill);
    /// Closes the socket and the pidfd and forgets every segment.
    void closeDescriptors() noexcept;

    IsolationLimits m_limits;
    IsolationLogCallback m_logCallback;
    std::string m_name; // the plug-in's name once loaded, its file until then
    std::string m_version;
    int m_socket = -1;
    pid_t m_pid = -1;
    int m_process = -1; // a pidfd of the helper, or -1
    std::unique_ptr<FrameReader> m_reader;
    std::mutex m_callMutex;
    std::mutex m_sendMutex;
    std::atomic<bool> m_dead{false};
    std::string m_death; // set once, under m_callMutex, before m_dead
    std::map<std::uint32_t, Mapping> m_segments;
    mutable std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

/// A call that failed while the helper lives on: the plug-in threw (a Failed answer), or the
/// request was refused before it was sent.
class RemoteFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Ostrel::Host::Isolation

#endif // OSTREL_HOST_ISOLATION_CONNECTION_H
