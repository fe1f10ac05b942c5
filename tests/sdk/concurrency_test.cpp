// Thread safety as hosts use the SDK, run under ThreadSanitizer by the tsan preset (label
// "concurrency"):
//   - many threads rendering and comparing one Object tree at once, the very first rendering of
//     the process included (the hidden-key set is built on first use);
//   - records that share Objects copied, read and dropped on many threads;
//   - host threads acquiring multi-part images from several cameras through the wrappers while
//     other threads change and read the configuration of the same cameras;
//   - parts handed over from one plug-in pool on some threads and given back by other threads,
//     each on the thread that drops the image;
//   - (with the transport) the sender's free function releasing images on ZeroMQ's I/O thread
//     while the acquisition thread builds the next image, pooled parts given back there only
//     after ZeroMQ has let go of every frame, and over inproc only when the receiver drops the
//     message that still points at them.
// The overlap checks of the wrappers and concurrent logging are in camera_concurrency_test.

#include "../support/BufferPool.h"

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<Ostrel/Transport/ImageSender.h>)
#include <Ostrel/Transport/ImageReceiver.h>
#include <Ostrel/Transport/ImageSender.h>
#define OSTREL_SDK_TEST_WITH_TRANSPORT 1
#endif

namespace {

using namespace Ostrel::SDK;
using ObjectPtr = std::shared_ptr<Object>;

constexpr int kThreads = 8;

// Lets every thread start its work at the same moment, to make overlaps likely.
class StartLine {
public:
    explicit StartLine(int threads) : m_waiting(threads) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (--m_waiting == 0) {
            m_go.notify_all();
        } else {
            m_go.wait(lock, [this] { return m_waiting == 0; });
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_go;
    int m_waiting;
};

template <typename Work> void runThreads(int count, Work work) {
    StartLine start(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            work(t);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// A document-like tree: nested and shared Objects, arrays, hidden keys at several depths.
ObjectPtr makeTree() {
    auto root = std::make_shared<Object>();
    auto shared = std::make_shared<Object>();
    (*shared)["gain"] = 2.5;
    (*shared)["_metadataObject"] = std::make_shared<Object>();
    std::vector<ObjectPtr> parts;
    for (int i = 0; i < 16; ++i) {
        auto part = std::make_shared<Object>();
        (*part)["seq"] = static_cast<std::uint32_t>(i);
        (*part)["format"] = std::string(i % 2 ? "Mono16" : "Mono8");
        (*part)["metadata"] = std::string(R"({"crc32":12345,"note":"a \"quoted\" text"})");
        (*part)["_cameraUniqueId"] = std::string("hidden");
        (*part)["shared"] = shared;
        (*part)["tags"] = std::vector<std::string>{"a", "b\tc", std::string(40, 'x')};
        parts.push_back(part);
    }
    (*root)["detail"] = parts;
    (*root)["count"] = std::int32_t{16};
    (*root)["_customFieldsObject"] = shared;
    return root;
}

TEST(ObjectConcurrency, ManyThreadsRenderAndCompareOneTree) {
    const ObjectPtr tree = makeTree();
    const ObjectPtr twin = makeTree();
    constexpr int kRounds = 50;
    std::vector<std::string> firstTexts(kThreads);
    std::atomic<int> mismatches{0};

    // No rendering has happened in this process yet: the first ones race for the hidden keys.
    runThreads(kThreads, [&](int t) {
        firstTexts[static_cast<std::size_t>(t)] = Object::toString(tree);
        for (int round = 0; round < kRounds; ++round) {
            if (Object::toString(tree) != firstTexts[static_cast<std::size_t>(t)] ||
                !(*tree == *twin) || Object::objectArrayToString(tree->at("detail")).empty()) {
                mismatches.fetch_add(1);
            }
        }
    });

    const std::string expected = Object::toString(tree);
    EXPECT_EQ(expected.find("hidden"), std::string::npos);
    EXPECT_EQ(mismatches.load(), 0);
    for (const std::string& text : firstTexts) {
        EXPECT_EQ(text, expected);
    }
    // Reading changed nothing: the parsed text is still the tree's.
    EXPECT_EQ(nlohmann::json::parse(Object::toString(tree)), nlohmann::json::parse(expected));
}

TEST(ObjectConcurrency, RecordsSharingObjectsAreCopiedAndDroppedOnManyThreads) {
    auto image = std::make_unique<Image>();
    const std::vector<std::uint8_t> bytes(64, 7);
    for (std::uint32_t i = 0; i < 4; ++i) {
        ImageDetail detail(CameraInformation("cam", "part" + std::to_string(i)),
                           ImageInformation(i, 8, 8, "Mono8"), PTPInformation("Slave", "1"));
        image->addImagePart(bytes.data(), bytes.size(), detail);
    }
    const std::string json = image->zmqPayload()->metadataJson;
    const ObjectPtr document = image->metadata().object();
    const auto& details = std::get<std::vector<ObjectPtr>>(document->at("detail"));
    std::atomic<int> wrong{0};

    // Every thread makes and drops its own views of the shared detail Objects; the reference
    // counts are the only thing written.
    runThreads(kThreads, [&](int t) {
        for (int round = 0; round < 200; ++round) {
            const std::size_t index = static_cast<std::size_t>(round + t) % details.size();
            const ImageDetail view(details[index]);
            const ImageDetail copy = view; // shares the Object
            const ImageMetadata documentCopy = image->metadata();
            if (copy.sequence() != index || copy.ptpStatus() != "Slave" || !(copy == view) ||
                documentCopy.count() != 4 || Object::toString(documentCopy.object()) != json) {
                wrong.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    image.reset(); // the last owner of the tree, on the main thread
}

// A camera whose acquisition uses plug-in state that configuration changes: the camera's mutex
// is all that protects it. Every image gets the next number of the camera's counter.
class CountingCamera final : public Camera {
public:
    explicit CountingCamera(const std::string& id) : Camera(id) {}
    CameraStatus getStatus() override { return CameraStatus(CameraStatus::Status::Online); }

protected:
    std::unique_ptr<Image> acquireImage() override {
        const std::uint32_t sequence = increaseImageSequenceCounter();
        auto image = std::make_unique<Image>();
        for (int part = 0; part < 2; ++part) {
            auto data = std::make_unique<ImageData>(static_cast<std::uint64_t>(m_width) * 2);
            std::fill(data->data(), data->data() + data->size(),
                      static_cast<std::uint8_t>(sequence));
            ImageDetail detail(CameraInformation(cameraUniqueId(), "part" + std::to_string(part)),
                               ImageInformation(sequence, m_width, 2, "Mono8"),
                               PTPInformation("Disabled", "0"));
            detail.addMetadata("gain", m_gain);
            image->addImagePart(std::move(data), detail);
        }
        image->addCustomField("config", std::int32_t{m_changes});
        return image;
    }
    std::vector<CameraParameter> getConfig() override {
        return {
            CameraParameter::CreateParameter("int", "Width", std::to_string(m_width), "", false),
            CameraParameter::CreateParameter("float", "Gain", std::to_string(m_gain), "", false)};
    }
    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        std::vector<CameraParameterStatus> statuses;
        for (const auto& parameter : parameters) {
            if (parameter.name() == "Width") {
                m_width = std::stoi(parameter.value());
            } else if (parameter.name() == "Gain") {
                m_gain = std::stod(parameter.value());
            }
            ++m_changes;
            statuses.emplace_back(parameter.name(), parameter.value(),
                                  CameraParameterStatus::Status::Ok);
        }
        return statuses;
    }
    void connectCamera() override {}
    void disconnectCamera() override {}

private:
    std::int32_t m_width = 4;
    double m_gain = 1.0;
    std::int32_t m_changes = 0;
};

TEST(CameraConcurrency, HostThreadsAcquireWhileOthersConfigure) {
    constexpr int kCameras = 2;
    constexpr int kAcquisitions = 60;
    std::vector<std::unique_ptr<CountingCamera>> cameras;
    for (int c = 0; c < kCameras; ++c) {
        cameras.push_back(std::make_unique<CountingCamera>("cam-" + std::to_string(c)));
        cameras.back()->connect();
    }
    std::mutex seenMutex;
    std::vector<std::set<std::uint32_t>> seen(kCameras);
    std::atomic<int> wrong{0};

    // Per camera: two threads acquire (and lay out the payload, as a sending host does), one
    // changes the configuration, one reads it.
    runThreads(kCameras * 4, [&](int t) {
        CountingCamera& camera = *cameras[static_cast<std::size_t>(t % kCameras)];
        const int role = t / kCameras;
        for (int i = 0; i < kAcquisitions; ++i) {
            if (role < 2) {
                std::unique_ptr<Image> image = camera.safeAcquireImage();
                const auto json = nlohmann::json::parse(image->zmqPayload()->metadataJson);
                const std::uint32_t sequence = image->sequence(0);
                if (json["count"] != 2 || image->sequence(1) != sequence ||
                    image->bufferSize(0) != static_cast<std::uint64_t>(image->width(0)) * 2 ||
                    image->buffer(1)[0] != static_cast<std::uint8_t>(sequence)) {
                    wrong.fetch_add(1);
                }
                const std::lock_guard<std::mutex> lock(seenMutex);
                if (!seen[static_cast<std::size_t>(t % kCameras)].insert(sequence).second) {
                    wrong.fetch_add(1); // two images with one number: acquisitions overlapped
                }
            } else if (role == 2) {
                auto config = camera.safeGetConfig();
                config[0].setValue(std::to_string(4 + i % 5)); // the returned list is the host's
                config[1].setValue(std::to_string(1.0 + i));
                config.pop_back(); // the "Version" parameter
                if (camera.safeSetConfig(config).size() != 2) {
                    wrong.fetch_add(1);
                }
            } else {
                const auto config = camera.safeGetConfig();
                if (config.size() != 3 || config[2].name() != "Version" || !camera.isConnected()) {
                    wrong.fetch_add(1);
                }
            }
        }
    });

    EXPECT_EQ(wrong.load(), 0);
    for (int c = 0; c < kCameras; ++c) {
        const auto& numbers = seen[static_cast<std::size_t>(c)];
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(2 * kAcquisitions));
        EXPECT_EQ(*numbers.begin(), 1u);
        EXPECT_EQ(*numbers.rbegin(), static_cast<std::uint32_t>(2 * kAcquisitions));
        EXPECT_EQ(cameras[static_cast<std::size_t>(c)]->imageSequenceCounter(),
                  static_cast<std::uint32_t>(2 * kAcquisitions));
    }
}

// Builders make 3-part images from one pool and queue them; droppers take them and drop them.
// Each part goes back to the pool exactly once, on the thread that dropped its image, and the
// pool stays as small as the images in hand at once: once warm it allocates nothing.
TEST(HandedOverConcurrency, PooledPartsComeBackOnTheThreadsThatDropTheImages) {
    constexpr int kBuilders = kThreads / 2;
    constexpr int kImagesPerBuilder = 100;
    constexpr std::size_t kQueued = 4;
    constexpr std::size_t kParts = 3;
    test_pool::BufferPool pool(64);
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::unique_ptr<Image>> queue;
    int buildersLeft = kBuilders;
    std::atomic<int> wrong{0};

    runThreads(kThreads, [&](int t) {
        if (t < kBuilders) {
            for (int i = 0; i < kImagesPerBuilder; ++i) {
                auto image = std::make_unique<Image>();
                const auto fill = static_cast<std::uint8_t>(i);
                for (std::size_t part = 0; part < kParts; ++part) {
                    image->addImagePart(
                        pool.take(fill),
                        ImageDetail(CameraInformation("cam", "part"),
                                    ImageInformation(static_cast<std::uint32_t>(i), 8, 8, "Mono8"),
                                    PTPInformation("Disabled", "0")));
                }
                std::unique_lock<std::mutex> lock(queueMutex);
                queueChanged.wait(lock, [&] { return queue.size() < kQueued; });
                queue.push_back(std::move(image));
                queueChanged.notify_all();
            }
            const std::lock_guard<std::mutex> lock(queueMutex);
            --buildersLeft;
            queueChanged.notify_all();
            return;
        }
        for (;;) {
            std::unique_ptr<Image> image;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueChanged.wait(lock, [&] { return !queue.empty() || buildersLeft == 0; });
                if (queue.empty()) {
                    return;
                }
                image = std::move(queue.front());
                queue.pop_front();
                queueChanged.notify_all();
            }
            const auto fill = static_cast<std::uint8_t>(image->sequence(0));
            const ZmqPayload& payload = *image->zmqPayload();
            for (const auto& [address, size] : payload.buffers) {
                if (size != 64 || address[0] != fill || address[63] != fill) {
                    wrong.fetch_add(1);
                }
            }
            const std::size_t releasedBefore = test_pool::BufferPool::releasesOnThisThread();
            image.reset();
            if (test_pool::BufferPool::releasesOnThisThread() - releasedBefore != kParts) {
                wrong.fetch_add(1);
            }
        }
    });

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pool.releases(), kBuilders * kImagesPerBuilder * kParts);
    EXPECT_EQ(pool.errors(), 0u);
    EXPECT_EQ(pool.lent(), 0u);
    // Images in hand at once: those queued, one per builder being built, one per dropper.
    EXPECT_LE(pool.allocated(), (kQueued + kThreads) * kParts);
}

#ifdef OSTREL_SDK_TEST_WITH_TRANSPORT

// libzmq is not built with ThreadSanitizer: the accesses its own threads make (copying frames
// out, receiving into its buffers, freeing them) are synchronised inside it by means the
// sanitizer cannot see. They are left out; everything the SDK and the transport do on ZeroMQ's
// threads (the free function, the image's destruction) is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n";
}

using namespace std::chrono_literals;
namespace transport = Ostrel::Transport;

// Checks, from whatever thread ZeroMQ calls it on, that each image is released only after every
// one of its frames, and counts both.
class ReleaseLedger final : public transport::SendObserver {
public:
    // Called before send(), so the image is known before any of its frames can be released.
    void expect(Image& image) {
        const ZmqPayload& payload = *image.zmqPayload();
        Entry entry;
        entry.frames.insert(payload.metadataJson.data());
        for (const auto& buffer : payload.buffers) {
            entry.frames.insert(buffer.first);
        }
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.emplace_back(payload.buffers.front().first, entry);
    }

