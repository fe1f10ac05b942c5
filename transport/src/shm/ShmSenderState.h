#ifndef OSTREL_TRANSPORT_SRC_SHM_SHMSENDERSTATE_H
#define OSTREL_TRANSPORT_SRC_SHM_SHMSENDERSTATE_H

// Private to the transport: what ShmSender's sending thread and its I/O thread share. Everything
// below but the descriptors' numbers and the atomics is guarded by State::mutex.

#include "ShmProtocol.h"
#include "ShmSocket.h"

#include <Ostrel/Host/SharedMemory.h>
#include <Ostrel/Transport/ShmSender.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>

namespace Ostrel::Transport {

namespace ShmSend {

/// A segment as the consumers know it: by the protocol's id (the host's id plus one, never 0).
struct KnownSegment {
    std::shared_ptr<const Host::Shm::SharedSegment> segment;
    std::size_t images = 0; ///< live images that name it
};

/// One image in flight: kept until every consumer it went to is done with it.
struct Record {
    std::uint64_t token = 0;
    std::shared_ptr<SDK::Image> image;
    std::vector<std::shared_ptr<Host::Shm::SharedBuffer>> copies; ///< parts copied, metadata too
    std::vector<std::uint64_t> segments; ///< the protocol's ids it names, each once
    Shm::Image notice; ///< its token set; the consumer's counts set as it is announced to each
    std::size_t holders = 0; ///< consumers that hold it or will be announced it
};

/// One packet waiting for room in a consumer's socket, with the segment whose descriptor goes
/// with it.
struct Outgoing {
    std::string packet;
    std::shared_ptr<const Host::Shm::SharedSegment> segment;
};

struct Consumer {
    Shm::Descriptor socket;
    ConsumerAccount account;
    std::chrono::steady_clock::time_point accepted; ///< its hello is due within helloTime
    bool spoke = false;                             ///< it sent a packet: its account counts
    bool greeted = false;
    std::size_t queueLength = 1;
    std::deque<Outgoing> outbox;
    std::unordered_map<std::uint64_t, std::shared_ptr<Record>> held; ///< by token
    /// latest: the newest image, not yet asked for; only while it holds fewer than its queue
    /// length, so that it and the held ones are at most the queue length.
    std::shared_ptr<Record> pending;
    bool wanted = false; ///< latest: it asked, and nothing was there or its queue was full
    std::unordered_map<std::uint64_t, std::shared_ptr<const Host::Shm::SharedSegment>> segments;
    std::uint64_t descriptorsSent = 0; ///< segments' descriptors posted to it
    std::uint64_t descriptorsRead = 0; ///< of those, the ones posted before an image it released
    /// (token, descriptorsSent) of each held image announced after a new segment, by token.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marks;

    bool lossless() const noexcept { return account.policy == ConsumerPolicy::Lossless; }
    bool full() const noexcept { return held.size() >= queueLength; }
    std::uint64_t unreadDescriptors() const noexcept { return descriptorsSent - descriptorsRead; }
};

/// The longest a connection may stay without a hello.
constexpr std::chrono::milliseconds helloTime{2000};
/// The most segments' descriptors a consumer may have unread (sent before no image it released)
/// before it is ended as stalled: descriptors in flight count against the user's RLIMIT_NOFILE,
/// and past it the kernel refuses them to every consumer.
constexpr std::uint64_t maxUnreadDescriptors = 64;
/// The most ended accounts kept; older ones are summed in ShmSender::forgottenConsumers().
constexpr std::size_t maxEndedAccounts = 256;

/// Keeps the images of ended consumers that may still map them: each such consumer's records
/// stay, with its socket (shut for writing), until the consumer closed its end or released them
/// all. Its buffers are not reused before. One per process, with its own thread; any thread.
class Reaper {
public:
    static Reaper& instance();
    /// Keeps \p held until the peer on \p socket closed or released every one; releases them at
    /// once when it cannot keep them (out of memory).
    void keep(Shm::Descriptor socket,
              std::unordered_map<std::uint64_t, std::shared_ptr<Record>> held) noexcept;
    /// The connections kept now.
    std::size_t kept() const noexcept { return m_kept.load(); }

private:
    struct Entry {
        Shm::Descriptor socket;
        std::unordered_map<std::uint64_t, std::shared_ptr<Record>> held;
    };
    Reaper();
    void run() noexcept;
    /// Reads what \p entry's peer sent; false when it closed or holds nothing any more.
    bool serve(Entry& entry, short events);

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Entry>> m_entries; ///< added by keep(), removed by run()
    std::atomic<std::size_t> m_kept{0};
    Shm::Descriptor m_wake;
    Shm::Packet m_incoming;
};

} // namespace ShmSend

struct ShmSender::State {
    SenderOptions options;
    std::string path;
    Shm::Descriptor listener;
    struct stat file {};  ///< the socket file it made, removed when the sender goes
    Shm::Descriptor wake; ///< an eventfd: wakes the I/O thread
    std::atomic<bool> interrupted{false};
    std::atomic<bool> stopping{false};
    /// Sending threads waiting for the mutex: the I/O thread lets them have it first.
    std::atomic<int> sendersWaiting{0};

