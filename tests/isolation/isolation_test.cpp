// A plug-in in its own process: each way the plug-in can fail in each operation reaches the
// host as an exception naming the plug-in, the operation and how its helper ended, while the
// host stays up; a fresh helper serves the next camera. Parts cross in shared memory, the
// payload text is the plug-in's, nothing leaks over many cycles, and the shared memory kept for
// reuse stays bounded however the part sizes change.

#include "IsolationSupport.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginLoader.h>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#ifndef OSTREL_TEST_LOAD_CRASH_PLUGIN
#error "OSTREL_TEST_LOAD_CRASH_PLUGIN must name the load-crash test plug-in"
#endif

namespace {

using namespace Ostrel::SDK;
using IsolationSupport::messageOf;
using Ostrel::Host::IsolatedPlugin;
using Ostrel::Host::IsolationLimits;

class Isolation : public testing::Test {
protected:
    static void SetUpTestSuite() { IsolationSupport::letSignalsKill(); }

    static IsolationLimits shortLimits() {
        IsolationLimits limits;
        limits.call = std::chrono::milliseconds(1000);
        limits.acquire = std::chrono::milliseconds(1000);
        return limits;
    }
};

std::vector<CameraParameter> gain(const std::string& value) {
    return {CameraParameter::CreateParameter(ParameterType::Float, "gain", value, "", false)};
}

/// One operation of a camera: its name in the plug-in's camera ids, in the host's messages, and
/// the host's call (after connecting first when it needs to).
struct Operation {
    const char* id;
    const char* name;
    bool connectFirst;
    std::function<void(Camera&)> call;
};

const std::vector<Operation>& operations() {
    static const std::vector<Operation> s_operations = {
        {"status", "getStatus", false, [](Camera& c) { c.getStatus(); }},
        {"connect", "connect", false, [](Camera& c) { c.connect(); }},
        {"disconnect", "disconnect", true, [](Camera& c) { c.disconnect(); }},
        {"acquire", "acquireImage", true, [](Camera& c) { c.safeAcquireImage(); }},
        {"getconfig", "getConfig", false, [](Camera& c) { c.safeGetConfig(); }},
        {"setconfig", "setConfig", false, [](Camera& c) { c.safeSetConfig(gain("2")); }},
    };
    return s_operations;
}

/// How a helper ends for each fault that ends it.
const std::vector<std::pair<std::string, std::string>>& deadlyFaults() {
    static const std::vector<std::pair<std::string, std::string>> s_faults = {
        {"segv", "killed by SIGSEGV"},
        {"abort", "killed by SIGABRT"},
        {"exit", "exited with status 3"},
        {"hang", "timed out after 1000 ms (killed by SIGKILL)"},
    };
    return s_faults;
}

TEST_F(Isolation, HelperDeathInEachOperationReachesTheHostAndAFreshHelperServes) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN, shortLimits());
    for (const auto& [fault, ending] : deadlyFaults()) {
        for (const Operation& operation : operations()) {
            const std::string id = fault + "@" + operation.id;
            SCOPED_TRACE(id);
            const auto camera = plugin->createCamera(id);
            if (operation.connectFirst) {
                camera->connect();
            }
            std::string message;
            try {
                operation.call(*camera);
            } catch (const CameraException& error) {
                message = error.what();
            }
            EXPECT_EQ(message.rfind(std::string("plug-in 'crasher' stopped during ") +
                                        operation.name + ": " + ending + "; its last log lines:",
                                    0),
                      0u)
                << message;
            EXPECT_NE(message.find(id + ": " + fault + " in " + operation.id), std::string::npos)
                << message;
            // Every later call on the camera names the earlier ending too.
            EXPECT_EQ(
                messageOf([&] { camera->getStatus(); })
                    .rfind(std::string("plug-in 'crasher' cannot getStatus: it stopped during ") +
                               operation.name + ": " + ending,
                           0),
                0u);
            // A fresh helper serves the next camera.
            const auto next = plugin->createCamera("ok");
            next->connect();
            EXPECT_EQ(next->safeAcquireImage()->bufferSize(0), 32u);
        }
    }
}

TEST_F(Isolation, HelperDeathWhileCreatingIsAPluginError) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN, shortLimits());
    for (const auto& [fault, ending] : deadlyFaults()) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(messageOf([&, f = fault] {
                      plugin->createCamera(f + "@create");
                  }).rfind("plug-in 'crasher' stopped during createCamera: " + ending, 0),
                  0u);
        EXPECT_EQ(plugin->cameraIds().front(), "ok");
    }
}

