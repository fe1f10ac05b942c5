// The checks of the plug-in itself: it loads, its descriptor's name and version, its list of
// cameras, and a factory that refuses ids it does not list.

#include "../Checks.h"
#include "../PluginLog.h"
#include "../Support.h"

#include <Ostrel/Common/Text.h>
#include <Ostrel/SDK/Plugin.h>
#include <algorithm>
#include <filesystem>

namespace Ostrel::Conformance {

namespace {

// Loads the plug-in into the context and then questions it: its name against its file, its
// version, its camera list and its factory. The other checks all reach the plug-in through
// `context.plugin`, so loading must come first. The listing check also leaves its ids in
// `context.listedIds`, from which the factory check picks an id that is not in use. That last
// check goes round the loader and calls the descriptor's functions directly.
Outcome pluginLoad(Context& context) {
    context.plugin = loadPlugin(context.options);
    return pass(Text::quoted(context.plugin->name()) + " " + context.plugin->version() + " from " +
                context.plugin->path());
}

Outcome pluginName(Context& context) {
    const std::string& name = context.plugin->name();
    // Only the last component of the path is compared, so the directory the plug-in lies in does
    // not matter.
    const std::string file = std::filesystem::path(context.plugin->path()).filename().string();
    // The loader's own naming rule builds the expected name, so this check and the hosts' search
    // cannot drift apart. A plug-in named "demo" must lie in `libostrel-demo.so`.
    const std::string expected = Host::PluginLoader::fileName(name);
    if (file != expected) {
        return fail("the plug-in calls itself " + Text::quoted(name) +
                    ", so its file must be named " + expected + ", not " + file +
                    " (hosts find plug-ins by that name)");
    }
    return pass(Text::quoted(name) + " matches " + file);
}

Outcome pluginVersion(Context& context) {
    if (context.plugin->version().empty()) {
        return fail("the descriptor's version is empty");
    }
    return pass("version " + context.plugin->version());
}

Outcome pluginCameraIds(Context& context) {
    const auto list = [&] {
        return call(context, "listing the cameras", [&] { return context.plugin->cameraIds(); });
    };
    // The first listing is stored before it is judged, so the ids remain in the context even when
    // a test below fails.
    context.listedIds = list();
    const std::vector<std::string>& ids = context.listedIds;
    if (ids.empty()) {
        return skip("the plug-in lists no camera, so no camera can be checked");
    }
    for (auto id = ids.begin(); id != ids.end(); ++id) {
        if (id->empty()) {
            // The position is counted from 1: an empty second id is reported as camera 2.
            return fail("camera " + Text::decimal(id - ids.begin() + 1) +
                        " of the list has an empty id");
        }
        // The search covers only the entries before this one and returns `id` itself when none is
        // equal. In the list a, b, a the third entry finds the first, and the reason then counts 2
        // over the whole list.
        if (std::find(ids.begin(), id, *id) != id) {
            return fail("the camera id " + Text::quoted(*id) + " is listed " +
                        Text::decimal(std::count(ids.begin(), ids.end(), *id)) +
                        " times (ids must be unique)");
        }
    }
    // The lists are compared element by element, so the order counts too: a, b followed by b, a
    // fails.
    if (list() != ids) {
        return fail("a second listing gave other ids than the first");
    }
    return pass(counted(ids.size(), "unique id") + ": " + Text::joined(ids, ", "));
}

/// The factory itself must refuse an id it does not list (the loader refuses those before
/// calling it, so the factory is called here through the plug-in's own entry function).
Outcome pluginUnknownId(Context& context) {
    const Host::LibraryHandle library(context.plugin->path()); // the loaded library, once more
    const auto entry =
        reinterpret_cast<OstrelSdkPluginEntry>(library.symbol(OSTREL_SDK_PLUGIN_ENTRY_NAME));
    // A missing entry function and an entry function that returns null both end up as a null
    // descriptor and share the failure below.
    const SDK::PluginDescriptor* descriptor = entry != nullptr ? entry() : nullptr;
    if (descriptor == nullptr) {
        return fail("the entry function gave no descriptor when called again");
    }
    const std::string id = unusedName("ostrel-check-no-such-camera", context.listedIds);
    SDK::Camera* camera = nullptr;
    // Zeroed so that the reason below still appends a valid, empty text if the factory refuses
    // without writing a message.
    char error[512] = {};
    // The factory is called directly here, without the `call` helper, so its start and return are
    // noted by hand around it.
    context.calls.starting("the factory");
    const int code = descriptor->createCamera(id.c_str(), &camera, error, sizeof error);
    context.calls.returned();
    // Either sign counts as acceptance: a success code, or a camera handed out despite an error
    // code. The camera goes back through the descriptor's own `destroyCamera`, not a `delete`
    // here.
    if (code == OSTREL_SDK_PLUGIN_OK || camera != nullptr) {
        descriptor->destroyCamera(camera);
        return fail("the factory made a camera for the id " + Text::quoted(id) +
                    ", which it does not list");
    }
    return pass("refused " + Text::quoted(id) + ": " + error);
}

} // namespace

Area pluginChecks() {
    constexpr Scope P = Scope::Plugin;
    return {"plugin",
            {
                {"plugin.load",
                 P,
                 {},
                 pluginLoad,
                 "the loader accepts the file: entry function, ABI version, a complete descriptor",
                 "a file hosts cannot load: no entry function, another ABI version, or a "
                 "descriptor with a required member missing"},
                {"plugin.name",
                 P,
                 {"plugin.load"},
                 pluginName,
                 "the descriptor's name is the `<name>` of the file `libostrel-<name>.so`",
                 "a plug-in that hosts cannot find by its name, since they look for the file "
                 "that name gives"},
                {"plugin.version",
                 P,
                 {"plugin.load"},
                 pluginVersion,
                 "the descriptor's version is not empty",
                 "a plug-in that cannot tell which build of it a host loaded"},
                {"plugin.camera-ids",
                 P,
                 {"plugin.load"},
                 pluginCameraIds,
                 "listing works, every id is non-empty and unique, and a second listing gives the "
                 "same ids (a plug-in that lists no camera is skipped)",
                 "a list of cameras hosts cannot rely on: a listing that throws, empty or "
                 "repeated ids, ids that change from one listing to the next"},
                {"plugin.unknown-id",
                 P,
                 {"plugin.load"},
                 pluginUnknownId,
                 "the factory itself refuses an id the plug-in does not list (called through the "
                 "entry function, since the loader refuses such ids before the factory sees "
                 "them)",
                 "a factory that makes a camera of any id it is given, which a host calling the "
                 "entry function without the loader gets"},
            }};
}

} // namespace Ostrel::Conformance