    // An image is reported destroyed after its memory is freed, so the next image may already
    // have been expected at the same addresses: images are matched oldest first, and a frame
    // goes to the oldest image in flight that still waits for a frame at its address.
    void frameReleased(const void* data) noexcept override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [first, entry] : m_pending) {
            if (entry.frames.count(data) != 0 && entry.released < entry.frames.size()) {
                ++entry.released;
                ++m_frames;
                return;
            }
        }
        ++m_errors; // a frame of no image in flight
    }

    void imageReleased(const void* firstBuffer) noexcept override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found =
            std::find_if(m_pending.begin(), m_pending.end(),
                         [&](const auto& pending) { return pending.first == firstBuffer; });
        if (found == m_pending.end() || found->second.released != found->second.frames.size()) {
            ++m_errors; // released before all its frames
        }
        if (found != m_pending.end()) {
            m_pending.erase(found);
        }
        ++m_images;
        m_changed.notify_all();
    }

    bool waitForImages(std::size_t images, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_images >= images; });
    }

    std::size_t frames() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    std::size_t errors() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    struct Entry {
        std::set<const void*> frames;
        std::size_t released = 0;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<std::pair<const void*, Entry>> m_pending; // in the order they were expected
    std::size_t m_frames = 0;
    std::size_t m_images = 0;
    std::size_t m_errors = 0;
};

