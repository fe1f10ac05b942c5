// Thread safety as hosts use the SDK, run under ThreadSanitizer by the tsan preset (label
// "concurrency"):
//   - many threads rendering and comparing one Object tree at once, the very first rendering of
//     the process included (the hidden-key set is built on first use);
//   - records that share Objects copied, read and dropped on many threads;
//   - host threads acquiring multi-part images from several cameras through the wrappers while
//     other threads change and read the configuration of the same cameras;
//   - (with the transport) the sender's free function releasing images on ZeroMQ's I/O thread
//     while the acquisition thread builds the next image.
// The overlap checks of the wrappers and concurrent logging are in camera_concurrency_test.

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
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
        m_pending[payload.buffers.front().first] = entry;
    }

    void frameReleased(const void* data) noexcept override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [first, entry] : m_pending) {
            if (entry.frames.count(data) != 0) {
                ++entry.released;
                ++m_frames;
                return;
            }
        }
        ++m_errors; // a frame of no image in flight
    }

    void imageReleased(const void* firstBuffer) noexcept override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_pending.find(firstBuffer);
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
    std::map<const void*, Entry> m_pending;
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

#endif // OSTREL_SDK_TEST_WITH_TRANSPORT

} // namespace
