// The camera base: its wrappers, the connected flag, the "Version" parameter, the refusal to
// acquire while disconnected, and the mutex being released when a plug-in operation throws.

#include <Ostrel/SDK/Camera.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace Ostrel::SDK;

// Drives the Camera base through a small derived camera whose protected operations record what
// reaches them. The tests call the public wrappers, then compare call counts, the connected flag
// and the identity of the returned records with what the plug-in side saw. Those operations share
// one entry point that counts the call and can then throw, so each fault case follows the same
// path. Where a lock left held would hang the run, the call is made on a helper thread with a time
// limit. No camera is shared between tests.
static_assert(std::is_base_of_v<std::runtime_error, CameraException>);
// is_base_of also holds for a private or ambiguous base, which a handler for std::runtime_error
// would not match. The pointer conversion holds only for a public, unambiguous one.
static_assert(std::is_convertible_v<CameraException*, std::runtime_error*>,
              "CameraException must be catchable as std::runtime_error");
static_assert(std::is_abstract_v<Camera>);
static_assert(std::has_virtual_destructor_v<Camera>);
static_assert(!std::is_copy_constructible_v<Camera> && !std::is_copy_assignable_v<Camera>);

// The enumerators are used as indexes into m_calls, so they must run from 0 without gaps, and the
// array must grow with them.
enum class Op { AcquireImage, GetConfig, SetConfig, Connect, Disconnect };

// Thrown by the test camera. Deliberately not a std::exception, so that a wrapper that caught and
// re-wrapped it would be noticed.
struct PluginFault {
    Op op;
};

// A plug-in camera that counts calls of each operation and can be told to throw from one.
class TestCamera final : public Camera {
public:
    explicit TestCamera(const std::string& id) : Camera(id) {}

    int calls(Op op) const { return m_calls[static_cast<std::size_t>(op)]; }
    // The setting lasts until it is changed: every later call of that operation throws until
    // std::nullopt is passed.
    void throwFrom(std::optional<Op> op) { m_throwFrom = op; }

    // Does not go through enter(), so it is neither counted nor able to throw a PluginFault.
    CameraStatus getStatus() override {
        return CameraStatus(isConnected() ? CameraStatus::Status::Online
                                          : CameraStatus::Status::Offline);
    }

    // getConfig returns a copy of the vector, but a copied parameter still refers to the same
    // object(), which lets the tests compare identities.
    std::vector<CameraParameter> config;                // what getConfig returns
    std::vector<CameraParameterStatus> setConfigResult; // what setConfig returns
    std::vector<CameraParameter> received;              // what setConfig was given
    // Not an owner: the image belongs to whoever received the unique_ptr, so this may dangle and
    // is only good for comparing addresses.
    const Image* lastImage = nullptr;                   // what acquireImage returned last

protected:
    std::unique_ptr<Image> acquireImage() override {
        enter(Op::AcquireImage);
        auto image = std::make_unique<Image>();
        lastImage = image.get();
        return image;
    }
    std::vector<CameraParameter> getConfig() override {
        enter(Op::GetConfig);
        return config;
    }
    std::vector<CameraParameterStatus>
    setConfig(const std::vector<CameraParameter>& parameters) override {
        // Comes before the assignment, so a call that throws leaves the previously received list
        // in place.
        enter(Op::SetConfig);
        received = parameters;
        return setConfigResult;
    }
    void connectCamera() override { enter(Op::Connect); }
    void disconnectCamera() override { enter(Op::Disconnect); }

private:
    // Counts first and throws second, so a call that fails is still included in calls().
    void enter(Op op) {
        ++m_calls[static_cast<std::size_t>(op)];
        // An empty optional never equals a value, so no separate check for "throw from nothing" is
        // needed.
        if (m_throwFrom == op) {
            throw PluginFault{op};
        }
    }

    std::array<int, 5> m_calls{};
    std::optional<Op> m_throwFrom;
};

// TestCamera declares no copy constructor; the implicit one is deleted because the base cannot be
// copied, so a derived camera gets this without writing anything.
static_assert(!std::is_copy_constructible_v<TestCamera>);