TEST(StreamingConcurrency, ZeroMqReleasesImagesWhileTheNextIsAcquired) {
    constexpr std::size_t kImages = 150;
    zmq::context_t context;
    transport::SenderOptions senderOptions;
    senderOptions.endpoint = "tcp://127.0.0.1:*";
    senderOptions.highWaterMark = 4;
    auto ledger = std::make_shared<ReleaseLedger>();
    std::size_t received = 0;
    std::uint64_t bad = 0;
    std::uint64_t missing = 0;
    {
        transport::ImageSender sender(context, senderOptions);
        sender.setObserver(ledger);
        transport::ReceiverOptions receiverOptions;
        receiverOptions.endpoint = sender.endpoint();
        std::thread receiving([&] {
            transport::ImageReceiver receiver(context, receiverOptions);
            while (received < kImages) {
                if (!receiver.receive(10s)) {
                    break;
                }
                ++received;
            }
            bad = receiver.stats().badMessages;
            missing = receiver.stats().missing;
        });

        // The acquisition thread: builds an image under the camera's lock, hands it to the
        // sender and goes on with the next while ZeroMQ transmits and frees the previous ones.
        CountingCamera camera("cam-stream");
        camera.connect();
        for (std::size_t i = 0; i < kImages; ++i) {
            std::unique_ptr<Image> image = camera.safeAcquireImage();
            ledger->expect(*image);
            if (sender.send(std::move(image), std::chrono::steady_clock::now() + 10s) !=
                transport::SendResult::Sent) {
                ADD_FAILURE() << "image " << i << " was not sent";
                break;
            }
        }
        receiving.join();
        EXPECT_TRUE(ledger->waitForImages(kImages, 10s));
    }
    EXPECT_EQ(received, kImages);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(ledger->frames(), kImages * 3); // metadata text and two buffers per image
    EXPECT_EQ(ledger->errors(), 0u);
}