TEST_F(Isolation, ANonStandardExceptionFailsTheCallAndTheHelperGoesOn) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN, shortLimits());
    for (const Operation& operation : operations()) {
        SCOPED_TRACE(operation.id);
        const auto camera = plugin->createCamera(std::string("throw@") + operation.id);
        if (operation.connectFirst) {
            camera->connect();
        }
        EXPECT_EQ(messageOf([&] { operation.call(*camera); }),
                  "unknown failure (an exception not derived from std::exception)");
        const auto other = plugin->createCamera("ok");
        other->connect();
        EXPECT_EQ(other->safeAcquireImage()->count(), 1);
    }
    EXPECT_NE(messageOf([&] {
                  plugin->createCamera("throw@create");
              }).find("unknown exception (not derived from std::exception)"),
              std::string::npos);
}

TEST_F(Isolation, WhatThePluginPrintsNeverReachesTheHostsStandardOutput) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    char path[] = "/tmp/ostrel-isolation-stdout-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    dup2(capture, STDOUT_FILENO);
    {
        const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN, shortLimits());
        for (const Operation& operation : operations()) {
            const auto camera = plugin->createCamera(std::string("stdout@") + operation.id);
            camera->connect();
            operation.call(*camera);
        }
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const auto size = lseek(capture, 0, SEEK_END);
    close(capture);
    unlink(path);
    EXPECT_EQ(size, 0);
}

TEST_F(Isolation, APluginThatCrashesOrFailsWhileLoadingIsRefused) {
    EXPECT_EQ(messageOf([] { IsolatedPlugin::open(OSTREL_TEST_LOAD_CRASH_PLUGIN); }),
              std::string("plug-in '") + OSTREL_TEST_LOAD_CRASH_PLUGIN +
                  "' stopped during load: killed by SIGSEGV");
    EXPECT_NE(messageOf([] {
                  IsolatedPlugin::open("/nonexistent/libostrel-none.so");
              }).find("/nonexistent/libostrel-none.so"),
              std::string::npos);
}

/// A stand-in helper: a shell script that writes \p reply (printf's format) to the socket.
class FakeHelper {
public:
    explicit FakeHelper(const std::string& reply) {
        std::ofstream(m_path) << "#!/bin/sh\nprintf '" << reply << "' >&3\nexec sleep 30\n";
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
        setenv("OSTREL_PLUGIN_HOST", m_path.c_str(), 1);
    }
    ~FakeHelper() {
        unsetenv("OSTREL_PLUGIN_HOST");
        std::filesystem::remove(m_path);
    }

private:
    std::string m_path = "/tmp/ostrel-fake-helper-" + std::to_string(getpid());
};

TEST_F(Isolation, GarbageOrATruncatedMessageIsADeadHelper) {
    struct Case {
        const char* reply;
        const char* reason;
    };
    // Loaded is type 100 (octal 144); a frame is length, type, payload.
    const Case cases[] = {
        {"garbage!garbage!", "a message of the unknown type"},
        {"\\377\\377\\377\\377\\144\\000\\000\\000", "more than the limit"},
        {"\\004\\000\\000\\000\\144\\000\\000\\000\\350\\003\\000\\000", "is truncated"},
        {"\\004\\000\\000\\000\\144\\000\\000\\000\\000\\000\\000\\000", "is truncated"},
        {"\\100\\000\\000\\000\\144\\000\\000\\000ab", "stopped in the middle"},
        // DropSegment (type 106) of a segment never shared
        {"\\004\\000\\000\\000\\152\\000\\000\\000\\007\\000\\000\\000",
         "dropped the unknown shared segment 7"},
    };
    IsolationLimits limits;
    limits.load = std::chrono::milliseconds(500);
    for (const Case& item : cases) {
        SCOPED_TRACE(item.reply);
        const FakeHelper helper(item.reply);
        const std::string message =
            messageOf([&] { IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN, limits); });
        EXPECT_NE(message.find("stopped during load: sent a malformed message ("),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(item.reason), std::string::npos) << message;
        EXPECT_NE(message.find("killed by SIGKILL"), std::string::npos) << message;
    }
}

