/*
 * Publishes images to connected consumers by passing shared-memory segments over a local socket
 * and announcing, per image, which ranges of them to read. send() turns an image into one Record,
 * registers its segments and token, and distribute() announces it to, or parks it for, the greeted
 * consumers. A record stays in flight until its last holder releases it or ends; unhold() then
 * moves it to garbage and collect() lets go of it. Callers and the I/O thread share State under
 * its mutex. Packets that a socket does not take at once wait in an outbox, and poke() wakes the
 * I/O thread to write them.
 */
#include "ShmSenderState.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ostrel::Transport {

namespace {

using namespace ShmSend;
namespace HostShm = Host::Shm;

/// How long one wait for room lasts before send() looks at interrupt() again.
constexpr std::chrono::milliseconds waitSlice{50};

SenderOptions validated(SenderOptions options) {
    Shm::socketPathOf(options.endpoint);
    // accept() casts this value to std::size_t as a consumer's queue length, so a negative mark
    // would become a huge queue.
    if (options.highWaterMark < 1) {
        throw std::invalid_argument("ShmSender: the high-water mark must be at least 1, not " +
                                    std::to_string(options.highWaterMark));
    }
    if (!options.bind) {
        throw std::invalid_argument("ShmSender: " + options.endpoint +
                                    " takes no connect: the sender listens");
    }
    return options;
}

// Shifts the pool's numbering by one for the wire: segment 0 goes out as 1, which leaves 0 free.
std::uint64_t protocolIdOf(const HostShm::SharedSegment& segment) noexcept {
    return segment.id() + 1;
}

/// Adds \p range's segment to \p record (once) and to \p segments, and returns its range.
Shm::Range rangeOf(const HostShm::SharedRange& range, std::uint64_t size, Record& record,
                   std::vector<std::shared_ptr<const HostShm::SharedSegment>>& segments) {
    const std::uint64_t id = protocolIdOf(*range.segment);
    // Each segment is listed once per record, because send() adds one to its image count and
    // unhold() takes one off per entry. Three parts in pool segment 4 give a single entry, 5.
    if (std::find(record.segments.begin(), record.segments.end(), id) == record.segments.end()) {
        record.segments.push_back(id);
        segments.push_back(range.segment);
    }
    return {id, range.offset, size};
}

/// A copy of \p size bytes at \p data in the process's shared pool.
std::shared_ptr<HostShm::SharedBuffer> copyShared(const void* data, std::uint64_t size) {
    std::shared_ptr<HostShm::SharedBuffer> buffer = HostShm::allocateShared(size);
    if (!buffer) {
        throw std::runtime_error("ShmSender: no shared memory for " + std::to_string(size) +
                                 " bytes");
    }
    std::memcpy(buffer->data(), data, size);
    return buffer;
}

/// The record of \p image, with its parts in shared memory (copied where they were not) and the
/// segments it names in \p segments.
std::shared_ptr<Record>
recordOf(std::shared_ptr<SDK::Image> image, SenderStats& stats,
         std::vector<std::shared_ptr<const HostShm::SharedSegment>>& segments) {
    const SDK::ZmqPayload& payload = *image->zmqPayload();
    auto record = std::make_shared<Record>();
    const std::size_t text = payload.metadataJson.size();
    // The metadata travels inside the announcement if the whole packet fits in maxMessageBytes.
    // Otherwise it is copied to shared memory and only its range is sent, and an image whose part
    // list alone is too long is rejected.
    if (Shm::imagePacketBytes(payload.buffers.size(), text) <= Shm::maxMessageBytes) {
        record->notice.metadataText = payload.metadataJson;
    } else if (Shm::imagePacketBytes(payload.buffers.size(), std::nullopt) <=
               Shm::maxMessageBytes) {
        // The record owns the copy, so the memory behind the range lasts as long as the record
        // does. This copy is not counted in copiedParts or copiedBytes.
        record->copies.push_back(copyShared(payload.metadataJson.data(), text));
        record->notice.metadataRange =
            rangeOf(record->copies.back()->range(), text, *record, segments);
    } else {
        throw std::length_error("ShmSender: an image of " + std::to_string(payload.buffers.size()) +
                                " parts is more than one announcement holds");
    }
    for (const auto& [address, size] : payload.buffers) {
        // An empty part needs no memory, but it still takes its place in the list so that the
        // later parts keep their index.
        if (size == 0) {
            record->notice.parts.push_back({});
            continue;
        }
        // Parts that already lie in shared memory are announced where they are; only the others
        // cost a copy.
        std::optional<HostShm::SharedRange> shared = HostShm::findShared(address, size);
        if (!shared) {
            record->copies.push_back(copyShared(address, size));
            shared = record->copies.back()->range();
            ++stats.copiedParts;
            stats.copiedBytes += size;
        }
        record->notice.parts.push_back(rangeOf(*shared, size, *record, segments));
    }
    // Parts that were not copied still belong to the image, so the record has to keep it alive
    // while consumers read them.
    record->image = std::move(image);
    return record;
}

/// A quarter of the process's descriptors, at least 8 and at most 1024.
std::size_t connectionsAllowed() noexcept {
    // A limit of 1024 descriptors allows 256 connections, and a limit of 20 gives 5, which is
    // raised to 8. With no limit, or one that cannot be read, the answer is 1024.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 4, 8, 1024));
}

// Counts the metadata and all parts, whether or not they had to be copied.
std::uint64_t bytesOf(const SDK::ZmqPayload& payload) {
    std::uint64_t bytes = payload.metadataJson.size();
    for (const auto& buffer : payload.buffers) {
        bytes += buffer.second;
    }
    return bytes;
}

} // namespace

