// PluginHandle and CameraSession with a real plug-in, the faulty test plug-in, in both placements
// (in this process and in its helper): the hints for an unknown plug-in name and camera id, a
// refused setting's hint, and a failing disconnect told once the session closes.

#include <Ostrel/Host/CameraSession.h>
#include <Ostrel/Host/PluginHandle.h>
#include <Ostrel/Host/PluginLoader.h>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace Host = Ostrel::Host;
namespace SDK = Ostrel::SDK;
using testing::HasSubstr;
using testing::Not;

/// The loader of the faulty plug-in's folder alone.
const Host::PluginLoader& faultyLoader() {
    static const Host::PluginLoader s_loader(
        {std::filesystem::path(OSTREL_TEST_FAULTY_FILE).parent_path().string()});
    return s_loader;
}

class PlacementTest : public testing::TestWithParam<bool> {
protected:
    Host::PluginOpenOptions options() const {
        Host::PluginOpenOptions options;
        options.isolated = GetParam();
        return options;
    }
    std::shared_ptr<Host::PluginHandle> faulty() const {
        return Host::PluginHandle::open("test-faulty", options(), faultyLoader());
    }
};

/// The message of the PluginError that \p call throws, or "" when it throws none.
template <typename Call> std::string refusalOf(const Call& call) {
    try {
        call();
    } catch (const Host::PluginError& error) {
        return error.what();
    }
    return {};
}

TEST_P(PlacementTest, HintsTheClosestPluginName) {
    EXPECT_THAT(
        refusalOf([&] { Host::PluginHandle::open("test-faulti", options(), faultyLoader()); }),
        HasSubstr(" (did you mean 'test-faulty'?)"));
    EXPECT_THAT(refusalOf([&] { Host::PluginHandle::open("zzzzzzzz", options(), faultyLoader()); }),
                Not(HasSubstr("did you mean")));
    const std::shared_ptr<Host::PluginHandle> plugin = faulty();
    EXPECT_EQ(plugin->path(), OSTREL_TEST_FAULTY_FILE);
    EXPECT_EQ(plugin->isolated(), GetParam());
}

TEST_P(PlacementTest, HintsTheClosestCameraId) {
    const std::shared_ptr<Host::PluginHandle> plugin = faulty();
    EXPECT_THAT(refusalOf([&] { plugin->createCamera("throw-conect"); }),
                HasSubstr(" (did you mean 'throw-connect'?)"));
    EXPECT_THAT(refusalOf([&] { plugin->createCamera("zzzzzzzzzzzz"); }),
                Not(HasSubstr("did you mean")));
    // The session creates its camera the same way.
    EXPECT_THAT(refusalOf([&] { Host::CameraSession session(plugin, "okk", {}); }),
                HasSubstr(" (did you mean 'ok'?)"));
}

TEST_P(PlacementTest, SessionNamesARefusedSettingWithItsHint) {
    SDK::CameraParameter setting;
    setting.setName("gian");
    setting.setValue("1");
    Host::CameraSession session(faulty(), "ok", {setting});
    ASSERT_EQ(session.settings().refusals.size(), 1u);
    const Host::SettingRefusal& refusal = session.settings().refusals.front();
    EXPECT_EQ(refusal.name, "gian");
    EXPECT_EQ(refusal.message, "unknown parameter");
    EXPECT_EQ(refusal.hint, " (did you mean 'gain'?)");
    EXPECT_EQ(session.acquire()->count(), 1) << "a refusal leaves the camera working";
}

TEST_P(PlacementTest, SessionTellsAFailingDisconnectAndReleasesThePlugin) {
    std::vector<std::string> told;
    Host::SessionOptions options;
    options.onDisconnectFailure = [&told](const std::string& message) { told.push_back(message); };
    std::weak_ptr<Host::PluginHandle> plugin;
    {
        std::shared_ptr<Host::PluginHandle> handle = faulty();
        plugin = handle;
        Host::CameraSession session(std::move(handle), "throw-disconnect", {}, options);
        EXPECT_EQ(session.plugin(), plugin.lock());
        session.close();
        EXPECT_EQ(session.plugin(), nullptr);
        EXPECT_TRUE(plugin.expired()) << "released at close, after the camera";
    }
    ASSERT_EQ(told.size(), 1u);
    // The reason alone: the host words the line around it.
    EXPECT_THAT(told[0], Not(HasSubstr("disconnecting failed")));
    EXPECT_THAT(told[0], HasSubstr("throw-disconnect: disconnectCamera failed (simulated)"));
}

INSTANTIATE_TEST_SUITE_P(Host, PlacementTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Isolated") : std::string("InProcess");
                         });

} // namespace