TEST_F(Isolation, LargePartsCrossInSharedMemoryAndOutliveTheirCamera) {
    std::vector<std::unique_ptr<Image>> images;
    {
        const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
        const auto camera = plugin->createCamera("big");
        camera->connect();
        for (int n = 0; n < 3; ++n) {
            images.push_back(camera->safeAcquireImage());
        }
    }
    for (std::uint32_t n = 0; n < images.size(); ++n) {
        const Image& image = *images[n];
        ASSERT_EQ(image.count(), 4);
        for (std::int32_t part = 0; part < 4; ++part) {
            ASSERT_EQ(image.bufferSize(part), 8u << 20);
            const std::uint8_t* data = image.buffer(part);
            EXPECT_NE(IsolationSupport::mappingOf(data).find("/memfd:ostrel-part"),
                      std::string::npos);
            std::uint64_t wrong = 0;
            for (std::uint64_t i = 0; i < image.bufferSize(part); ++i) {
                wrong += data[i] !=
                         IsolationSupport::bigByte(i, static_cast<std::uint32_t>(part), n + 1);
            }
            EXPECT_EQ(wrong, 0u) << "image " << n + 1 << " part " << part;
        }
    }
}

TEST_F(Isolation, APartStaysWhileTheHostHoldsItEvenWhenThePluginFreesItsMemoryEarly) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    const auto camera = plugin->createCamera("early");
    camera->connect();
    // The plug-in frees the array of image 1 while acquiring image 2; without a pin, image 3's
    // array would be that very buffer, and image 1 would change under the host.
    std::vector<std::unique_ptr<Image>> images;
    for (int n = 0; n < 4; ++n) {
        images.push_back(camera->safeAcquireImage());
    }
    for (std::uint32_t n = 0; n < images.size(); ++n) {
        const Image& image = *images[n];
        const std::uint8_t* data = image.buffer(0);
        const std::uint64_t wrong = static_cast<std::uint64_t>(std::count_if(
            data, data + image.bufferSize(0), [&](std::uint8_t byte) { return byte != n + 1; }));
        EXPECT_EQ(wrong, 0u) << "image " << n + 1;
    }
    // Let go, the buffers are free again: the pool still serves.
    images.clear();
    EXPECT_EQ(camera->safeAcquireImage()->buffer(0)[0], 5);
}

TEST_F(Isolation, TheHelperLeadsAProcessGroupOfItsOwnSoATerminalsCtrlCReachesTheHostAlone) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    const std::vector<std::string> helpers = IsolationSupport::children();
    ASSERT_EQ(helpers.size(), 1u);
    const pid_t helper = std::stoi(helpers.front());
    EXPECT_EQ(::getpgid(helper), helper);
    EXPECT_NE(::getpgid(helper), ::getpgrp());
}

TEST_F(Isolation, PayloadTextAndSettingsAreThePlugins) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    const auto camera = plugin->createCamera("meta");
    camera->connect();
    const auto image = camera->safeAcquireImage();
    const std::string logged = plugin->lastLogLines().back();
    const std::string& text = image->zmqPayload()->metadataJson;
    // The log line is "INFO: [crasher] <the plug-in's payload text>".
    EXPECT_EQ(logged.substr(logged.find("] ") + 2), text);
    EXPECT_NE(text.find("quoted"), std::string::npos);

    EXPECT_EQ(camera->safeSetConfig(gain("2.5")).at(0).status(), CameraParameterStatus::Status::Ok);
    const std::vector<CameraParameter> settings = camera->safeGetConfig();
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].value(), "2.5");
    EXPECT_EQ(settings[1].name(), "Version");
    EXPECT_EQ(settings[1].value(), "crasher-1");
    EXPECT_EQ(camera->getStatus(), CameraStatus::Status::Online);
}

std::size_t entries(const std::string& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

/// The mappings of shared part memory (a sanitizer's allocator maps more of its own as it goes,
/// so the other mappings are no measure) and the bytes they span.
struct PartMemory {
    std::size_t mappings = 0;
    std::uint64_t bytes = 0;
};

PartMemory partMemory() {
    std::ifstream in("/proc/self/maps");
    PartMemory memory;
    for (std::string line; std::getline(in, line);) {
        if (line.find("/memfd:ostrel-part") != std::string::npos) {
            const auto [begin, end] = IsolationSupport::rangeOf(line);
            ++memory.mappings;
            memory.bytes += end - begin;
        }
    }
    return memory;
}

std::size_t children() {
    return IsolationSupport::children().size();
}

TEST_F(Isolation, NoDescriptorMappingOrProcessLeaksOverManyCycles) {
    auto cycle = [](bool freshHelper, const std::shared_ptr<IsolatedPlugin>& shared) {
        const auto plugin = freshHelper ? IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN) : shared;
        const auto camera = plugin->createCamera("ok");
        camera->connect();
        camera->safeAcquireImage();
        camera->disconnect();
    };
    const auto shared = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    cycle(true, shared); // warm up: lazily made things of the runtime
    cycle(false, shared);
    const std::size_t fds = entries("/proc/self/fd");
    const std::size_t maps = partMemory().mappings;
    EXPECT_GT(maps, 0u); // the shared helper's
    for (int i = 0; i < 1000; ++i) {
        cycle(i % 4 == 0, shared);
        if (i % 100 == 0) { // a helper that dies while loading leaves nothing behind either
            EXPECT_THROW(IsolatedPlugin::open(OSTREL_TEST_LOAD_CRASH_PLUGIN),
                         Ostrel::Host::PluginError);
        }
    }
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(partMemory().mappings, maps);
    EXPECT_EQ(children(), 1u); // the shared helper
}

