// ShmSender's I/O thread: accepts consumers, writes what waits for them, reads their hellos,
// asks and releases.

#include "ShmSenderState.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Ostrel::Transport {

namespace {

using namespace ShmSend;

/// The longest a destroyed sender waits for a stalled consumer to take its end of stream.
constexpr std::chrono::milliseconds longestFinish{2000};
/// The most packets of one consumer read in one round of the I/O thread.
constexpr int packetsPerRound = 16;
/// How long the listener is left alone after the process ran out of descriptors.
constexpr std::chrono::milliseconds descriptorPause{100};

// Gives the end reasons for misbehaving consumers one common prefix in their accounts.
std::string protocolFault(const std::string& what) {
    return "broke the protocol: " + what;
}

} // namespace

// A std::mutex promises no fairness, so the loop could keep retaking it ahead of a waiting send().
// The count is only a hint, which is why relaxed order is enough.
void ShmSender::State::giveWay() const noexcept {
    while (sendersWaiting.load(std::memory_order_relaxed) != 0) {
        std::this_thread::yield();
    }
}

// Each round builds the poll list under the mutex, polls without it, then does the work under it
// again. send() can queue packets and end consumers during the poll, but it does not remove them
// from the list.
void ShmSender::State::run() noexcept {
    std::vector<pollfd> watched;
    while (!stopping.load()) {
        // In milliseconds. Even when nothing happens, the loop wakes about once a second to expire
        // silent peers and sweep segments.
        int timeout = 1000;
        giveWay();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto now = std::chrono::steady_clock::now();
            const bool paused = now < listenerPausedUntil;
            if (paused) {
                // Rounded up, because 0.4 ms left would otherwise become a timeout of 0 and the
                // loop would spin until the pause ended.
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(listenerPausedUntil - now)
                        .count());
            }
            // The listener keeps its entry during a pause, with no events asked for, so that
            // consumer i is at index i + 2 in either case.
            watched.assign({{listener.get(), static_cast<short>(paused ? 0 : POLLIN), 0},
                            {wake.get(), POLLIN, 0}});
            for (const auto& consumer : consumers) {
                // Room to write is asked for only when something waits. An idle socket is nearly
                // always writable and would make poll return at once.
                const short events = consumer->outbox.empty() ? POLLIN : POLLIN | POLLOUT;
                watched.push_back({consumer->socket.get(), events, 0});
            }
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
            continue;
        }
        // One read resets the eventfd however many pokes came in. It happens before the outboxes
        // are flushed, so a later poke makes the next poll return and no queued packet is
        // forgotten.
        std::uint64_t ignored = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake.get(), &ignored, sizeof ignored);
        giveWay();
        std::unique_lock<std::mutex> lock(mutex);
        try {
            // Consumers were only added since the list was made: the first ones line up.
            for (std::size_t i = 2; i < watched.size(); ++i) {
                serve(*consumers[i - 2], watched[i].revents);
            }
            for (const auto& consumer : consumers) {
                flush(*consumer); // what send() queued since
            }
            endStalled();
            expireSilent();
            // Ended consumers leave the list only here, after the loops over it are done and
            // before accept() counts the connections.
            consumers.erase(std::remove_if(consumers.begin(), consumers.end(),
                                           [](const auto& c) { return !c->account.connected; }),
                            consumers.end());
            if ((watched[0].revents & POLLIN) != 0) {
                accept();
            }
            sweepSegments();
        } catch (const std::bad_alloc&) { // out of memory: try again on the next round
        }
        // Reached after a failed round as well, so finished records are still let go when memory
        // is short.
        collect(lock);
    }
}

// Takes connections until accept4 has none left or fails. A new peer gets a Consumer here but
// counts as greeted only after its hello.
void ShmSender::State::accept() {
    for (;;) {
        Shm::Descriptor peer(
            ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!peer) {
            // The waiting connection stays in the backlog and keeps the listener readable. Without
            // a pause, poll would return at once again and again until a descriptor came free.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listenerPausedUntil = std::chrono::steady_clock::now() + descriptorPause;
            }
            return;
        }
        // Sockets kept by the Reaper still use descriptors, so they count too: with a limit of
        // 256, 250 consumers and 6 kept sockets leave no room. Such a peer is not added to
        // refused.
        if (consumers.size() + Reaper::instance().kept() >= maxConnections) {
            continue; // closed at once
        }
        const std::optional<Shm::Credentials> credentials = Shm::peerOf(peer.get());
        // A peer must run under this process's effective user or, if sharing with a group is set,
        // belong to that group. Peers without readable credentials are turned away.
        const bool allowed =
            credentials &&
            (credentials->uid == ::geteuid() ||
             (options.shareWithGroup &&
              Shm::peerIsOfGroup(peer.get(), *credentials, *options.shareWithGroup)));
        if (!allowed) {
            ++refused;
            continue;
        }
        auto consumer = std::make_unique<Consumer>();
        consumer->socket = std::move(peer);
        consumer->accepted = std::chrono::steady_clock::now();
        consumer->account.pid = credentials->pid;
        // The upper limit for this consumer; its hello can only lower it.
        consumer->queueLength = static_cast<std::size_t>(options.highWaterMark);
        consumers.push_back(std::move(consumer));
    }
}

