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
    bool greeted = false;
    std::size_t queueLength = 1;
    std::deque<Outgoing> outbox;
    std::unordered_map<std::uint64_t, std::shared_ptr<Record>> held; ///< by token
    std::shared_ptr<Record> pending; ///< latest: the newest image, not yet asked for
    bool wanted = false;             ///< latest: it asked, and nothing was there
    std::unordered_map<std::uint64_t, std::shared_ptr<const Host::Shm::SharedSegment>> segments;

    bool lossless() const noexcept { return account.policy == ConsumerPolicy::Lossless; }
    bool full() const noexcept { return held.size() >= queueLength; }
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

    mutable std::mutex mutex;
    std::condition_variable changed; ///< room, a consumer, a release
    std::vector<std::unique_ptr<ShmSend::Consumer>> consumers;
    std::vector<ConsumerAccount> ended;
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
    /// one (replacing the one waiting, skipped), or dropped for a full lossless one.
    void distribute(const std::shared_ptr<ShmSend::Record>& record);
    /// One consumer fewer for \p record; the last one lets it go.
    void unhold(const std::shared_ptr<ShmSend::Record>& record);
    /// Ends \p consumer: its images released, its account kept with \p why; it is no longer
    /// greeted (nothing more goes to it) and leaves the list on the I/O thread's next round.
    void end(ShmSend::Consumer& consumer, std::string why);
    /// Drops the segments retired and named by no live image, telling the consumers that know
    /// them.
    void sweepSegments();
    /// Lossless consumers' held images, counted.
    std::uint64_t heldByLossless() const;
    std::size_t greetedConsumers() const;
    /// Destroys the garbage, with \p lock released meanwhile.
    void collect(std::unique_lock<std::mutex>& lock);

    void run() noexcept; ///< the I/O thread
    void accept();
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
