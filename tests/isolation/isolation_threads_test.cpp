// Two cameras of one isolated plug-in used from two threads at once, while a third thread lets
// go of their images: every image arrives whole and in order, and releases sent from another
// thread do not disturb the calls in progress. One camera's part size changes with every image,
// so the helper drops shared segments while the other thread maps its parts.

#include "IsolationSupport.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginLoader.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>

namespace {

/// The part size of image \p n of the "sizes" camera: 40 sizes in turn, so some are reused and
/// some age out of the helper's pool.
std::uint64_t sizeOf(std::uint32_t n) {
    return (n % 40 + 1) * 4096 + n;
}

/// Whether image \p n of camera \p id is the plug-in's (see crash_plugin.cpp).
bool isThePlugins(const Ostrel::SDK::Image& image, const std::string& id, std::uint32_t n) {
    if (image.count() != 1 || image.sequence(0) != n) {
        return false;
    }
    const std::uint8_t* data = image.buffer(0);
    const std::uint64_t size = image.bufferSize(0);
    if (id == "ok") {
        return size == 32 && data[31] == static_cast<std::uint8_t>(n + 31);
    }
    return size == sizeOf(n) && data[0] == static_cast<std::uint8_t>(n) &&
           data[size - 1] == static_cast<std::uint8_t>(n);
}

TEST(IsolatedThreads, TwoCamerasFromTwoThreadsAndReleasesFromAThird) {
    IsolationSupport::letSignalsKill();
    const auto plugin = Ostrel::Host::IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    constexpr std::uint32_t s_images = 100;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Ostrel::SDK::Image>> handedOver;
    int grabbing = 2;
    std::string failures[2];
    const std::string ids[2] = {"ok", "sizes"};
    auto grab = [&](int slot) {
        try {
            const auto camera = plugin->createCamera(ids[slot]);
            camera->connect();
            for (std::uint32_t n = 1; n <= s_images; ++n) {
                if (ids[slot] == "sizes") {
                    camera->safeSetConfig({Ostrel::SDK::CameraParameter::CreateParameter(
                        Ostrel::SDK::ParameterType::Int, "bytes", std::to_string(sizeOf(n)), "",
                        false)});
                }
                auto image = camera->safeAcquireImage();
                if (!isThePlugins(*image, ids[slot], n)) {
                    failures[slot] = "image " + std::to_string(n) + " is not the plug-in's";
                    break;
                }
                const std::lock_guard<std::mutex> lock(mutex);
                handedOver.push_back(std::move(image));
                ready.notify_one();
            }
            camera->disconnect();
        } catch (const std::exception& error) {
            failures[slot] = error.what();
        }
        const std::lock_guard<std::mutex> lock(mutex);
        --grabbing;
        ready.notify_one();
    };
    std::thread dropper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (grabbing > 0 || !handedOver.empty()) {
            ready.wait(lock, [&] { return grabbing == 0 || !handedOver.empty(); });
            while (!handedOver.empty()) {
                auto image = std::move(handedOver.front());
                handedOver.pop_front();
                lock.unlock();
                image.reset(); // the release travels to the helper from this thread
                lock.lock();
            }
        }
    });
    std::thread first(grab, 0);
    std::thread second(grab, 1);
    first.join();
    second.join();
    dropper.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
}

} // namespace