// Which pooled buffers ZeroMQ still holds a frame of: marked when their image is sent, cleared
// when ZeroMQ releases the frame. A buffer given back while still marked was released before
// ZeroMQ let go of it.
class FramesInZeroMq final : public transport::SendObserver {
public:
    void sending(const Image& image) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (std::int32_t part = 0; part < image.count(); ++part) {
            m_held.insert(image.buffer(part));
        }
    }
    void frameReleased(const void* data) noexcept override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_held.erase(data);
    }
    void imageReleased(const void*) noexcept override {}
    // The pool's release hook.
    void givenBack(const void* data) noexcept {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_early += m_held.count(data);
    }
    std::size_t early() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_early;
    }

private:
    std::mutex m_mutex;
    std::set<const void*> m_held;
    std::size_t m_early = 0;
};

ImageDetail pooledDetail(std::uint32_t sequence, const std::string& label) {
    return ImageDetail(CameraInformation("cam-pool", label),
                       ImageInformation(sequence, 64, 64, "Mono8"),
                       PTPInformation("Disabled", "0"));
}

// As `ostrel stream` sends them: every part of a pooled buffer goes back to the pool only after
// ZeroMQ let go of its frame, on ZeroMQ's I/O thread (or on the sending thread, when send() holds
// the image's last reference), while the acquisition thread takes the next.
TEST(HandedOverStreaming, ZeroMqGivesPooledPartsBackAfterSendingThem) {
    constexpr std::size_t kImages = 150;
    zmq::context_t context;
    auto frames = std::make_shared<FramesInZeroMq>();
    // Outlives the sender, which destroys the images it still holds when it goes.
    test_pool::BufferPool pool(64 * 64, [&](const std::uint8_t* data) { frames->givenBack(data); });
    transport::SenderOptions senderOptions;
    senderOptions.endpoint = "tcp://127.0.0.1:*";
    senderOptions.highWaterMark = 4;
    std::size_t received = 0;
    std::uint64_t bad = 0;
    transport::SenderStats stats;
    {
        transport::ImageSender sender(context, senderOptions);
        sender.setObserver(frames);
        transport::ReceiverOptions receiverOptions;
        receiverOptions.endpoint = sender.endpoint();
        std::thread receiving([&] {
            transport::ImageReceiver receiver(context, receiverOptions);
            while (received < kImages && receiver.receive(10s)) {
                ++received;
            }
            bad = receiver.stats().badMessages;
        });
        for (std::size_t i = 0; i < kImages; ++i) {
            auto image = std::make_unique<Image>();
            const auto sequence = static_cast<std::uint32_t>(i + 1);
            image->addImagePart(pool.take(static_cast<std::uint8_t>(i)),
                                pooledDetail(sequence, "left"));
            image->addImagePart(pool.take(static_cast<std::uint8_t>(i)),
                                pooledDetail(sequence, "right"));
            frames->sending(*image);
            if (sender.send(std::move(image), std::chrono::steady_clock::now() + 10s) !=
                transport::SendResult::Sent) {
                ADD_FAILURE() << "image " << i << " was not sent";
                break;
            }
        }
        receiving.join();
        EXPECT_EQ(sender.drain(std::chrono::steady_clock::now() + 10s), 0u);
        stats = sender.stats();
    }
    EXPECT_EQ(received, kImages);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(pool.releases(), kImages * 2);
    EXPECT_EQ(pool.errors(), 0u);
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(frames->early(), 0u);
    // Buffers lent at once: the images ZeroMQ held, and the one being built.
    EXPECT_LE(pool.allocated(), 2 * (stats.peakInFlight + 1));
}

