// Two cameras of one isolated plug-in used from two threads at once, while a third thread lets
// go of their images: every image arrives whole and in order, and releases sent from another
// thread do not disturb the calls in progress.

#include "IsolationSupport.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginLoader.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

TEST(IsolatedThreads, TwoCamerasFromTwoThreadsAndReleasesFromAThird) {
    IsolationSupport::letSignalsKill();
    const auto plugin = Ostrel::Host::IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    constexpr std::uint32_t s_images = 100;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<Ostrel::SDK::Image>> handedOver;
    int grabbing = 2;
    std::string failures[2];
    auto grab = [&](int slot) {
        try {
            const auto camera = plugin->createCamera("ok");
            camera->connect();
            for (std::uint32_t n = 1; n <= s_images; ++n) {
                auto image = camera->safeAcquireImage();
                if (image->count() != 1 || image->bufferSize(0) != 32 || image->sequence(0) != n ||
                    image->buffer(0)[31] != static_cast<std::uint8_t>(n + 31)) {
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
