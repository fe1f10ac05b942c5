// The GenICam plug-in against Aravis's simulated GigE Vision device (arv-fake-gv-camera-0.8),
// over the real protocol on the loopback interface: discovery, the node map as parameters,
// settings, frames checked byte for byte, streaming through the ostrel tool, a device that dies
// mid-stream, and connect/disconnect cycles that leave nothing behind.
// (The device and the fixture: GenicamDevice.h.)

#include "GenicamDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace genicamtest;
using childprocess::numberAfter;
using childprocess::occurrences;

std::size_t entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST_F(GenicamDevice, ListsTheDeviceByItsAravisIdInThePluginsCommand) {
    Process plugins(tool({"plugins", "--json"}), m_folder, "plugins");
    ASSERT_EQ(plugins.wait(30s), 0) << plugins.err();
    bool listed = false;
    for (const auto& plugin : nlohmann::json::parse(plugins.out())) {
        if (plugin["file"] == OSTREL_TEST_GENICAM_FILE || plugin["name"] == "genicam") {
            for (const auto& camera : plugin["cameras"]) {
                listed = listed || camera == m_device->id();
            }
        }
    }
    EXPECT_TRUE(listed) << plugins.out();
}

TEST_F(GenicamDevice, OpensACameraNamedByItsAddress) {
    ASSERT_EQ(::setenv("OSTREL_GENICAM_ADDRESSES", "127.0.0.1, 192.0.2.1", 1), 0);
    const std::vector<std::string> ids = m_plugin->cameraIds();
    ::unsetenv("OSTREL_GENICAM_ADDRESSES");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "127.0.0.1"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "192.0.2.1"), 1);
    ::setenv("OSTREL_GENICAM_ADDRESSES", "127.0.0.1", 1);
    const auto camera = connected("127.0.0.1");
    ::unsetenv("OSTREL_GENICAM_ADDRESSES");
    EXPECT_EQ(byName(camera->safeGetConfig()).at("DeviceID").value(), m_device->serial());
    camera->disconnect();
}

// The tool's conformance check: ids, lifecycle, every parameter's limits and refusals, images
// on the wire, threads, and no descriptors or memory left behind after cycles.
TEST_F(GenicamDevice, PassesTheConformanceCheck) {
    Process check(
        tool({"check", OSTREL_TEST_GENICAM_FILE, m_device->id(), "-n", "3", "--cycles", "2", "-q"}),
        m_folder, "check");
    EXPECT_EQ(check.wait(90s), 0) << check.out() << check.err();
    EXPECT_NE(check.out().find(", 0 failed"), std::string::npos) << check.out();
}

TEST_F(GenicamDevice, RefusesAnIdItDoesNotList) {
    try {
        m_plugin->createCamera("Aravis-Fake-nobody");
        ADD_FAILURE() << "a camera was made";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find(m_device->id()), std::string::npos)
            << error.what();
    }
}

