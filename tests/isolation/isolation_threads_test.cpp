// Two cameras of one isolated plug-in used from two threads at once: every image arrives whole
// and in order, and images let go of on either thread return their buffers.

#include "IsolationSupport.h"

#include <Ostrel/Host/PluginLoader.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(IsolatedThreads, TwoCamerasFromTwoThreads) {
    IsolationSupport::letSignalsKill();
    const auto plugin = Ostrel::Host::IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    constexpr std::uint32_t s_images = 100;
    std::string failures[2];
    auto grab = [&](int slot) {
        try {
            const auto camera = plugin->createCamera("ok");
            camera->connect();
            for (std::uint32_t n = 1; n <= s_images; ++n) {
                const auto image = camera->safeAcquireImage();
                if (image->count() != 1 || image->bufferSize(0) != 32 || image->sequence(0) != n ||
                    image->buffer(0)[31] != static_cast<std::uint8_t>(n + 31)) {
                    failures[slot] = "image " + std::to_string(n) + " is not the plug-in's";
                    return;
                }
            }
            camera->disconnect();
        } catch (const std::exception& error) {
            failures[slot] = error.what();
        }
    };
    std::thread first(grab, 0);
    std::thread second(grab, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
}

} // namespace
