// A host drives cameras whose plug-in operations throw, from every wrapper: the exception
// reaches the host unchanged, the camera's state stays as it was, its lock is free again, and
// the host goes on using that camera, other cameras and the plug-in.

#include <Ostrel/Host/PluginLoader.h>
#include <Ostrel/SDK/Camera.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef OSTREL_TEST_FAULTY_PLUGIN
#error "OSTREL_TEST_FAULTY_PLUGIN must name the faulty test plug-in"
#endif

namespace {

using namespace Ostrel::SDK;

struct Fault {
    const char* camera;                // the faulty camera's id
    const char* operation;             // the plug-in operation that throws
    bool connectFirst;                 // connect before the failing call
    std::function<void(Camera&)> call; // the host's call that fails
};

std::ostream& operator<<(std::ostream& out, const Fault& fault) {
    return out << fault.camera;
}

std::vector<CameraParameter> gainSetting(const std::string& value) {
    return {CameraParameter::CreateParameter(ParameterType::Float, "gain", value, "", false)};
}

class WrapperFaults : public testing::TestWithParam<Fault> {
protected:
    static void SetUpTestSuite() {
        s_plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_FAULTY_PLUGIN);
    }
    static void TearDownTestSuite() { s_plugin.reset(); }
    static std::shared_ptr<Ostrel::Host::Plugin> s_plugin;
};

std::shared_ptr<Ostrel::Host::Plugin> WrapperFaults::s_plugin;

TEST_P(WrapperFaults, HostGetsThePluginsExceptionAndGoesOn) {
    const Fault& fault = GetParam();
    const std::shared_ptr<Camera> camera = s_plugin->createCamera(fault.camera);
    if (fault.connectFirst) {
        camera->connect();
    }
    const bool connectedBefore = camera->isConnected();

    try {
        fault.call(*camera);
        FAIL() << fault.operation << " did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(),
                  std::string(fault.camera) + ": " + fault.operation + " failed (simulated)");
    }
    // connect and disconnect change the flag only when the plug-in's operation succeeds.
    EXPECT_EQ(camera->isConnected(), connectedBefore);

    // The camera's lock is free and its other operations work (each would wait forever if a
    // wrapper had left the lock taken).
    const std::string id = fault.camera;
    if (id != "throw-getconfig") {
        const auto config = camera->safeGetConfig();
        ASSERT_EQ(config.size(), 2u);
        EXPECT_EQ(config.back().name(), "Version");
        EXPECT_EQ(config.back().value(), "fault-1");
    }
    if (id != "throw-setconfig") {
        const auto statuses = camera->safeSetConfig(gainSetting("2.5"));
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].status(), CameraParameterStatus::Status::Ok);
    }
    if (id != "throw-connect") {
        camera->connect();
        EXPECT_TRUE(camera->isConnected());
        if (id != "throw-acquire") {
            EXPECT_EQ(camera->safeAcquireImage()->count(), 1);
        }
    }
    if (id != "throw-disconnect") {
        camera->disconnect();
        EXPECT_FALSE(camera->isConnected());
        EXPECT_THROW(camera->safeAcquireImage(), CameraException);
    }

    // The plug-in still serves its other cameras.
    const std::shared_ptr<Camera> other = s_plugin->createCamera("ok");
    other->connect();
    EXPECT_EQ(other->safeAcquireImage()->width(0), 8);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWrapper, WrapperFaults,
    testing::Values(Fault{"throw-connect", "connectCamera", false, [](Camera& c) { c.connect(); }},
                    Fault{"throw-disconnect", "disconnectCamera", true,
                          [](Camera& c) { c.disconnect(); }},
                    Fault{"throw-acquire", "acquireImage", true,
                          [](Camera& c) { static_cast<void>(c.safeAcquireImage()); }},
                    Fault{"throw-getconfig", "getConfig", false,
                          [](Camera& c) { static_cast<void>(c.safeGetConfig()); }},
                    Fault{"throw-setconfig", "setConfig", false,
                          [](Camera& c) { static_cast<void>(c.safeSetConfig(gainSetting("3"))); }},
                    Fault{"throw-status", "getStatus", false,
                          [](Camera& c) { static_cast<void>(c.getStatus()); }}),
    [](const testing::TestParamInfo<Fault>& info) {
        std::string name = info.param.operation;
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        return name;
    });

// An exception of any type passes through the wrapper, and the lock is released for it too.
TEST(WrapperFaults, AnExceptionOfAnyTypeReleasesTheLock) {
    const auto plugin = Ostrel::Host::Plugin::open(OSTREL_TEST_FAULTY_PLUGIN);
    const std::shared_ptr<Camera> camera = plugin->createCamera("throw-int-acquire");
    camera->connect();
    EXPECT_THROW(camera->safeAcquireImage(), int);
    EXPECT_THROW(camera->safeAcquireImage(), int);
    camera->disconnect();
    EXPECT_FALSE(camera->isConnected());
}

} // namespace