// Makes the eventfd readable, which ends the I/O thread's poll. The result can be ignored: the
// write would only block when the counter is full, and then the descriptor is readable already.
void ShmSender::State::poke() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
}

bool ShmSender::State::anythingWaits() const noexcept {
    return std::any_of(consumers.begin(), consumers.end(),
                       [](const auto& c) { return !c->outbox.empty(); });
}

// Sends at once only when nothing is queued before it. Otherwise the packet would overtake earlier
// ones, and an image could arrive before the segment it names.
void ShmSender::State::post(Consumer& consumer, std::string_view packet,
                            const std::shared_ptr<const HostShm::SharedSegment>& segment) {
    if (consumer.outbox.empty() &&
        Shm::sendPacket(consumer.socket.get(), packet, segment ? segment->fd() : -1) ==
            Shm::SendOutcome::Sent) { // anything else: the I/O thread tries again or ends it
        return;
    }
    // The text is copied because the caller may reuse its buffer for the next packet. Holding the
    // segment keeps its descriptor open until the packet has gone out.
    consumer.outbox.push_back({std::string(packet), segment});
}

// Sends the consumer the segments it does not know yet, then the image that names them. The caller
// has already counted this consumer in holders, and send() has already entered the record's
// segments in the State.
void ShmSender::State::announce(Consumer& consumer, const std::shared_ptr<Record>& record) {
    for (const std::uint64_t id : record->segments) {
        if (consumer.segments.count(id) != 0) {
            continue;
        }
        const auto& segment = segments.at(id).segment;
        consumer.segments.emplace(id, segment);
        post(consumer, Shm::encode(Shm::Segment{id, segment->size()}), segment);
        ++consumer.descriptorsSent;
    }
    // Remembers the first image announced after new descriptors. Packets arrive in order, so a
    // release of that token or a later one shows that the descriptors were read; confirm() relies
    // on this.
    if (consumer.unreadDescriptors() != 0 &&
        (consumer.marks.empty() || consumer.marks.back().second != consumer.descriptorsSent)) {
        consumer.marks.emplace_back(record->token, consumer.descriptorsSent);
    }
    Shm::Image& notice = record->notice;
    // The notice is shared by all consumers of the record, so its two counters are overwritten for
    // this one just before encoding.
    notice.dropped = consumer.account.dropped;
    notice.skipped = consumer.account.skipped;
    Shm::encode(notice, announcement);
    post(consumer, announcement);
    // Held from now on, even if the packet is still in the outbox, so queued images count against
    // the consumer too.
    consumer.held.emplace(record->token, record);
    ++consumer.account.delivered;
}

