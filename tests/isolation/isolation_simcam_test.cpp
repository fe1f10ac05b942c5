// simcam in its helper process: its pooled parts are the helper's shared memory itself, so they
// reach the host without a copy, and the bytes the host sees are the ones simcam drew. A request
// too large for the helper's socket is refused in the host, and the helper serves on.

#include "IsolationSupport.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <zlib.h>

#ifndef OSTREL_TEST_SIMCAM_FILE
#error "OSTREL_TEST_SIMCAM_FILE must name the simcam plug-in"
#endif

namespace {

using namespace Ostrel::SDK;
using Ostrel::Host::IsolatedPlugin;

/// Kilobytes of private anonymous memory (heap, anonymous mappings) that process \p pid has
/// resident; shared memory is counted apart (RssShmem).
std::uint64_t anonymousKiB(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::stoull(line.substr(8));
        }
    }
    ADD_FAILURE() << "no RssAnon in /proc/" << pid << "/status";
    return 0;
}

std::size_t partMappings() {
    std::ifstream in("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
        count += line.find("/memfd:ostrel-part") != std::string::npos;
    }
    return count;
}

std::uint32_t crcOf(const std::uint8_t* data, std::uint64_t size) {
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

TEST(IsolatedSimcam, PooledPartsAreTheSharedMemoryAndAreNeverCopied) {
    const std::vector<std::string> before = IsolationSupport::children();
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_SIMCAM_FILE);
    std::vector<std::string> helpers = IsolationSupport::children();
    helpers.erase(std::remove_if(helpers.begin(), helpers.end(),
                                 [&](const std::string& pid) {
                                     return std::count(before.begin(), before.end(), pid) > 0;
                                 }),
                  helpers.end());
    ASSERT_EQ(helpers.size(), 1u);
    const std::string helper = helpers.front();

    // 1024 x 1024: intensity and depth 2 MiB each, confidence 1 MiB, normals 3 MiB.
    const auto camera = plugin->createCamera("sim-0");
    camera->connect();
    std::vector<CameraParameter> settings;
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"parts", "4"},
                                      {"pixel_format", "Mono16"},
                                      {"width", "1024"},
                                      {"height", "1024"},
                                      {"frame_rate", "1000"}}) {
        settings.push_back(CameraParameter::CreateParameter("", name, value, "", false));
    }
    for (const CameraParameterStatus& status : camera->safeSetConfig(settings)) {
        ASSERT_EQ(status.status(), CameraParameterStatus::Status::Ok) << status.value();
    }
    const std::uint64_t anonymousBefore = anonymousKiB(helper);

    constexpr std::uint64_t kImageBytes = 8u << 20;
    std::size_t mappings = 0;
    std::set<const std::uint8_t*> addresses;
    for (int n = 0; n < 4; ++n) {
        const std::unique_ptr<Image> image = camera->safeAcquireImage();
        ASSERT_EQ(image->count(), 4);
        std::uint64_t bytes = 0;
        for (std::int32_t part = 0; part < 4; ++part) {
            SCOPED_TRACE("image " + std::to_string(n) + " part " + std::to_string(part));
            const std::uint8_t* data = image->buffer(part);
            bytes += image->bufferSize(part);
            addresses.insert(data);
            EXPECT_NE(IsolationSupport::mappingOf(data).find("/memfd:ostrel-part"),
                      std::string::npos);
            const auto metadata = nlohmann::json::parse(image->imageDetailMetadata(part));
            EXPECT_EQ(metadata.at("crc32").get<std::uint32_t>(),
                      crcOf(data, image->bufferSize(part)));
        }
        ASSERT_EQ(bytes, kImageBytes);
        if (n == 0) {
            mappings = partMappings();
        }
    }
    // One image at a time: simcam's pool lends the same four buffers again and again, and the
    // helper makes no segment for a copy of them.
    EXPECT_EQ(addresses.size(), 4u);
    EXPECT_EQ(partMappings(), mappings);
    // A copy into shared memory would leave simcam's buffers on the helper's heap: 8 MiB more
    // of private memory. Without it the helper's private memory grows by little (except for
    // ThreadSanitizer's shadow of the shared pages, which is private memory too).
    const std::uint64_t grown =
        anonymousKiB(helper) - std::min(anonymousBefore, anonymousKiB(helper));
    if (!IsolationSupport::underThreadSanitizer()) {
        EXPECT_LT(grown, kImageBytes / 2 / 1024) << "KiB of private memory more in the helper";
    }
}

} // namespace

TEST(IsolatedSimcam, ARequestOverTheFrameLimitIsRefusedBeforeSendingAndTheHelperGoesOn) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_SIMCAM_FILE);
    const auto camera = plugin->createCamera("sim-0");
    camera->connect();
    const std::string huge((64u << 20) + 1, 'x');
    std::string message = "(no exception)";
    try {
        camera->safeSetConfig({CameraParameter::CreateParameter("", "width", huge, "", false)});
    } catch (const CameraException& error) {
        message = error.what();
    }
    EXPECT_EQ(message.rfind("plug-in 'simcam' cannot setConfig: its request of ", 0), 0u)
        << message;
    EXPECT_NE(message.find(" bytes is over the frame limit of 67108864 bytes"), std::string::npos)
        << message;
    // The same camera in the same helper still serves.
    const auto statuses =
        camera->safeSetConfig({CameraParameter::CreateParameter("", "width", "64", "", false)});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status(), CameraParameterStatus::Status::Ok) << statuses[0].value();
    EXPECT_EQ(camera->safeAcquireImage()->count(), 1);
}