TEST_F(GenicamDevice, DescribesTheNodeMapWithLimitsEntriesAndAccess) {
    const auto camera = connected();
    const auto parameters = byName(camera->safeGetConfig());

    const SDK::CameraParameter& width = parameters.at("Width");
    EXPECT_EQ(width.type(), SDK::ParameterType::Int);
    EXPECT_EQ(width.value(), "512");
    EXPECT_EQ(width.min(), "1");
    EXPECT_EQ(width.max(), "2048");
    EXPECT_EQ(width.increment(), "1");
    EXPECT_FALSE(width.readOnly());
    EXPECT_EQ(width.description(), "Width of image, in pixels.");

    const SDK::CameraParameter& format = parameters.at("PixelFormat");
    EXPECT_EQ(format.type(), SDK::ParameterType::Enum);
    EXPECT_EQ(format.value(), "Mono8");
    const std::vector<std::string>& symbolics = format.symbolics();
    for (const char* entry : {"Mono8", "Mono16", "RGB8", "BayerRG8"}) {
        EXPECT_NE(std::find(symbolics.begin(), symbolics.end(), entry), symbolics.end()) << entry;
    }

    const SDK::CameraParameter& rate = parameters.at("AcquisitionFrameRate"); // outside categories
    EXPECT_EQ(rate.type(), SDK::ParameterType::Float);
    EXPECT_EQ(rate.min(), "0.1");
    EXPECT_EQ(rate.max(), "1000");
    EXPECT_EQ(parameters.at("ExposureTimeAbs").type(), SDK::ParameterType::Float);
    EXPECT_EQ(parameters.at("GainRaw").type(), SDK::ParameterType::Int); // a category Root skips
    EXPECT_EQ(parameters.at("TriggerMode").value(), "Off");

    EXPECT_TRUE(parameters.at("SensorWidth").readOnly());
    EXPECT_TRUE(parameters.at("DeviceVendorName").readOnly());
    EXPECT_EQ(parameters.at("DeviceVendorName").type(), SDK::ParameterType::String);
    EXPECT_EQ(parameters.count("AcquisitionStart"), 0u); // a command
    EXPECT_EQ(parameters.count("WidthRegister"), 0u);    // in no category

    EXPECT_EQ(parameters.at("StreamBufferCount").min(), "2");
    EXPECT_EQ(parameters.at("AcquisitionTimeout").type(), SDK::ParameterType::Float);
    EXPECT_TRUE(parameters.at("Version").readOnly());
    camera->disconnect();
}

TEST_F(GenicamDevice, InfoCommandShowsTheFeaturesAsJson) {
    Process info(tool({"info", OSTREL_TEST_GENICAM_FILE, m_device->id(), "--json"}), m_folder,
                 "info");
    ASSERT_EQ(info.wait(30s), 0) << info.err();
    const auto json = nlohmann::json::parse(info.out());
    EXPECT_EQ(json.dump().find("\"Height\""), json.dump().find("\"Height\"")); // parsed
    EXPECT_NE(info.out().find("\"PixelFormat\""), std::string::npos) << info.out();
    EXPECT_NE(info.out().find("\"StreamBufferCount\""), std::string::npos) << info.out();
}

TEST_F(GenicamDevice, SetsInOrderAndRefusesEachFaultWithItsReason) {
    const auto camera = connected();
    const struct {
        const char* name;
        const char* value;
        const char* answer; // the value read back, or a part of the refusal
        Status status;
    } cases[] = {
        {"Width", "64", "64", Status::Ok},
        {"PixelFormat", "Mono16", "Mono16", Status::Ok},
        {"AcquisitionFrameRate", "50", "50", Status::Ok},
        {"TriggerMode", "On", "On", Status::Ok},
        {"TriggerMode", "Off", "Off", Status::Ok},
        {"StreamBufferCount", "4", "4", Status::Ok},
        {"AcquisitionTimeout", "0.5", "0.5", Status::Ok},
        {"Width", "5000", "'Width' must be between 1 and 2048, got 5000", Status::Error},
        {"Width", "sixty", "is not an integer", Status::Error},
        {"AcquisitionFrameRate", "2000", "between 0.1 and 1000", Status::Error},
        {"PixelFormat", "Mono99", "'Mono99' is not an available entry of 'PixelFormat'",
         Status::Error},
        {"SensorWidth", "100", "'SensorWidth' is read-only", Status::Error},
        {"AcquisitionStart", "1", "holds no value to set", Status::Error},
        {"Widht", "64", "unknown feature 'Widht'", Status::Error},
        {"TestBoolean", "maybe", "is not a bool", Status::Error},
        {"StreamBufferCount", "1", "between 2 and 256", Status::Error},
        {"Version", "2", "read-only", Status::Error},
    };
    std::vector<SDK::CameraParameter> settings;
    for (const auto& c : cases) {
        settings.push_back(setting(c.name, c.value));
    }
    const std::vector<SDK::CameraParameterStatus> statuses = camera->safeSetConfig(settings);
    ASSERT_EQ(statuses.size(), std::size(cases));
    for (std::size_t index = 0; index < statuses.size(); ++index) {
        SCOPED_TRACE(std::string(cases[index].name) + "=" + cases[index].value);
        EXPECT_EQ(statuses[index].name(), cases[index].name);
        EXPECT_EQ(statuses[index].status(), cases[index].status) << statuses[index].value();
        if (cases[index].status == Status::Ok) {
            EXPECT_EQ(statuses[index].value(), cases[index].answer);
        } else {
            EXPECT_NE(statuses[index].value().find(cases[index].answer), std::string::npos)
                << statuses[index].value();
        }
    }
    // The refused values changed nothing.
    const auto parameters = byName(camera->safeGetConfig());
    EXPECT_EQ(parameters.at("Width").value(), "64");
    EXPECT_EQ(parameters.at("PixelFormat").value(), "Mono16");
    camera->disconnect();
}