// Offers the record to the greeted consumers and adds a holder for each one that takes or parks
// it. Returns false when nobody is greeted, or when all who are greeted are lossless and full. A
// latest-only consumer counts as having heard even when it is full.
bool ShmSender::State::distribute(const std::shared_ptr<Record>& record) {
    bool heard = false;
    for (const auto& consumer : consumers) {
        if (!consumer->greeted) {
            continue;
        }
        heard = heard || !consumer->lossless() || !consumer->full();
        if (consumer->full()) {
            ++(consumer->lossless() ? consumer->account.dropped : consumer->account.skipped);
            continue;
        }
        ++record->holders;
        // A latest-only consumer gets an image only after asking for one, and each request is used
        // up by one image.
        if (consumer->lossless() || consumer->wanted) {
            consumer->wanted = false;
            announce(*consumer, record);
            continue;
        }
        // Only the newest image is parked. The one it replaces counts as skipped and gives back
        // its hold.
        if (consumer->pending) {
            ++consumer->account.skipped;
            unhold(consumer->pending);
        }
        consumer->pending = record;
    }
    stats.inFlight = tokens.size();
    return heard;
}

// Gives back one hold. The last one retires the token and frees the segments for sweepSegments().
// The record goes to garbage instead of being destroyed here, because the mutex is held.
void ShmSender::State::unhold(const std::shared_ptr<Record>& record) {
    if (--record->holders != 0) {
        return;
    }
    tokens.erase(record->token);
    for (const std::uint64_t id : record->segments) {
        --segments.at(id).images;
    }
    garbage.push_back(record);
    stats.inFlight = tokens.size();
    changed.notify_all();
}

// Closes the books on a consumer and gives back its holds, but leaves it in consumers. Callers may
// therefore end one while looping over the list; run() erases it later.
void ShmSender::State::end(Consumer& consumer, std::string why) {
    consumer.account.connected = false;
    consumer.greeted = false;
    consumer.account.ended = std::move(why);
    consumer.account.unreleased = consumer.held.size();
    // Images never released do not count as delivered: with 10 announced and 3 still held,
    // delivered becomes 7 and unreleased 3.
    consumer.account.delivered -= consumer.held.size();
    for (const auto& [token, record] : consumer.held) {
        unhold(record);
    }
    if (consumer.pending) {
        ++consumer.account.skipped;
        unhold(consumer.pending);
        consumer.pending.reset();
    }
    consumer.outbox.clear();
    consumer.segments.clear();
    consumer.marks.clear();
    if (consumer.held.empty()) {
        consumer.socket = Shm::Descriptor();
    } else { // it may still map them: kept until it closed, its end told it is over
        ::shutdown(consumer.socket.get(), SHUT_WR);
        Reaper::instance().keep(std::move(consumer.socket), std::move(consumer.held));
    }
    consumer.held.clear();
    // A peer that never sent a packet has no number and leaves no account behind.
    if (consumer.spoke) {
        keepEnded(consumer.account);
    }
    changed.notify_all();
}

// Keeps the latest maxEndedAccounts accounts. When the list is full, the oldest is added to the
// forgotten totals first, so its counts are not lost.
void ShmSender::State::keepEnded(const ConsumerAccount& account) {
    if (ended.size() == maxEndedAccounts) {
        const ConsumerAccount& oldest = ended.front();
        ++forgotten.consumers;
        forgotten.delivered += oldest.delivered;
        forgotten.dropped += oldest.dropped;
        forgotten.skipped += oldest.skipped;
        forgotten.unreleased += oldest.unreleased;
        ended.pop_front();
    }
    ended.push_back(account);
}

void ShmSender::State::answer(Consumer& consumer) {
    if (consumer.wanted && consumer.pending && !consumer.full()) {
        consumer.wanted = false;
        // The hold that was counted for the parked image passes on to held, so holders stays the
        // same.
        std::shared_ptr<Record> record = std::move(consumer.pending);
        announce(consumer, record);
    }
}

// Takes in all marks up to the released token. With marks (7, 3), (9, 4) and (12, 6), a release of
// token 9 raises descriptorsRead to 4 and leaves only the last mark.
void ShmSender::State::confirm(Consumer& consumer, std::uint64_t token) {
    auto mark = consumer.marks.begin();
    for (; mark != consumer.marks.end() && mark->first <= token; ++mark) {
        consumer.descriptorsRead = std::max(consumer.descriptorsRead, mark->second);
    }
    consumer.marks.erase(consumer.marks.begin(), mark);
}

