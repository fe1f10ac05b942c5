#ifndef OSTREL_TESTS_GENICAM_DEVICE_H
#define OSTREL_TESTS_GENICAM_DEVICE_H

// The simulated GigE Vision device (arv-fake-gv-camera-0.8) on the loopback interface, and the
// fixture of the tests that run the GenICam plug-in against it in process.
//
// The device listens on the fixed GigE Vision control port of 127.0.0.1, so one device at a
// time: every test takes a file lock (against other runs on the machine) for the life of its
// device, which gets a serial number of its own so the test can tell it from any other.

#include "../../support/ChildProcess.h"
#include "../../support/TestFolder.h"

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/Image.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace genicamtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace SDK = Ostrel::SDK;
using childprocess::Process;
using Clock = std::chrono::steady_clock;
using Status = SDK::CameraParameterStatus::Status;

inline constexpr const char* kLockFile = "/tmp/ostrel-genicam-gigevision-loopback.lock";

/// The simulated device on 127.0.0.1, with this process's own serial number.
class FakeDevice {
public:
    /// \p lostPerThousand: the share of stream packets the device drops on purpose.
    explicit FakeDevice(const fs::path& folder, int lostPerThousand = 0)
        : m_serial("OT" + std::to_string(::getpid())) {
        m_lock = ::open(kLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (m_lock >= 0) {
            ::flock(m_lock, LOCK_EX); // another run's device goes first
        }
        // The device stands for a camera of its own: above the tests running beside it (where
        // this user may raise a priority), a busy machine does not make it miss Aravis's time
        // limits. nice runs it all the same where it may not.
        m_process.emplace(std::vector<std::string>{"/usr/bin/nice", "-n", "-10",
                                                   OSTREL_TEST_FAKE_DEVICE, "-i", "127.0.0.1", "-s",
                                                   m_serial, "-r", std::to_string(lostPerThousand)},
                          folder, "fake-device");
    }
    ~FakeDevice() {
        m_process.reset(); // killed and reaped before the next one may start
        if (m_lock >= 0) {
            ::close(m_lock);
        }
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    /// The Aravis device id discovery reports for it.
    std::string id() const { return "Aravis-Fake-" + m_serial; }
    const std::string& serial() const { return m_serial; }
    void kill() {
        m_process->kill(SIGKILL);
        m_process->wait(5s);
    }
    std::string log() const { return m_process->out() + m_process->err(); }

private:
    std::string m_serial;
    int m_lock = -1;
    std::optional<Process> m_process;
};

inline std::map<std::string, SDK::CameraParameter>
byName(const std::vector<SDK::CameraParameter>& parameters) {
    std::map<std::string, SDK::CameraParameter> map;
    for (const SDK::CameraParameter& parameter : parameters) {
        map.emplace(parameter.name(), parameter);
    }
    return map;
}

inline SDK::CameraParameter setting(const std::string& name, const std::string& value) {
    SDK::CameraParameter parameter;
    parameter.setName(name);
    parameter.setValue(value);
    return parameter;
}

class GenicamDevice : public testing::Test {
protected:
    void SetUp() override {
        m_device.emplace(m_folder, lostPerThousand());
        m_plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_GENICAM_FILE);
        m_plugin->logger().registerCallback("quiet", [](SDK::PluginLogLevel, const std::string&,
                                                        const std::string&, std::int32_t) {});
        ASSERT_TRUE(discovered()) << "the device " << m_device->id()
                                  << " was not discovered; its output: " << m_device->log();
    }
    /// The device's packet loss; a fixture for lossy links overrides it.
    virtual int lostPerThousand() const { return 0; }

    void TearDown() override {
        m_plugin.reset();
        m_device.reset();
    }

    /// Waits until discovery lists the device (it is ready then).
    bool discovered() {
        const auto deadline = Clock::now() + 10s;
        do {
            const std::vector<std::string> ids = m_plugin->cameraIds();
            if (std::find(ids.begin(), ids.end(), m_device->id()) != ids.end()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        } while (Clock::now() < deadline);
        return false;
    }

    std::shared_ptr<SDK::Camera> connected(const std::string& id) {
        std::shared_ptr<SDK::Camera> camera = m_plugin->createCamera(id);
        camera->connect();
        return camera;
    }
    std::shared_ptr<SDK::Camera> connected() { return connected(m_device->id()); }

    void expectAllOk(SDK::Camera& camera, const std::vector<SDK::CameraParameter>& settings) {
        for (const SDK::CameraParameterStatus& status : camera.safeSetConfig(settings)) {
            EXPECT_EQ(status.status(), Status::Ok) << status.name() << ": " << status.value();
        }
    }

    std::vector<std::string> tool(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command{OSTREL_TEST_TOOL};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }

    testsupport::TestFolder m_scratch{"ostrel-genicam-test"}; // goes after what ran in it
    const fs::path m_folder = m_scratch.path();
    std::optional<FakeDevice> m_device;
    std::shared_ptr<Ostrel::Host::Plugin> m_plugin;
};

/// Pixels of a Mono8 frame of the simulated device that differ from its ramp: the byte at (x, y)
/// of frame f is (f + x + y) mod 256 at its default exposure and gain.
inline std::size_t rampErrors(const SDK::Image& image) {
    const auto frame = nlohmann::json::parse(image.imageDetailMetadata(0)).at("frame_id");
    const std::uint64_t f = frame.get<std::uint64_t>();
    const auto width = static_cast<std::size_t>(image.width(0));
    const auto height = static_cast<std::size_t>(image.height(0));
    if (image.bufferSize(0) != width * height) {
        return width * height;
    }
    std::size_t wrong = 0;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            wrong += image.buffer(0)[y * width + x] != static_cast<std::uint8_t>(f + x + y);
        }
    }
    return wrong;
}

} // namespace genicamtest

#endif // OSTREL_TESTS_GENICAM_DEVICE_H