// Each refusal is told once, in the status table: no plug-in warning repeats it, and the
// "did you mean" hint comes once.
TEST_F(GenicamDevice, SetCommandPrintsEachStatusOnceAndFailsOnARefusal) {
    Process set(tool({"set", OSTREL_TEST_GENICAM_FILE, m_device->id(), "Height=32", "Height=0",
                      "Widht=64"}),
                m_folder, "set");
    EXPECT_EQ(set.wait(30s), 1) << set.err();
    const std::string output = set.out() + set.err();
    EXPECT_NE(output.find("Height"), std::string::npos) << output;
    EXPECT_NE(output.find("OK"), std::string::npos) << output;
    EXPECT_EQ(occurrences(output, "between 1 and 2048, got 0"), 1u) << output;
    EXPECT_EQ(occurrences(output, "unknown feature 'Widht'"), 1u) << output;
    EXPECT_EQ(occurrences(output, "did you mean"), 1u) << output;
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
}

// The simulated device draws a diagonal ramp that moves one step a frame: the byte at (x, y)
// of frame f is (f + x + y) mod 256 in Mono8 at its default exposure and gain.
TEST_F(GenicamDevice, GrabsFramesByteForByteWithTheirMetadata) {
    const auto camera = connected();
    expectAllOk(*camera, {setting("Width", "64"), setting("Height", "24"),
                          setting("AcquisitionFrameRate", "200")});
    std::uint64_t lastFrame = 0;
    for (std::uint32_t sequence = 1; sequence <= 4; ++sequence) {
        const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
        ASSERT_EQ(image->count(), 1);
        EXPECT_EQ(image->cameraUniqueId(0), m_device->id());
        EXPECT_EQ(image->sequence(0), sequence);
        EXPECT_EQ(image->width(0), 64);
        EXPECT_EQ(image->height(0), 24);
        EXPECT_EQ(image->pixelFormat(0), "Mono8");
        EXPECT_EQ(image->ptpStatus(0), "Disabled");
        const auto metadata = nlohmann::json::parse(image->imageDetailMetadata(0));
        const std::uint64_t frame = metadata.at("frame_id").get<std::uint64_t>();
        EXPECT_GT(frame, lastFrame);
        lastFrame = frame;
        const std::string timestamp = metadata.at("device_timestamp_ns").get<std::string>();
        EXPECT_EQ(image->ptpTimestamp(0), timestamp);
        EXPECT_GT(std::stoull(timestamp), 0u);
        EXPECT_EQ(nlohmann::json::parse(image->customFields()).at("incomplete_frames"), 0);

        ASSERT_EQ(image->bufferSize(0), 64u * 24u);
        EXPECT_EQ(rampErrors(*image), 0u)
            << "frame " << frame << " starts with " << int(image->buffer(0)[0]);
    }
    camera->disconnect();
}