std::vector<CameraParameter> partBytes(std::uint64_t bytes) {
    return {CameraParameter::CreateParameter(ParameterType::Int, "bytes", std::to_string(bytes), "",
                                             false)};
}

constexpr std::uint64_t s_page = 4096;
constexpr std::uint64_t s_mebibyte = 1u << 20;

TEST_F(Isolation, SharedMemoryStaysBoundedWhilePartSizesChangeAndASteadySizeIsReused) {
    const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
    const auto steady = plugin->createCamera("ok");
    const auto changing = plugin->createCamera("sizes");
    steady->connect();
    changing->connect();
    // The line names the segment's file (its inode), so the same line means the same segment.
    const std::string steadySegment =
        IsolationSupport::mappingOf(steady->safeAcquireImage()->buffer(0));
    PartMemory early;
    PartMemory most;
    for (std::uint64_t round = 1; round <= 300; ++round) {
        ASSERT_EQ(changing->safeSetConfig(partBytes((round + 1) * s_page)).at(0).status(),
                  CameraParameterStatus::Status::Ok);
        EXPECT_EQ(changing->safeAcquireImage()->bufferSize(0), (round + 1) * s_page);
        const auto image = steady->safeAcquireImage();
        ASSERT_EQ(IsolationSupport::mappingOf(image->buffer(0)), steadySegment)
            << "round " << round;
        const PartMemory now = partMemory();
        most.mappings = std::max(most.mappings, now.mappings);
        most.bytes = std::max(most.bytes, now.bytes);
        if (round == 100) {
            early = most;
        }
    }
    // 300 sizes, each asked for once: the pool keeps a few dozen recent ones, and no more of
    // them once it is past its first hundred.
    EXPECT_LT(most.mappings, 80u);
    EXPECT_EQ(most.mappings, early.mappings);
    EXPECT_LT(most.bytes, 64 * s_mebibyte);
}

TEST_F(Isolation, ABurstOfReleasedImagesKeepsBoundedSharedMemory) {
    struct Burst {
        std::uint64_t bytes;
        int images;
    };
    // The helper keeps at most 128 free buffers of at most 256 MiB in all.
    constexpr std::size_t s_maxFreeBuffers = 128;
    constexpr std::uint64_t s_maxFreeBytes = 256 * s_mebibyte;
    const Burst bursts[] = {{48 * s_mebibyte, 8}, {s_page, 150}};
    for (const Burst& burst : bursts) {
        SCOPED_TRACE(std::to_string(burst.images) + " images of " + std::to_string(burst.bytes) +
                     " bytes");
        const auto plugin = IsolatedPlugin::open(OSTREL_TEST_CRASHER_PLUGIN);
        const auto camera = plugin->createCamera("sizes");
        camera->connect();
        camera->safeSetConfig(partBytes(burst.bytes));
        std::vector<std::unique_ptr<Image>> held;
        for (int n = 0; n < burst.images; ++n) {
            held.push_back(camera->safeAcquireImage());
        }
        EXPECT_GE(partMemory().bytes, burst.bytes * static_cast<std::uint64_t>(burst.images));
        held.clear();
        camera->getStatus(); // a call: the host reads what the helper sent meanwhile
        const PartMemory kept = partMemory();
        EXPECT_LE(kept.mappings, s_maxFreeBuffers);
        EXPECT_LE(kept.bytes, s_maxFreeBytes);
        EXPECT_GT(kept.bytes, 0u); // some are kept for reuse
        // A size no longer asked for ages out.
        camera->safeSetConfig(partBytes(1));
        for (int n = 0; n < 100; ++n) {
            camera->safeAcquireImage();
        }
        EXPECT_LE(partMemory().bytes, s_mebibyte);
    }
}

} // namespace