    mutable std::mutex mutex;
    std::condition_variable changed; ///< room, a consumer, a release
    std::vector<std::unique_ptr<ShmSend::Consumer>> consumers;
    std::deque<ConsumerAccount> ended;       ///< the latest maxEndedAccounts of spoken consumers
    ShmSender::ForgottenConsumers forgotten; ///< the ended accounts let go, summed
    std::size_t maxConnections = 0; ///< by RLIMIT_NOFILE; kept ones of the Reaper count too
    /// accept() waits until then after the process ran out of descriptors.
    std::chrono::steady_clock::time_point listenerPausedUntil;
    std::unordered_map<std::uint64_t, std::shared_ptr<ShmSend::Record>> tokens; ///< live records
    std::map<std::uint64_t, ShmSend::KnownSegment> segments;
    std::uint64_t nextToken = 1;
    std::uint64_t nextNumber = 1;
    std::uint64_t refused = 0;
    SenderStats stats;
    /// Records let go under the lock, destroyed after it (their images' release functions run).
    std::vector<std::shared_ptr<ShmSend::Record>> garbage;
    std::string announcement; ///< an image's packet being made (its capacity reused)
    Shm::Packet incoming;     ///< the last packet read from a consumer
    std::thread io;

    /// Wakes the I/O thread. Async-signal-safe.
    void poke() noexcept;
    /// Whether a packet waits in an outbox: the I/O thread must watch for room.
    bool anythingWaits() const noexcept;
    /// Sends \p packet (with \p segment's descriptor) to \p consumer at once, without waiting,
    /// when nothing waits before it; puts it in its outbox when something does, or when the
    /// socket has no room or failed (the I/O thread then writes it or ends the consumer).
    void post(ShmSend::Consumer& consumer, std::string_view packet,
              const std::shared_ptr<const Host::Shm::SharedSegment>& segment = nullptr);
    /// Posts \p record to \p consumer: its segments the consumer does not know, then the image.
    void announce(ShmSend::Consumer& consumer, const std::shared_ptr<ShmSend::Record>& record);
    /// Gives \p record to every greeted consumer by its policy: announced, waiting for a latest
    /// one (replacing the one waiting, skipped), dropped for a full lossless one or skipped for a
    /// full latest one. Whether a consumer took it or skipped it (not every one dropped it).
    bool distribute(const std::shared_ptr<ShmSend::Record>& record);
    /// One consumer fewer for \p record; the last one lets it go.
    void unhold(const std::shared_ptr<ShmSend::Record>& record);
    /// Ends \p consumer: its images released (the ones it held kept by the Reaper until it
    /// closed), its account kept with \p why when it spoke; it is no longer greeted (nothing more
    /// goes to it) and leaves the list on the I/O thread's next round.
    void end(ShmSend::Consumer& consumer, std::string why);
    /// Keeps \p account among the ended ones, summing the oldest into forgotten past the cap.
    void keepEnded(const ConsumerAccount& account);
    /// Announces its pending image to a latest \p consumer that wants one and has room.
    void answer(ShmSend::Consumer& consumer);
    /// Counts the descriptors \p consumer read: those posted before the image \p token.
    void confirm(ShmSend::Consumer& consumer, std::uint64_t token);
    /// Ends the consumers with more than maxUnreadDescriptors unread.
    void endStalled();
    /// Ends the consumer with the most unread descriptors (the kernel refused more to anyone).
    void endMostStalled();
    /// Closes connections that said no hello in helloTime.
    void expireSilent();
    /// Drops the segments retired and named by no live image, telling the consumers that know
    /// them.
    void sweepSegments();
    /// Lossless consumers' held images, counted.
    std::uint64_t heldByLossless() const;
    std::size_t greetedConsumers() const;
    /// Destroys the garbage, with \p lock released meanwhile.
    void collect(std::unique_lock<std::mutex>& lock);

    /// The I/O thread's wait, before it takes the mutex, until no sending thread waits for it:
    /// a consumer that keeps it busy with packets cannot keep send() waiting.
    void giveWay() const noexcept;
    void run() noexcept; ///< the I/O thread
    void accept();
    /// Reads and handles at most a few packets of \p consumer: one that writes without end
    /// cannot keep the lock from send() nor the others from being served.
    void serve(ShmSend::Consumer& consumer, short events);
    /// The sending thread's look at a full lossless consumer: reads what it sent (its releases)
    /// until it has room, nothing is left or a few packets were read, as the I/O thread would.
    void catchUp(ShmSend::Consumer& consumer);
    /// catchUp for every greeted lossless consumer that is full.
    void catchUpAll();
    /// Reads and handles one packet of \p consumer without waiting; false when none was there or
    /// the consumer ended.
    bool readOne(ShmSend::Consumer& consumer);
    void handle(ShmSend::Consumer& consumer, const Shm::Packet& packet);
    void greet(ShmSend::Consumer& consumer, const Shm::Packet& packet);
    void flush(ShmSend::Consumer& consumer);
    /// After the I/O thread ended: tells every consumer the stream ended and closes them.
    void finish() noexcept;
};

} // namespace Ostrel::Transport

#endif // OSTREL_TRANSPORT_SRC_SHM_SHMSENDERSTATE_H
