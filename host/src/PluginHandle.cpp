/*
 * Gives callers one handle for a plug-in, whether it is loaded into this process or run isolated.
 * Opening by name or path first resolves it to a file; the options then decide which kind of
 * plug-in is made, and the handle keeps a shared pointer to it. Later calls go to the isolated
 * plug-in when that pointer is set, otherwise to the in-process one. Failures to open a plug-in or
 * create a camera pass through a wrapper that may add a spelling suggestion, drawn from the
 * plug-in files found or the camera ids listed.
 */
#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/PluginHandle.h>
#include <algorithm>
#include <filesystem>

namespace Ostrel::Host {

namespace {

/// Runs \p open; a PluginError gets \p hint() appended when that is not empty. The hint is only
/// worked out on failure (it may list plug-ins or cameras).
template <typename Open, typename Hint> auto withHint(const Open& open, const Hint& hint) {
    try {
        return open();
    } catch (const PluginError& error) {
        std::string text;
        try {
            text = hint();
        } catch (const std::exception&) {
            // Without a hint the error is given as it is.
        }
        if (text.empty()) {
            // The inner handler has ended here, so this rethrows the PluginError itself, not what
            // the hint threw.
            throw;
        }
        throw PluginError(error.what() + text);
    }
}

/// The hint for \p word among \p known, when \p word is none of them.
std::string hintUnlessKnown(const std::string& word, const std::vector<std::string>& known) {
    // A known word failed for some other reason, and the closest match would only be the word
    // itself.
    const bool unknown = std::find(known.begin(), known.end(), word) == known.end();
    return unknown ? didYouMean(word, known) : std::string();
}

} // namespace

std::shared_ptr<PluginHandle> PluginHandle::open(const std::string& nameOrPath,
                                                 const PluginOpenOptions& options,
                                                 const PluginLoader& loader) {
    // Resolving happens inside the wrapped call, so that an unknown name gets the hint too.
    return withHint([&] { return openFile(loader.resolve(nameOrPath), options); },
                    [&] {
                        // Text with a slash is a path, so the folders are not searched for similar
                        // names.
                        return nameOrPath.find('/') == std::string::npos
                                   ? hintUnlessKnown(nameOrPath, discoveredNames(loader))
                                   : std::string();
                    });
}

std::shared_ptr<PluginHandle> PluginHandle::open(const std::string& nameOrPath,
                                                 const PluginOpenOptions& options) {
    return open(nameOrPath, options, defaultLoader());
}

std::shared_ptr<PluginHandle> PluginHandle::openFile(const std::string& path,
                                                     const PluginOpenOptions& options) {
    if (options.isolated) {
        IsolationLogCallback log;
        if (options.log != nullptr) {
            log = options.log;
        }
        return std::make_shared<PluginHandle>(IsolatedPlugin::open(path, options.limits, log));
    }
    std::shared_ptr<Plugin> plugin = Plugin::open(path);
    if (options.log != nullptr) {
        // False when the name is taken already (the plug-in loaded twice): the first one stays.
        plugin->logger().registerCallback(options.logName, options.log);
    }
    return std::make_shared<PluginHandle>(std::move(plugin));
}

// The pointer must not be null: with m_isolated empty, the forwarding methods dereference this one
// unchecked.
PluginHandle::PluginHandle(std::shared_ptr<Plugin> inProcess) : m_inProcess(std::move(inProcess)) {}

PluginHandle::PluginHandle(std::shared_ptr<IsolatedPlugin> isolated)
    : m_isolated(std::move(isolated)) {}

PluginHandle::~PluginHandle() = default;

const std::string& PluginHandle::name() const noexcept {
    return m_isolated ? m_isolated->name() : m_inProcess->name();
}

const std::string& PluginHandle::version() const noexcept {
    return m_isolated ? m_isolated->version() : m_inProcess->version();
}

const std::string& PluginHandle::path() const noexcept {
    return m_isolated ? m_isolated->path() : m_inProcess->path();
}

std::vector<std::string> PluginHandle::cameraIds() const {
    return m_isolated ? m_isolated->cameraIds() : m_inProcess->cameraIds();
}

std::shared_ptr<SDK::Camera> PluginHandle::createCamera(const std::string& id) {
    // The hint lists the cameras again after the failure; if that throws a std::exception, the
    // first error stands alone.
    return withHint(
        [&] { return m_isolated ? m_isolated->createCamera(id) : m_inProcess->createCamera(id); },
        [&] { return hintUnlessKnown(id, cameraIds()); });
}

// Shares ownership without telling the kind. For an in-process plug-in this also keeps its library
// loaded, since Plugin holds the library handle.
std::shared_ptr<const void> PluginHandle::keeper() const noexcept {
    return m_isolated ? std::shared_ptr<const void>(m_isolated)
                      : std::shared_ptr<const void>(m_inProcess);
}

std::vector<std::string> PluginHandle::lastLogLines() const {
    return m_isolated ? m_isolated->lastLogLines() : std::vector<std::string>();
}

std::string pluginNameOfFile(const std::string& file) {
    // The pattern comes from the loader, so that it is written down in one place.
    const std::string pattern = PluginLoader::fileName("*");
    const std::string prefix = pattern.substr(0, pattern.find('*'));
    const std::string suffix = pattern.substr(pattern.find('*') + 1);
    const std::string name = std::filesystem::path(file).filename().string();
    // The strict size test comes first, so the subtractions cannot wrap and the name is not empty.
    // "libostrel-webcam.so" has 19 characters, above 10 + 3, and yields the 6 from position 10,
    // "webcam"; "libostrel-.so" has just 13 and yields "".
    const bool matches = name.size() > prefix.size() + suffix.size() &&
                         name.compare(0, prefix.size(), prefix) == 0 &&
                         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return matches ? name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())
                   : std::string();
}

std::vector<std::string> discoveredNames(const PluginLoader& loader) {
    std::vector<std::string> names;
    for (const std::string& file : loader.discover()) {
        std::string name = pluginNameOfFile(file);
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

const PluginLoader& defaultLoader() {
    // Built on the first call, so later changes to OSTREL_PLUGIN_PATH have no effect on it.
    static const PluginLoader s_loader;
    return s_loader;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string closest = Text::closestMatch(word, candidates);
    // Starts with a space because callers append it directly to an error message.
    return closest.empty() ? std::string() : " (did you mean '" + closest + "'?)";
}

} // namespace Ostrel::Host