// Forgets segments that are retired and named by no image in flight. Only consumers that were told
// of such a segment get a Drop for it.
void ShmSender::State::sweepSegments() {
    for (auto known = segments.begin(); known != segments.end();) {
        if (known->second.images != 0 || !known->second.segment->retired()) {
            ++known;
            continue;
        }
        for (const auto& consumer : consumers) {
            if (consumer->segments.erase(known->first) != 0) {
                post(*consumer, Shm::encode(Shm::Drop{known->first}));
            }
        }
        known = segments.erase(known);
    }
}

// Counts holds, not images: one image held by two lossless consumers adds 2.
std::uint64_t ShmSender::State::heldByLossless() const {
    std::uint64_t held = 0;
    for (const auto& consumer : consumers) {
        held += consumer->lossless() ? consumer->held.size() : 0;
    }
    return held;
}

std::size_t ShmSender::State::greetedConsumers() const {
    return static_cast<std::size_t>(std::count_if(consumers.begin(), consumers.end(),
                                                  [](const auto& c) { return c->greeted; }));
}

// Destroys finished records with the mutex released, so that freeing images does not hold up other
// threads. The lock is held again on return, but the State may have changed in between.
void ShmSender::State::collect(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Record>> done;
    done.swap(garbage);
    lock.unlock();
    done.clear();
    lock.lock();
}

ShmSender::ShmSender(SenderOptions options) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.options = validated(std::move(options));
    s.path = Shm::socketPathOf(s.options.endpoint);
    s.wake = Shm::Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.wake) {
        throw std::runtime_error(std::string("ShmSender: no eventfd: ") + std::strerror(errno));
    }
    s.maxConnections = connectionsAllowed();
    s.listener = Shm::listenAt(s.path, s.options.shareWithGroup);
    ::lstat(s.path.c_str(), &s.file);
    // Started last, because the thread uses the wake descriptor, the listener and the limits set
    // above.
    s.io = std::thread([&s] { s.run(); });
}

ShmSender::~ShmSender() {
    State& s = *m_state;
    struct stat there {};
    if (::lstat(s.path.c_str(), &there) == 0 && there.st_ino == s.file.st_ino &&
        there.st_dev == s.file.st_dev) {
        ::unlink(s.path.c_str()); // still the file it made, not a later sender's
    }
    // The flag is set before the wake-up, so the thread sees it when poll returns. finish() runs
    // only after the join, when no I/O thread uses the sockets any more.
    s.stopping.store(true);
    s.poke();
    s.io.join();
    s.finish();
}

const std::string& ShmSender::endpoint() const noexcept {
    return m_state->options.endpoint;
}

// Only sets a flag and wakes nobody. A waiting send() or awaitReceiver() notices it when its
// current slice ends, within about 50 ms; drain() does not look at it.
void ShmSender::interrupt() noexcept {
    m_state->interrupted.store(true, std::memory_order_relaxed);
}