// Runs \p call on another thread and waits a bounded time for it. A wrapper that left the mutex
// locked would block forever; the process then ends with a message instead of hanging.
void expectReturnsWithoutBlocking(const std::function<void()>& call) {
    // The packaged_task stores an exception thrown by the call in the future. Leaving a bare
    // thread function, it would end the process through std::terminate.
    std::packaged_task<void()> task(call);
    // The future must be taken before the task is moved into the thread.
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: a wrapper call blocked: the camera's mutex stayed locked\n");
        // A blocked thread can't be joined, and destroying it while joinable would call
        // std::terminate. _Exit ends the process at once without running destructors.
        std::_Exit(EXIT_FAILURE);
    }
    worker.join();
    // Rethrows in the test's own thread whatever the call threw, so that it counts as a failure of
    // that test.
    done.get();
}

// Returns a marker text when nothing is thrown, so a missing refusal shows up as a readable string
// mismatch.
std::string refusalFor(const std::string& id) {
    try {
        TestCamera camera(id);
        (void)camera.safeAcquireImage();
    } catch (const CameraException& error) {
        return error.what();
    }
    return "<no exception>";
}

TEST(Camera, NewCameraState) {
    TestCamera camera("cam-7");
    EXPECT_FALSE(camera.isConnected());
    EXPECT_EQ(camera.getVersion(), "Not Defined");
    EXPECT_EQ(camera.imageSequenceCounter(), 0u);
    EXPECT_EQ(camera.cameraUniqueId(), "cam-7");
}

TEST(Camera, RefusalMessageNamesTheCamera) {
    EXPECT_EQ(refusalFor("cam-7"), "Cannot collect image from disconnected camera: cam-7");
    EXPECT_EQ(refusalFor(""), "Cannot collect image from disconnected camera: ");
}

TEST(Camera, AcquisitionFollowsTheConnectedFlag) {
    TestCamera camera("cam-7");
    EXPECT_THROW((void)camera.safeAcquireImage(), CameraException);
    // The refusal comes before the plug-in is reached, so its count stays at 0.
    EXPECT_EQ(camera.calls(Op::AcquireImage), 0);

    camera.connect();
    EXPECT_TRUE(camera.isConnected());
    const std::unique_ptr<Image> image = camera.safeAcquireImage();
    EXPECT_EQ(camera.calls(Op::AcquireImage), 1);
    ASSERT_NE(image, nullptr);
    // The same address means the wrapper hands on the plug-in's own image and not a copy.
    EXPECT_EQ(image.get(), camera.lastImage);

    camera.disconnect();
    EXPECT_FALSE(camera.isConnected());
    EXPECT_THROW((void)camera.safeAcquireImage(), std::runtime_error);
    EXPECT_EQ(camera.calls(Op::AcquireImage), 1);
}

TEST(Camera, ConnectAndDisconnectAlwaysCallThePlugin) {
    TestCamera camera("cam-7");
    camera.connect();
    camera.connect();
    // The wrappers do not skip the plug-in when the flag already has the wanted value, so
    // connectCamera and disconnectCamera must cope with repeated calls.
    EXPECT_EQ(camera.calls(Op::Connect), 2);
    EXPECT_TRUE(camera.isConnected());
    camera.disconnect();
    camera.disconnect();
    EXPECT_EQ(camera.calls(Op::Disconnect), 2);
    EXPECT_FALSE(camera.isConnected());
}

// A plug-in operation that throws: the exception reaches the caller as it was thrown, the flag
// keeps its state, and the next call of the same wrapper does not block and succeeds.
struct FaultCase {
    // Becomes part of the test's name, so it must be unique in the suite and made of characters
    // GoogleTest accepts there.
    const char* label;
    Op op;
    // Must be true for AcquireImage, since a disconnected camera is refused before the plug-in
    // could throw.
    bool connectedBefore;
    void (*call)(Camera&);
};

class CameraPluginFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CameraPluginFault, PassesThroughAndReleasesTheMutex) {
    const FaultCase c = GetParam();
    TestCamera camera("cam-7");
    if (c.connectedBefore) {
        camera.connect();
    }
    // The setup may already have called the operation. For ConnectWhileConnected this is 1, the
    // failing call makes it 2 and the retry 3; for ConnectWhileDisconnected the counts are 0, 1
    // and 2.
    const int callsBefore = camera.calls(c.op);
    // Set only after the setup, or the connect() above would throw in the ConnectWhileConnected
    // case.
    camera.throwFrom(c.op);

    try {
        c.call(camera);
        ADD_FAILURE() << "the plug-in's exception did not reach the caller";
    } catch (const PluginFault& fault) {
        EXPECT_EQ(fault.op, c.op);
    }
    EXPECT_EQ(camera.calls(c.op), callsBefore + 1);
    // A failed disconnect leaves the camera connected, and a failed connect on a connected camera
    // does not clear the flag.
    EXPECT_EQ(camera.isConnected(), c.connectedBefore);

    // Without this the retry would throw again, and the helper would rethrow the fault here.
    camera.throwFrom(std::nullopt);
    expectReturnsWithoutBlocking([&] { c.call(camera); });
    EXPECT_EQ(camera.calls(c.op), callsBefore + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CameraPluginFault,
    ::testing::Values(
        FaultCase{"ConnectWhileDisconnected", Op::Connect, false, [](Camera& c) { c.connect(); }},
        FaultCase{"ConnectWhileConnected", Op::Connect, true, [](Camera& c) { c.connect(); }},
        FaultCase{"DisconnectWhileConnected", Op::Disconnect, true,
                  [](Camera& c) { c.disconnect(); }},
        FaultCase{"DisconnectWhileDisconnected", Op::Disconnect, false,
                  [](Camera& c) { c.disconnect(); }},
        FaultCase{"AcquireImage", Op::AcquireImage, true,
                  [](Camera& c) { (void)c.safeAcquireImage(); }},
        FaultCase{"GetConfig", Op::GetConfig, false, [](Camera& c) { (void)c.safeGetConfig(); }},
        FaultCase{"SetConfig", Op::SetConfig, false, [](Camera& c) { (void)c.safeSetConfig({}); }}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

TEST(Camera, RefusalReleasesTheMutex) {
    TestCamera camera("cam-7");
    EXPECT_THROW((void)camera.safeAcquireImage(), CameraException);
    expectReturnsWithoutBlocking([&] { camera.connect(); });
    EXPECT_TRUE(camera.isConnected());
}

void expectVersionParameter(const CameraParameter& parameter, const std::string& version) {
    // Holds the record to five entries, as many as the fields checked below, so an extra key fails
    // here.
    EXPECT_EQ(parameter.object()->values().size(), 5u);
    EXPECT_EQ(parameter.type(), "string");
    EXPECT_EQ(parameter.name(), "Version");
    EXPECT_EQ(parameter.value(), version);
    EXPECT_EQ(parameter.description(), "Camera plugin version");
    EXPECT_TRUE(parameter.readOnly());
}

// safeGetConfig returns the plug-in's list unchanged (the same records, in order) with the
// version parameter appended last; a plug-in parameter named "Version" is left alone.
struct ConfigCase {
    const char* label;
    std::vector<const char*> names;
    // With std::nullopt setVersion is not called at all; an empty string is a version that is set
    // and must be reported as empty.
    std::optional<std::string> version;
};

class CameraGetConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(CameraGetConfig, AppendsTheVersionParameter) {
    const ConfigCase& c = GetParam();
    TestCamera camera("cam-7");
    for (const char* name : c.names) {
        camera.config.push_back(CameraParameter::CreateParameter("int", name, "1", "", false));
    }
    if (c.version) {
        camera.setVersion(*c.version);
    }

    const std::vector<CameraParameter> result = camera.safeGetConfig();

    // Reading the configuration needs no connection and does not make one.
    EXPECT_FALSE(camera.isConnected());
    EXPECT_EQ(camera.calls(Op::GetConfig), 1);
    // Fatal, because the loop below indexes the result. ThreeParameters gives 3 + 1 = 4 entries;
    // PluginHasAVersionOfItsOwn gives 2, both named "Version".
    ASSERT_EQ(result.size(), c.names.size() + 1);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        EXPECT_EQ(result[i].object(), camera.config[i].object()) << "parameter " << i;
    }
    expectVersionParameter(result.back(), c.version.value_or("Not Defined"));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CameraGetConfig,
    ::testing::Values(ConfigCase{"Empty", {}, std::nullopt},
                      ConfigCase{"ThreeParameters", {"Gain", "Exposure", "Mode"}, std::nullopt},
                      ConfigCase{"VersionSet", {"Gain"}, std::string("2.4.1")},
                      ConfigCase{"EmptyVersion", {}, std::string()},
                      ConfigCase{"PluginHasAVersionOfItsOwn", {"Version"}, std::string("3")}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.label); });

TEST(Camera, EachGetConfigReportsTheCurrentVersion) {
    TestCamera camera("cam-7");
    const std::vector<CameraParameter> before = camera.safeGetConfig();
    camera.setVersion("1.0");
    const std::vector<CameraParameter> after = camera.safeGetConfig();
    expectVersionParameter(before.back(), "Not Defined");
    expectVersionParameter(after.back(), "1.0");
    // Each call makes a new version record, so a list fetched earlier keeps the value it was
    // given.
    EXPECT_NE(before.back().object(), after.back().object());
}

TEST(Camera, SetConfigPassesListAndResultThroughUnchanged) {
    TestCamera camera("cam-7");
    camera.config.push_back(CameraParameter::CreateParameter("int", "Gain", "1", "", false));
    camera.setConfigResult = {
        CameraParameterStatus("Gain", "2", CameraParameterStatus::Status::Ok),
        CameraParameterStatus("Version", "read-only", CameraParameterStatus::Status::Error)};
    // Holds two entries, "Gain" and the appended "Version", and both are sent back below.
    std::vector<CameraParameter> sent = camera.safeGetConfig();
    sent[0].setValue("2");

    const std::vector<CameraParameterStatus> result = camera.safeSetConfig(sent);

    EXPECT_FALSE(camera.isConnected());
    EXPECT_EQ(camera.calls(Op::SetConfig), 1);
    // The base does not strip its own "Version" entry before calling the plug-in, so setConfig
    // must expect a parameter it never listed.
    ASSERT_EQ(camera.received.size(), 2u);
    EXPECT_EQ(camera.received[0].object(), sent[0].object());
    EXPECT_EQ(camera.received[1].object(), sent[1].object());
    EXPECT_EQ(camera.received[1].name(), "Version");
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].object(), camera.setConfigResult[0].object());
    EXPECT_EQ(result[1].object(), camera.setConfigResult[1].object());
}

TEST(Camera, ImageSequenceCounterIsThePluginsOwn) {
    TestCamera camera("cam-7");
    // Returns the value after the increase, so the first number handed out is 1.
    EXPECT_EQ(camera.increaseImageSequenceCounter(), 1u);
    EXPECT_EQ(camera.imageSequenceCounter(), 1u);
    camera.connect();
    (void)camera.safeAcquireImage();
    (void)camera.safeGetConfig();
    EXPECT_EQ(camera.imageSequenceCounter(), 1u) << "the base never advances the counter";
    EXPECT_EQ(camera.increaseImageSequenceCounter(), 2u);
}

TEST(CameraException, CarriesItsMessage) {
    const std::string text = "refused: cam-7";
    EXPECT_STREQ(CameraException(text).what(), "refused: cam-7");
    EXPECT_STREQ(CameraException("refused").what(), "refused");
    try {
        throw CameraException(text);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "refused: cam-7");
        // The handler catches by reference, so the object keeps its CameraException type; caught
        // by value it would be sliced and the cast would give null.
        EXPECT_NE(dynamic_cast<const CameraException*>(&error), nullptr);
    }
}

} // namespace