// Over inproc ZeroMQ hands the sender's frames themselves to the receiver: the received message
// reads the pool's buffer, and the part goes back only when the receiver drops the message (on
// the receiver's thread, as the last holder).
TEST(HandedOverStreaming, OverInprocThePartGoesBackWhenTheReceiverDropsTheMessage) {
    zmq::context_t context;
    test_pool::BufferPool pool(64 * 64);
    transport::SenderOptions senderOptions;
    senderOptions.endpoint = "inproc://handed-over-parts";
    transport::ImageSender sender(context, senderOptions);
    transport::ReceiverOptions receiverOptions;
    receiverOptions.endpoint = sender.endpoint();
    transport::ImageReceiver receiver(context, receiverOptions);

    auto image = std::make_unique<Image>();
    image->addImagePart(pool.take(0x5A), pooledDetail(1, "left"));
    const std::uint8_t* lent = image->buffer(0);
    ASSERT_EQ(sender.send(std::move(image), std::chrono::steady_clock::now() + 10s),
              transport::SendResult::Sent);
    std::optional<transport::ReceivedMessage> message = receiver.receive(10s);
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->frames.size(), 2u);
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(message->frames[1].data()), lent);
    EXPECT_EQ(static_cast<std::uint8_t>(message->frames[1][4095]), 0x5A);
    EXPECT_EQ(pool.releases(), 0u);

    const std::size_t releasedBefore = test_pool::BufferPool::releasesOnThisThread();
    message.reset();
    EXPECT_EQ(test_pool::BufferPool::releasesOnThisThread() - releasedBefore, 1u);
    EXPECT_EQ(pool.releases(), 1u);
    EXPECT_EQ(pool.errors(), 0u);
    EXPECT_EQ(pool.lent(), 0u);
}

#endif // OSTREL_SDK_TEST_WITH_TRANSPORT

} // namespace
