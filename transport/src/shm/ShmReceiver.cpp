#include "ShmProtocol.h"
#include "ShmSocket.h"

#include <Ostrel/Transport/ShmReceiver.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010 // Linux 5.1; older C libraries do not name it
#endif

namespace Ostrel::Transport {

namespace {

using namespace Shm;

/// How long a receiver looks at its socket before it sleeps in poll: an image announced within
/// that time is taken without the wake-up of a sleeping process, which costs more than the look.
/// Bounded, so a quiet stream costs no processor time.
constexpr std::chrono::microseconds spin{30};

/// Session::view's part number of the metadata.
constexpr std::size_t noPart = SIZE_MAX;

/// How long a receiver waits between attempts to connect to a sender that is not there yet.
constexpr std::chrono::milliseconds connectSlice{50};

ReceiverOptions validated(ReceiverOptions options) {
    socketPathOf(options.endpoint);
    if (options.maxSegments < 1 || options.maxMappedBytes < 1) {
        throw std::invalid_argument("ShmReceiver: maxSegments and maxMappedBytes must be at "
                                    "least 1");
    }
    if (options.highWaterMark < 1) {
        throw std::invalid_argument("ShmReceiver: the high-water mark must be at least 1, not " +
                                    std::to_string(options.highWaterMark));
    }
    if (options.bind) {
        throw std::invalid_argument("ShmReceiver: " + options.endpoint +
                                    " takes no bind: the sender listens");
    }
    if (options.pattern == ReceiverPattern::Sub) {
        throw std::invalid_argument("ShmReceiver: " + options.endpoint +
                                    " takes no Sub pattern: every consumer gets every image");
    }
    return options;
}

/// Whether this kernel seals memfds against new writable mappings (asked once, of a probe).
bool kernelSealsFutureWrites() noexcept {
    static const bool sealing = [] {
        const Descriptor probe(
            ::memfd_create("ostrel-seal-probe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        return probe && ::fcntl(probe.get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE) == 0;
    }();
    return sealing;
}

/// A segment mapped read-only; unmapped with its last user.
struct Mapping {
    const char* base = nullptr;
    std::uint64_t size = 0;
    ~Mapping() { ::munmap(const_cast<char*>(base), size); }
};

/// Maps \p fd after checking its seals and size; the reason it cannot otherwise.
std::string mapSegment(const Descriptor& fd, std::uint64_t size, std::shared_ptr<Mapping>& out) {
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    const int required =
        F_SEAL_SHRINK | F_SEAL_GROW | (kernelSealsFutureWrites() ? F_SEAL_FUTURE_WRITE : 0);
    if (seals < 0 || (seals & required) != required) {
        return "not sealed against shrinking, growing and new writable mappings";
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) < size) {
        return "smaller than the " + std::to_string(size) + " bytes announced";
    }
    if (size == 0 || size > SIZE_MAX) {
        return "of an unusable size";
    }
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        return std::string("not mappable: ") + std::strerror(errno);
    }
    out = std::make_shared<Mapping>();
    out->base = static_cast<const char*>(base);
    out->size = size;
    return {};
}

/// Whether this process is of group \p group (its effective or a supplementary group).
bool ofGroup(gid_t group) {
    if (::getegid() == group) {
        return true;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return count > 0 &&
           std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

/// Why the sender on \p socket, listening at \p path, is not trusted; "" when it is.
std::string untrusted(int socket, const std::string& path) {
    const std::optional<Credentials> peer = peerOf(socket);
    if (!peer) {
        return "cannot tell who listens at shm://" + path + ": " + std::strerror(errno);
    }
    if (peer->uid == ::geteuid()) {
        return {};
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_uid == peer->uid && (status.st_mode & 0777) == 0660 && ofGroup(status.st_gid)) {
        return {}; // shared with a group of this process, as SenderOptions::shareWithGroup does
    }
    return "shm://" + path + " is listened on by another user (uid " + std::to_string(peer->uid) +
           ") who does not share it with a group of this user";
}

/// The connection, shared by the receiver and its messages' keepers, which send the releases.
/// Its socket is set once, by the receiver's thread, before any message exists.
struct Link {
    Descriptor socket;
    std::mutex mutex;
    std::vector<std::uint64_t> unsent;  ///< releases that found the socket full; under mutex
    std::atomic<bool> anyUnsent{false}; ///< whether unsent has any

    /// Sends the release of \p token, or keeps it for flush() when the socket is full (or an
    /// earlier one waits). Any thread; never waits for the sender.
    void release(std::uint64_t token) noexcept {
        try {
            if (!anyUnsent.load(std::memory_order_acquire) &&
                sendPacket(socket.get(), encode(Release{token})) != SendOutcome::Full) {
                return; // sent, or the connection is gone and with it what this consumer held
            }
            const std::lock_guard<std::mutex> lock(mutex);
            unsent.push_back(token);
            anyUnsent.store(true, std::memory_order_release);
            flushHeld();
        } catch (...) { // out of memory: the sender releases it when this consumer ends
        }
    }
    /// Sends the kept releases while the socket has room. Any thread; never waits.
    void flush() noexcept {
        if (anyUnsent.load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> lock(mutex);
            flushHeld();
        }
    }

private:
    void flushHeld() noexcept {
        try {
            while (!unsent.empty() &&
                   sendPacket(socket.get(), encode(Release{unsent.back()})) != SendOutcome::Full) {
                unsent.pop_back();
            }
        } catch (...) { // out of memory: kept for the next flush
        }
        anyUnsent.store(!unsent.empty(), std::memory_order_release);
    }
};

/// What keeps a message's memory and gives its image back when it goes.
struct Hold {
    std::shared_ptr<Link> link;
    std::uint64_t token = 0;
    std::vector<std::shared_ptr<const Mapping>> mappings;
    std::string metadata; ///< the metadata text, copied out of the packet or the mapping
    ~Hold() { link->release(token); }
};

} // namespace

struct ShmReceiver::Session {
    ReceiverOptions options;
    std::string path;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    Descriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<bool> interrupted{false};
    std::unordered_map<std::uint64_t, std::shared_ptr<const Mapping>> segments;
    std::unordered_map<std::uint64_t, std::string> refused; ///< segment id -> why
    std::uint64_t mappedBytes = 0;                          ///< of the segments mapped
    std::optional<std::string> closed;                      ///< why the stream ended
    bool asked = false;                                     ///< a Take is pending (latest)
    SequenceTracker sequences;
    ReceiverStats stats;
    Packet packet; ///< the last one read (an image's inline metadata is copied out of it)

    [[noreturn]] void close(std::string why) {
        closed = std::move(why);
        // While messages still map the sender's buffers, the sender must not see the connection
        // end: it closes with the last of them (the link goes with it).
        ::shutdown(link->socket.get(), link.use_count() == 1 ? SHUT_RDWR : SHUT_RD);
        throw ReceiverClosed(*closed);
    }
    [[noreturn]] void broken(const std::string& what) {
        close("the sender at shm://" + path + " broke the protocol: " + what);
    }
    /// One attempt to connect and greet the sender: true when done; false with \p why empty
    /// when nobody listens yet (or its backlog is full), with \p why set when it cannot be done.
    bool attempt(std::string& why);
    /// Attempts to connect until \p deadline, every connectSlice; true once connected.
    /// \throws ReceiverClosed when it cannot be done.
    bool connect(std::chrono::steady_clock::time_point deadline);
    /// Sends what waits for room: kept releases, and a latest consumer's request for an image.
    void sendWaiting() noexcept;
    /// Waits for a packet (or room for what waits) until \p deadline; false on timeout or
    /// interrupt().
    bool wait(std::chrono::steady_clock::time_point deadline);
    std::optional<ReceivedMessage> take(Packet& packet);
    void addSegment(const Segment& segment, std::vector<Descriptor>& fds);
    ReceivedMessage announce(const Image& image);
    /// The view of \p range, part \p part's (metadata when noPart), or why there is none.
    std::string view(const Range& range, std::size_t part, std::string_view& bytes,
                     std::vector<std::shared_ptr<const Mapping>>& mappings) const;
    void drainQueued() noexcept;
};

ShmReceiver::ShmReceiver(ReceiverOptions options) : m_session(std::make_unique<Session>()) {
    Session& s = *m_session;
    s.options = validated(std::move(options));
    s.path = socketPathOf(s.options.endpoint);
    if (!s.wake) {
        throw std::runtime_error(std::string("ShmReceiver: no eventfd: ") + std::strerror(errno));
    }
    std::string why;
    if (!s.attempt(why) && !why.empty()) {
        throw std::runtime_error(why);
    }
}

ShmReceiver::~ShmReceiver() {
    if (!m_session->closed && m_session->link->socket) {
        m_session->drainQueued();
    }
}

bool ShmReceiver::Session::attempt(std::string& why) {
    Connection connection = connectOnce(path);
    if (connection.outcome == ConnectOutcome::Failed) {
        why = "cannot connect to shm://" + path + ": " + std::strerror(connection.error);
    }
    if (connection.outcome != ConnectOutcome::Connected) {
        return false;
    }
    why = untrusted(connection.socket.get(), path);
    if (!why.empty()) {
        return false;
    }
    Hello hello;
    hello.latest = options.policy == ConsumerPolicy::Latest;
    hello.queueLength = static_cast<std::uint32_t>(options.highWaterMark);
    if (sendPacket(connection.socket.get(), encode(hello)) != SendOutcome::Sent) {
        why = "cannot greet the sender at " + options.endpoint;
        return false;
    }
    link->socket = std::move(connection.socket);
    return true;
}

bool ShmReceiver::Session::connect(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        std::string why;
        if (attempt(why)) {
            return true;
        }
        if (!why.empty()) {
            closed = std::move(why);
            throw ReceiverClosed(*closed);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd woken{wake.get(), POLLIN, 0};
        ::poll(&woken, 1, static_cast<int>(std::min(left, connectSlice).count()));
        if (interrupted.load(std::memory_order_relaxed)) {
            return false;
        }
    }
}

// Images that arrived but were never received go back at once; the connection closes with the
// last reference to the link (this receiver's, or its last message's).
void ShmReceiver::Session::drainQueued() noexcept {
    try {
        while (receivePacket(link->socket.get(), packet) == ReceiveOutcome::Packet) {
            if (const Parsed<Image> image = parseImage(packet.bytes()); image.message) {
                link->release(image.message->token);
            }
        }
    } catch (...) { // out of memory: the sender releases them when this consumer ends
    }
}

const std::string& ShmReceiver::endpoint() const noexcept {
    return m_session->options.endpoint;
}

const ReceiverStats& ShmReceiver::stats() const noexcept {
    return m_session->stats;
}

void ShmReceiver::interrupt() noexcept {
    m_session->interrupted.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_session->wake.get(), &one, sizeof one);
}

std::optional<ReceivedMessage> ShmReceiver::receive(std::chrono::milliseconds timeout) {
    Session& s = *m_session;
    if (s.closed) {
        throw ReceiverClosed(*s.closed);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!s.link->socket && !s.connect(deadline)) {
        return std::nullopt;
    }
    Packet& packet = s.packet;
    for (;;) {
        if (s.interrupted.load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        s.sendWaiting();
        switch (receivePacket(s.link->socket.get(), packet)) {
        case ReceiveOutcome::Packet:
            if (std::optional<ReceivedMessage> message = s.take(packet)) {
                return message;
            }
            continue;
        case ReceiveOutcome::Closed:
            s.close("the sender at shm://" + s.path + " went away");
        case ReceiveOutcome::Empty:
            break;
        }
        if (!s.wait(deadline)) {
            return std::nullopt;
        }
    }
}

void ShmReceiver::Session::sendWaiting() noexcept {
    link->flush();
    if (options.policy == ConsumerPolicy::Latest && !asked) {
        asked = sendPacket(link->socket.get(), encodeTake()) == SendOutcome::Sent;
    }
}

bool ShmReceiver::Session::wait(std::chrono::steady_clock::time_point deadline) {
    const bool waiting = link->anyUnsent.load(std::memory_order_acquire) ||
                         (options.policy == ConsumerPolicy::Latest && !asked);
    const short events = static_cast<short>(POLLIN | (waiting ? POLLOUT : 0));
    pollfd watched[2] = {{link->socket.get(), events, 0}, {wake.get(), POLLIN, 0}};
    const auto awake = std::min(deadline, std::chrono::steady_clock::now() + spin);
    for (int ready = 0; ready == 0 && std::chrono::steady_clock::now() < awake;) {
        ready = ::poll(watched, 2, 0);
        if (ready != 0) {
            return ready > 0 || errno == EINTR ? !interrupted.load(std::memory_order_relaxed)
                                               : false;
        }
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
    const int ready = ::poll(watched, 2, timeout);
    return ready >= 0 || errno == EINTR ? !interrupted.load(std::memory_order_relaxed) : false;
}

std::optional<ReceivedMessage> ShmReceiver::Session::take(Packet& packet) {
    if (packet.truncated) {
        broken("a packet above " + std::to_string(maxMessageBytes) + " bytes");
    }
    const std::optional<MessageType> type = typeOf(packet.bytes());
    if (type != MessageType::Segment && !packet.fds.empty()) {
        broken("descriptors sent with a message other than a segment");
    }
    switch (type.value_or(MessageType::Hello)) {
    case MessageType::Segment: {
        const Parsed<Segment> segment = parseSegment(packet.bytes());
        if (!segment.message) {
            broken(segment.error);
        }
        addSegment(*segment.message, packet.fds);
        return std::nullopt;
    }
    case MessageType::Drop: {
        const Parsed<Drop> drop = parseDrop(packet.bytes());
        if (!drop.message) {
            broken(drop.error);
        }
        if (const auto found = segments.find(drop.message->id); found != segments.end()) {
            mappedBytes -= found->second->size;
            segments.erase(found);
        }
        refused.erase(drop.message->id);
        return std::nullopt;
    }
    case MessageType::Image: {
        const Parsed<Image> image = parseImage(packet.bytes());
        if (!image.message) {
            broken(image.error);
        }
        return announce(*image.message);
    }
    case MessageType::End: {
        const Parsed<End> end = parseEnd(packet.bytes());
        if (!end.message) {
            broken(end.error);
        }
        stats.dropped = end.message->dropped;
        stats.skipped = end.message->skipped;
        close("the sender at shm://" + path + " ended the stream: " + end.message->reason);
    }
    default:
        broken("a packet that is no message of a sender");
    }
}

void ShmReceiver::Session::addSegment(const Segment& segment, std::vector<Descriptor>& fds) {
    if (fds.size() != 1) {
        broken("segment " + std::to_string(segment.id) + " came with " +
               std::to_string(fds.size()) + " descriptors, not 1");
    }
    if (segments.count(segment.id) != 0 || refused.count(segment.id) != 0) {
        broken("segment " + std::to_string(segment.id) + " announced twice");
    }
    if (segments.size() + refused.size() >= options.maxSegments) {
        broken("more than " + std::to_string(options.maxSegments) + " segments at once");
    }
    if (segment.size > options.maxMappedBytes - mappedBytes) {
        broken("segment " + std::to_string(segment.id) + " of " + std::to_string(segment.size) +
               " bytes, past the " + std::to_string(options.maxMappedBytes) +
               " bytes that may be mapped at once");
    }
    std::shared_ptr<Mapping> mapping;
    std::string why = mapSegment(fds.front(), segment.size, mapping);
    if (why.empty()) {
        mappedBytes += mapping->size;
        segments.emplace(segment.id, std::move(mapping));
    } else {
        refused.emplace(segment.id, std::move(why));
    }
}

std::string
ShmReceiver::Session::view(const Range& range, std::size_t part, std::string_view& bytes,
                           std::vector<std::shared_ptr<const Mapping>>& mappings) const {
    if (range.size == 0) {
        bytes = {};
        return {};
    }
    // The texts of a fault are made only for one: nothing is allocated for a good range.
    const auto what = [part] {
        return part == noPart ? std::string("the metadata") : "part " + std::to_string(part);
    };
    const auto id = [&range] { return std::to_string(range.segment); };
    if (const auto no = refused.find(range.segment); no != refused.end()) {
        return what() + " is in segment " + id() + ", which was refused: " + no->second;
    }
    const auto found = segments.find(range.segment);
    if (found == segments.end()) {
        return what() + " names the unknown segment " + id();
    }
    const Mapping& mapping = *found->second;
    if (!rangeFits(range.offset, range.size, mapping.size)) {
        return what() + " (offset " + std::to_string(range.offset) + ", " +
               std::to_string(range.size) + " bytes) is outside segment " + id() + " of " +
               std::to_string(mapping.size) + " bytes";
    }
    if (options.maxFrameBytes > 0 &&
        range.size > static_cast<std::uint64_t>(options.maxFrameBytes)) {
        return what() + " has " + std::to_string(range.size) + " bytes, above the limit of " +
               std::to_string(options.maxFrameBytes);
    }
    bytes = std::string_view(mapping.base + range.offset, range.size);
    if (std::find(mappings.begin(), mappings.end(), found->second) == mappings.end()) {
        mappings.push_back(found->second);
    }
    return {};
}

ReceivedMessage ShmReceiver::Session::announce(const Image& image) {
    asked = false;
    stats.dropped = image.dropped;
    stats.skipped = image.skipped;
    auto hold = std::make_shared<Hold>();
    hold->link = link;
    hold->token = image.token;
    ReceivedMessage message;
    message.frames.resize(image.parts.size() + 1);
    // The metadata is copied (the packet goes with this call; a mapping's bytes may still be
    // written by the sender), so that the text checked is the text the message keeps.
    if (image.metadataText) {
        hold->metadata = *image.metadataText;
    } else {
        std::string_view inPlace;
        message.check.error = view(image.metadataRange, noPart, inPlace, hold->mappings);
        hold->metadata = inPlace;
    }
    message.frames[0] = hold->metadata;
    for (std::size_t i = 0; i < image.parts.size() && message.check.ok(); ++i) {
        message.check.error = view(image.parts[i], i, message.frames[i + 1], hold->mappings);
    }
    message.keeper = hold;
    if (!message.check.ok()) {
        ++stats.badMessages;
        message.frames.clear(); // nothing to view: a range was unusable
        return message;
    }
    message.check = checkMessage(message.frames);
    if (!message.check.ok()) {
        ++stats.badMessages; // its frames stay, as over ZeroMQ
        return message;
    }
    if (!message.check.parts.empty()) {
        const PartInfo& lead = message.check.parts.front();
        message.missing = sequences.observe(lead.source, lead.sequence);
        stats.missing += message.missing;
    }
    ++stats.images;
    for (const std::string_view frame : message.frames) {
        stats.bytes += frame.size();
    }
    return message;
}

} // namespace Ostrel::Transport