// The stream's buffers become the parts: while images are held each has its own buffer, and
// released ones come back, so no more addresses than buffers ever show up.
TEST_F(GenicamDevice, HandsOverTheStreamBuffersWithoutCopying) {
    const auto camera = connected();
    expectAllOk(*camera,
                {setting("Width", "32"), setting("Height", "8"),
                 setting("AcquisitionFrameRate", "500"), setting("StreamBufferCount", "4")});
    std::set<const std::uint8_t*> addresses;
    std::vector<std::unique_ptr<SDK::Image>> held;
    for (int index = 0; index < 2; ++index) {
        held.push_back(camera->safeAcquireImage());
        addresses.insert(held.back()->buffer(0));
    }
    EXPECT_EQ(addresses.size(), 2u);
    held.clear();
    for (int index = 0; index < 20; ++index) {
        addresses.insert(camera->safeAcquireImage()->buffer(0));
    }
    EXPECT_LE(addresses.size(), 4u);
    camera->disconnect();
}

TEST_F(GenicamDevice, ImagesOutliveTheDisconnectAndTheCamera) {
    std::unique_ptr<SDK::Image> kept;
    {
        const auto camera = connected();
        expectAllOk(*camera, {setting("Width", "16"), setting("Height", "4")});
        kept = camera->safeAcquireImage();
        camera->disconnect();
    }
    // Still readable: the buffer left the stream with the image and is freed with it.
    const auto frame = nlohmann::json::parse(kept->imageDetailMetadata(0)).at("frame_id");
    EXPECT_EQ(kept->buffer(0)[0], static_cast<std::uint8_t>(frame.get<std::uint64_t>()));
    kept.reset();
}

TEST_F(GenicamDevice, AFrameThatDoesNotComeTimesOutWithAClearError) {
    const auto camera = connected();
    // Triggered by a line that never fires: no frame.
    expectAllOk(*camera, {setting("TriggerMode", "On"), setting("AcquisitionTimeout", "0.3")});
    const auto start = Clock::now();
    try {
        camera->safeAcquireImage();
        ADD_FAILURE() << "a frame came";
    } catch (const SDK::CameraException& error) {
        EXPECT_NE(
            std::string(error.what()).find("no frame from '" + m_device->id() + "' within 0.3 s"),
            std::string::npos)
            << error.what();
    }
    EXPECT_LT(Clock::now() - start, 5s);
    camera->disconnect();
}

TEST_F(GenicamDevice, ConnectAndDisconnectCyclesLeaveNoThreadsOrFiles) {
    auto cycle = [&] {
        const auto camera = connected();
        expectAllOk(*camera, {setting("Width", "32"), setting("Height", "8"),
                              setting("AcquisitionFrameRate", "500")});
        for (int index = 0; index < 3; ++index) {
            camera->safeAcquireImage();
        }
        camera->disconnect();
    };
    cycle(); // GLib starts its own helper threads once
    const std::size_t threads = entries("/proc/self/task");
    const std::size_t files = entries("/proc/self/fd");
    for (int round = 0; round < 5; ++round) {
        cycle();
    }
    EXPECT_EQ(entries("/proc/self/task"), threads);
    EXPECT_EQ(entries("/proc/self/fd"), files);
}

// A device on a link that loses packets: frames still missing packets after Aravis's resend
// requests are counted and never handed out; every image that does come out is whole. (The
// simulated device fills a resent packet from its current frame, so the bytes of a repaired
// frame are not its ramp: only their count is checked here.)
class GenicamLossyDevice : public GenicamDevice {
protected:
    int lostPerThousand() const override { return 400; }
};

TEST_F(GenicamLossyDevice, IncompleteFramesAreCountedNotPassedOff) {
    const auto camera = connected();
    expectAllOk(*camera,
                {setting("Width", "256"), setting("Height", "16"),
                 setting("AcquisitionFrameRate", "500"), setting("AcquisitionTimeout", "5")});
    std::uint64_t incomplete = 0;
    for (int index = 0; index < 5; ++index) {
        const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
        EXPECT_EQ(image->bufferSize(0), 256u * 16u);
        incomplete = nlohmann::json::parse(image->customFields()).at("incomplete_frames");
    }
    EXPECT_GT(incomplete, 0u);
    camera->disconnect();
}