void ShmSender::State::serve(Consumer& consumer, short events) {
    // send() may have ended this consumer while poll ran without the mutex. A hang-up or an error
    // is read like data, so that readOne() finds the closed socket and ends the consumer.
    if (!consumer.account.connected || (events & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
    }
    // At most 16 packets, so that one busy consumer cannot starve the others. What is left keeps
    // the socket readable for the next round.
    for (int read = 0; read < packetsPerRound && readOne(consumer); ++read) {
    }
}

// Ends consumers that let too many passed descriptors pile up unread. send() calls it too, right
// after an image may have added more.
void ShmSender::State::endStalled() {
    for (const auto& consumer : consumers) {
        if (consumer->account.connected && consumer->unreadDescriptors() > maxUnreadDescriptors) {
            end(*consumer, "stalled: " + std::to_string(consumer->unreadDescriptors()) +
                               " segments sent and not read");
        }
    }
}

void ShmSender::State::endMostStalled() {
    Consumer* most = nullptr;
    for (const auto& consumer : consumers) {
        // On a tie the earlier consumer goes: with 2, 5 and 5 unread, the second one is ended. If
        // nobody has unread descriptors, nothing happens.
        if (consumer->account.connected && consumer->unreadDescriptors() != 0 &&
            (most == nullptr || consumer->unreadDescriptors() > most->unreadDescriptors())) {
            most = consumer.get();
        }
    }
    if (most != nullptr) {
        end(*most, "stalled: " + std::to_string(most->unreadDescriptors()) +
                       " segments sent and not read while the system had no room for more");
    }
}

// Looks at spoke, not greeted: a first packet either greets the consumer or ends it, so only peers
// that sent nothing remain to expire.
void ShmSender::State::expireSilent() {
    const auto due = std::chrono::steady_clock::now() - helloTime;
    for (const auto& consumer : consumers) {
        if (consumer->account.connected && !consumer->spoke && consumer->accepted < due) {
            end(*consumer, "said no hello");
        }
    }
}

// Runs on the sender's own thread under the mutex and stops as soon as a release makes room. With
// a queue length of 4 it reads at most 5 packets.
void ShmSender::State::catchUp(Consumer& consumer) {
    // Bounded: a consumer that writes packets without end cannot keep send() here.
    for (std::size_t read = 0; consumer.account.connected && consumer.full() &&
                               read <= consumer.queueLength && readOne(consumer);
         ++read) {
    }
}

void ShmSender::State::catchUpAll() {
    for (const auto& consumer : consumers) {
        if (consumer->greeted && consumer->lossless() && consumer->full()) {
            catchUp(*consumer);
        }
    }
}

// Returns true only if a packet was handled and the consumer survived it, so callers can loop on
// the result. The incoming buffer is shared by all consumers and both threads, so the mutex must
// be held.
bool ShmSender::State::readOne(Consumer& consumer) {
    switch (Shm::receivePacket(consumer.socket.get(), incoming)) {
    case Shm::ReceiveOutcome::Packet:
        handle(consumer, incoming);
        return consumer.account.connected;
    case Shm::ReceiveOutcome::Closed:
        end(consumer, "disconnected");
        return false;
    case Shm::ReceiveOutcome::Empty:
        break;
    }
    return false;
}

void ShmSender::State::handle(Consumer& consumer, const Shm::Packet& packet) {
    // The number is given at the first packet, before it is checked, so that a peer ended for a
    // bad hello still leaves an account.
    if (!consumer.spoke) {
        consumer.spoke = true;
        consumer.account.number = nextNumber++;
    }
    if (packet.truncated || !packet.fds.empty()) {
        end(consumer, protocolFault(packet.truncated ? "a packet above the largest message"
                                                     : "descriptors sent to the sender"));
        return;
    }
    if (!consumer.greeted) {
        greet(consumer, packet);
        return;
    }
    // A take is remembered even when nothing is parked or the queue is full. answer() serves it at
    // once if it can; otherwise a later image or release does.
    if (Shm::isTake(packet.bytes())) {
        if (!consumer.lossless()) { // a lossless one gets everything anyway
            consumer.wanted = true;
            answer(consumer);
        }
        return;
    }
    const Shm::Parsed<Shm::Release> release = Shm::parseRelease(packet.bytes());
    if (!release.message) {
        end(consumer, protocolFault(Shm::typeOf(packet.bytes()) == Shm::MessageType::Hello
                                        ? "a second hello"
                                        : "a packet that is no message of a consumer"));
        return;
    }
    const auto held = consumer.held.find(release.message->token);
    if (held == consumer.held.end()) {
        end(consumer, protocolFault("a release of token " + std::to_string(release.message->token) +
                                    ", which it does not hold"));
        return;
    }
    // Taken out of the map before the entry is erased, so the record outlives the entry and its
    // token can still be used below.
    const std::shared_ptr<Record> record = std::move(held->second);
    consumer.held.erase(held);
    confirm(consumer, record->token);
    unhold(record);
    // The release may have made room for a parked image that the consumer had already asked for.
    answer(consumer);
}

void ShmSender::State::greet(Consumer& consumer, const Shm::Packet& packet) {
    const Shm::Parsed<Shm::Hello> hello = Shm::parseHello(packet.bytes());
    if (!hello.message) {
        end(consumer, protocolFault(hello.error.empty() ? "no hello" : hello.error));
        return;
    }
    if (hello.message->version != Shm::protocolVersion) {
        const std::string why = "a hello of version " + std::to_string(hello.message->version) +
                                "; this sender speaks " + std::to_string(Shm::protocolVersion);
        // Sent directly, since end() clears the outbox. The result is ignored: the consumer is
        // ended whether or not it learns why.
        Shm::sendPacket(consumer.socket.get(), Shm::encode(Shm::End{0, 0, "refused: " + why}));
        end(consumer, protocolFault(why));
        return;
    }
    // Set before the peak is taken below, so that greetedConsumers() includes this one.
    consumer.greeted = true;
    consumer.account.policy =
        hello.message->latest ? ConsumerPolicy::Latest : ConsumerPolicy::Lossless;
    // The smaller length wins: a mark of 8 and a hello asking for 3 give 3, while a hello asking
    // for 100 gives 8.
    consumer.queueLength = std::min<std::size_t>(consumer.queueLength, hello.message->queueLength);
    stats.peakSubscribers = std::max<std::uint64_t>(stats.peakSubscribers, greetedConsumers());
    // Wakes awaitReceiver(), which waits for the first greeted consumer.
    changed.notify_all();
}

// Writes queued packets in order and removes each one only after it was sent. When the socket is
// full, the front packet stays and is tried again in a later round.
void ShmSender::State::flush(Consumer& consumer) {
    while (consumer.account.connected && !consumer.outbox.empty()) {
        const Outgoing& next = consumer.outbox.front();
        const int fd = next.segment ? next.segment->fd() : -1;
        switch (Shm::sendPacket(consumer.socket.get(), next.packet, fd)) {
        case Shm::SendOutcome::Sent:
            consumer.outbox.pop_front();
            break;
        case Shm::SendOutcome::Full:
            return;
        case Shm::SendOutcome::NoRoom:
            endMostStalled(); // its unread descriptors take the room; this one waits
            return;
        case Shm::SendOutcome::Closed:
            end(consumer, "disconnected");
            return;
        }
    }
}

// Called once the I/O thread has been joined. Sends each consumer what still waits and an end of
// stream, then ends it.
void ShmSender::State::finish() noexcept {
    // A negative linger counts as 0 and one of 5000 ms is cut to 2000. The time is shared by all
    // consumers, not granted to each.
    const auto until = std::chrono::steady_clock::now() +
                       std::min<std::chrono::milliseconds>(
                           longestFinish, std::max(options.linger, std::chrono::milliseconds{0}));
    std::unique_lock<std::mutex> lock(mutex);
    try {
        for (const auto& consumer : consumers) {
            // Queued behind the packets that still wait, so a consumer gets its remaining images
            // before it learns that the stream is over.
            consumer->outbox.push_back(
                {Shm::encode(Shm::End{consumer->account.dropped, consumer->account.skipped,
                                      "the sender closed"}),
                 nullptr});
        }
    } catch (const std::bad_alloc&) { // they see the socket close instead
    }
    for (const auto& consumer : consumers) {
        // Tried once even when no time is left, so a consumer with room still gets its end of
        // stream with a linger of 0.
        flush(*consumer);
        while (consumer->account.connected && !consumer->outbox.empty() &&
               std::chrono::steady_clock::now() < until) {
            // Waits in steps of at most 10 ms, so the deadline is checked often even if the
            // consumer never reads.
            pollfd room{consumer->socket.get(), POLLOUT, 0};
            ::poll(&room, 1, 10);
            flush(*consumer);
        }
        if (consumer->account.connected) {
            end(*consumer, "the sender closed");
        }
    }
    consumers.clear();
    segments.clear();
    collect(lock);
}

} // namespace Ostrel::Transport