SendResult ShmSender::send(std::shared_ptr<SDK::Image> image,
                           std::chrono::steady_clock::time_point deadline) {
    if (!image || !image->zmqPayload()) {
        throw std::invalid_argument("ShmSender: the image is null or has no payload");
    }
    State& s = *m_state;
    // Tells the I/O thread to stand back in giveWay() while this call waits for the mutex.
    s.sendersWaiting.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(s.mutex);
    s.sendersWaiting.fetch_sub(1, std::memory_order_relaxed);
    // Reads releases already waiting in the sockets before judging, so a queue is not taken for
    // full just because the I/O thread has not run. Only greeted lossless consumers can hold up a
    // sender.
    const auto room = [&s] {
        s.catchUpAll();
        return std::none_of(s.consumers.begin(), s.consumers.end(),
                            [](const auto& c) { return c->greeted && c->lossless() && c->full(); });
    };
    if (s.options.whenFull == QueueFullPolicy::Block) {
        while (!room()) {
            if (s.interrupted.load(std::memory_order_relaxed) ||
                std::chrono::steady_clock::now() >= deadline) {
                ++s.stats.abandoned;
                return SendResult::Abandoned;
            }
            s.changed.wait_until(lock,
                                 std::min(deadline, std::chrono::steady_clock::now() + waitSlice));
        }
    }
    const std::uint64_t bytes = bytesOf(*image->zmqPayload());
    // With no listener the image is not copied or given a token; it counts as sent and unheard.
    if (s.greetedConsumers() == 0) {
        ++s.stats.sent;
        ++s.stats.unheard;
        s.stats.sentBytes += bytes;
        return SendResult::Sent;
    }
    // Copying parts can take long, so it runs unlocked and writes only to local variables. If it
    // throws, no segment or token has been registered.
    lock.unlock();
    SenderStats copies;
    std::vector<std::shared_ptr<const HostShm::SharedSegment>> named;
    std::shared_ptr<Record> record = recordOf(std::move(image), copies, named);
    s.sendersWaiting.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
    s.sendersWaiting.fetch_sub(1, std::memory_order_relaxed);
    s.stats.copiedParts += copies.copiedParts;
    s.stats.copiedBytes += copies.copiedBytes;
    for (const auto& segment : named) {
        KnownSegment& known = s.segments[protocolIdOf(*segment)];
        known.segment = segment;
        ++known.images;
    }
    // Tokens are given out under the mutex just before distribution, so they rise in the order in
    // which images are announced.
    record->token = s.nextToken++;
    record->notice.token = record->token;
    s.tokens.emplace(record->token, record);
    s.catchUpAll();
    const bool anyone = s.greetedConsumers() != 0; // the last one may have left meanwhile
    const bool heard = s.distribute(record);
    // Nobody took the image. One hold is added and given back, so that its token and segment
    // counts are cleared by the same path as for others.
    if (record->holders == 0) {
        ++record->holders;
        s.unhold(record);
    }
    s.endStalled();
    if (heard || !anyone) {
        ++s.stats.sent;
        s.stats.unheard += anyone ? 0 : 1;
        s.stats.sentBytes += bytes;
        s.stats.peakInFlight = std::max(s.stats.peakInFlight, s.stats.inFlight);
    } else {
        ++s.stats.dropped;
    }
    s.sweepSegments();
    // The I/O thread asks poll for room only on sockets whose outbox was filled when it built its
    // list, so it must be woken to build a new one.
    if (s.anythingWaits()) {
        s.poke();
    }
    s.collect(lock);
    return heard || !anyone ? SendResult::Sent : SendResult::Dropped;
}

bool ShmSender::awaitReceiver(std::chrono::steady_clock::time_point deadline) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.greetedConsumers() == 0) {
        if (s.interrupted.load(std::memory_order_relaxed) ||
            std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        s.changed.wait_until(lock,
                             std::min(deadline, std::chrono::steady_clock::now() + waitSlice));
    }
    return true;
}

// Waits until lossless consumers have released everything or the deadline passes, and returns the
// holds that remain. Images held by latest-only consumers are not waited for.
std::uint64_t ShmSender::drain(std::chrono::steady_clock::time_point deadline) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (s.heldByLossless() != 0 && std::chrono::steady_clock::now() < deadline) {
        s.changed.wait_until(lock, deadline);
    }
    return s.heldByLossless();
}

SenderStats ShmSender::stats() const {
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    SenderStats stats = m_state->stats;
    stats.subscribers = m_state->greetedConsumers();
    return stats;
}

std::vector<ConsumerAccount> ShmSender::consumers() const {
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    std::vector<ConsumerAccount> accounts(m_state->ended.begin(), m_state->ended.end());
    for (const auto& consumer : m_state->consumers) {
        // Peers that have not sent a packet yet are left out, since they have no number to sort
        // by.
        if (consumer->spoke && consumer->account.connected) { // an ended one is in ended
            accounts.push_back(consumer->account);
        }
    }
    std::sort(accounts.begin(), accounts.end(),
              [](const auto& a, const auto& b) { return a.number < b.number; });
    return accounts;
}

std::uint64_t ShmSender::refusedPeers() const {
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->refused;
}

ShmSender::ForgottenConsumers ShmSender::forgottenConsumers() const {
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->forgotten;
}

} // namespace Ostrel::Transport