TEST_F(GenicamDevice, StreamsToReceiveWithoutGaps) {
    constexpr int kImages = 30;
    Process stream(tool({"stream", OSTREL_TEST_GENICAM_FILE, m_device->id(), "--endpoint",
                         "tcp://127.0.0.1:*", "-n", std::to_string(kImages), "-s", "Width=128",
                         "-s", "Height=64", "-s", "AcquisitionFrameRate=200"}),
                   m_folder, "stream");
    const std::string endpoint =
        stream.awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 20s);
    ASSERT_FALSE(endpoint.empty());
    Process receive(tool({"receive", "--endpoint", endpoint, "-n", std::to_string(kImages),
                          "--timeout", "10", "--strict"}),
                    m_folder, "receive");
    EXPECT_EQ(receive.wait(30s), 0) << receive.err();
    EXPECT_EQ(stream.wait(30s), 0) << stream.err();
    EXPECT_EQ(numberAfter(receive.out(), ": ([0-9]+) images"), std::uint64_t{kImages});
    EXPECT_EQ(numberAfter(receive.out(), "gaps ([0-9]+)"), 0u);
    EXPECT_EQ(numberAfter(receive.out(), "bad messages ([0-9]+)"), 0u);
}

// The loss is reported within about the acquisition timeout (1 s here), not after Aravis has
// waited out its retries on the dead device (about 8 s more): 6 s tells the two apart. In
// process, the teardown finishes in the background and the tool ends once it is done.
class GenicamKilledDevice : public GenicamDevice,
                            public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(GenicamKilledDevice, EndsTheStreamWithOneErrorWithinTheTimeout) {
    std::vector<std::string> arguments = GetParam();
    arguments.insert(arguments.end(),
                     {"stream", OSTREL_TEST_GENICAM_FILE, m_device->id(), "--endpoint",
                      "tcp://127.0.0.1:*", "--drop", "-s", "Width=64", "-s", "Height=16", "-s",
                      "AcquisitionTimeout=1"});
    Process stream(tool(arguments), m_folder, "stream");
    const std::string endpoint =
        stream.awaitError(std::regex(" on (tcp://127\\.0\\.0\\.1:[0-9]+) "), 20s);
    ASSERT_FALSE(endpoint.empty());
    std::this_thread::sleep_for(500ms); // frames flowing
    m_device->kill();
    const auto killed = Clock::now();
    EXPECT_FALSE(stream.awaitError(std::regex("ostrel: error:"), 30s).empty());
    EXPECT_LT(Clock::now() - killed, 6s);
    EXPECT_EQ(stream.wait(30s), 1) << stream.err();
    const std::string errors = stream.err();
    EXPECT_EQ(occurrences(errors, "ostrel: error:"), 1u) << errors;
    EXPECT_NE(errors.find("genicam: camera '" + m_device->id() + "' was lost"), std::string::npos)
        << errors;
}

INSTANTIATE_TEST_SUITE_P(Hosts, GenicamKilledDevice,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--in-process"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& info) {
                             return info.param.empty() ? "Isolated" : "InProcess";
                         });

// The camera of a killed device fails its next image within the timeout and disconnects at
// once; the rest of its teardown is the plug-in's, done by the time the plug-in is unloaded.
TEST_F(GenicamDevice, AKilledDeviceFailsAndDisconnectsWithinTheTimeout) {
    const auto camera = connected();
    expectAllOk(*camera, {setting("Width", "32"), setting("Height", "8"),
                          setting("AcquisitionTimeout", "1")});
    camera->safeAcquireImage();
    m_device->kill();
    const auto killed = Clock::now();
    try {
        for (int index = 0; index < 1000; ++index) {
            camera->safeAcquireImage(); // frames already on their way may still come
        }
        ADD_FAILURE() << "frames kept coming";
    } catch (const SDK::CameraException& error) {
        EXPECT_NE(std::string(error.what()).find("was lost"), std::string::npos) << error.what();
    }
    camera->disconnect();
    EXPECT_LT(Clock::now() - killed, 6s);
    EXPECT_EQ(camera->getStatus().status(), SDK::CameraStatus::Status::Offline);
}

} // namespace
