#include <Ostrel/Common/Text.h>
#include <Ostrel/Host/FileKind.h>
#include <Ostrel/Host/PluginLoader.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <link.h>
#include <new>
#include <set>
#include <system_error>
#include <utility>

namespace Ostrel::Host {

namespace SDK = Ostrel::SDK;

namespace {

constexpr const char* s_pluginFilePrefix = "libostrel-";
constexpr const char* s_pluginFileSuffix = ".so";

/// The file libOstrel-SDK.so was loaded from, as the dynamic loader names it, or "" when it
/// cannot tell. Every host has the SDK library loaded; it is looked up by its soname among the
/// loaded objects (RTLD_NOLOAD: never loaded here), not by the address of one of its symbols,
/// which a non-PIE executable may have moved into itself.
std::string sdkLibraryFile() {
    void* handle = dlopen(OSTREL_HOST_SDK_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        dlerror();
        return "";
    }
    struct link_map* map = nullptr;
    std::string file;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        file = map->l_name;
    }
    dlclose(handle);
    return file;
}

/// The plug-in folder that belongs to the loaded SDK library, <its folder>/ostrel/plugins with
/// links resolved: the installed one of the prefix the library lies in (wherever that prefix
/// was installed or moved to), or the build's plug-in folder for a program that uses the build
/// tree's library. "" when the library's file is unknown or not an absolute path (a relative
/// one would depend on the current folder).
std::string sdkPluginFolder() {
    const std::filesystem::path library = sdkLibraryFile();
    if (!library.is_absolute()) {
        return "";
    }
    const std::filesystem::path folder = library.parent_path() / OSTREL_HOST_LIBRARY_TO_PLUGINS;
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(folder, error);
    return (error ? folder.lexically_normal() : real).string();
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

/// What a file is when it is not a regular file after following links ("a FIFO", "a folder",
/// ...), or "" when it is one or cannot be examined (dlopen then says why it cannot be opened).
std::string irregularFileKind(const std::string& path) {
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::status(path, error).type();
    return error ? std::string() : std::string(irregularKind(type));
}

bool isNameCharacter(char character) {
    return std::isalnum(static_cast<unsigned char>(character)) != 0 || character == '_';
}

/// \p name demangled, or \p name itself when it is no mangled C++ name.
std::string demangled(const std::string& name) {
    int status = -1;
    const std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

/// \p text with every mangled C++ name in it (a word that starts with "_Z") demangled, so that
/// the dynamic loader's "undefined symbol: _ZN..." reads as the declaration it means.
std::string withDemangledNames(const std::string& text) {
    std::string result;
    std::string::size_type position = 0;
    while (position < text.size()) {
        const std::string::size_type start = text.find("_Z", position);
        if (start == std::string::npos) {
            break;
        }
        std::string::size_type end = start;
        while (end < text.size() && isNameCharacter(text[end])) {
            ++end;
        }
        result.append(text, position, start - position);
        const bool wordStart = start == 0 || !isNameCharacter(text[start - 1]);
        const std::string word = text.substr(start, end - start);
        result += wordStart ? demangled(word) : word;
        position = end;
    }
    result.append(text, position, std::string::npos);
    return result;
}

/// Whether \p address, found by dlsym, is code. The symbol that covers it must be a function or
/// an indirect function; calling an exported data object would jump into data. An address that
/// no exported symbol covers (the implementation an indirect function picked) is code.
bool isCode(void* address) {
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        return true;
    }
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    // ELF32_ST_TYPE and ELF64_ST_TYPE are the same: the low four bits.
    const unsigned type = ELF64_ST_TYPE(symbol->st_info);
    return type == STT_FUNC || type == STT_GNU_IFUNC;
}

/// The message a plug-in wrote into an error buffer (always terminated by the host's own zero).
std::string bufferText(const std::array<char, 1024>& buffer) {
    std::array<char, 1024> copy = buffer;
    copy.back() = '\0';
    std::string text(copy.data());
    return text.empty() ? std::string("no reason given") : text;
}

} // namespace

// --- LibraryHandle -------------------------------------------------------------------------------

LibraryHandle::LibraryHandle(const std::string& path) : m_path(path) {
    // dlopen would wait forever for a writer on a FIFO and read a device; only files are opened.
    if (const std::string kind = irregularFileKind(path); !kind.empty()) {
        throw PluginError("cannot load plug-in '" + path + "': it is " + kind +
                          ", not a regular file");
    }
    // dlopen searches the system folders for a bare file name; a plug-in path always names a file.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    m_handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* error = dlerror();
        std::string reason = error != nullptr ? error : "unknown dynamic loader error";
        // The dynamic loader puts the file name in front of its reason; ours already says it.
        if (startsWith(reason, openPath + ": ")) {
            reason.erase(0, openPath.size() + 2);
        }
        throw PluginError("cannot load plug-in '" + path + "': " + withDemangledNames(reason));
    }
}

LibraryHandle::~LibraryHandle() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
    }
}

LibraryHandle::LibraryHandle(LibraryHandle&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path)) {}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
    if (this != &other) {
        if (m_handle != nullptr) {
            dlclose(m_handle);
        }
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
    }
    return *this;
}

void* LibraryHandle::symbol(const char* name) const noexcept {
    if (m_handle == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(m_handle, name);
}

// --- Plugin --------------------------------------------------------------------------------------

namespace {

/// The entry function of the plug-in at \p path.
OstrelSdkPluginEntry entryFunction(const LibraryHandle& library, const std::string& path) {
    void* entrySymbol = library.symbol(OSTREL_SDK_PLUGIN_ENTRY_NAME);
    if (entrySymbol == nullptr) {
        throw PluginError("'" + path + "' is not an Ostrel plug-in: it has no entry function " +
                          OSTREL_SDK_PLUGIN_ENTRY_NAME);
    }
    if (!isCode(entrySymbol)) {
        throw PluginError("'" + path + "' is not an Ostrel plug-in: its symbol " +
                          OSTREL_SDK_PLUGIN_ENTRY_NAME + " is not a function");
    }
    return reinterpret_cast<OstrelSdkPluginEntry>(entrySymbol);
}

/// What the entry function returns; an exception from it (a hand-written entry function need not
/// be noexcept) becomes a PluginError naming the file.
const SDK::PluginDescriptor* callEntry(OstrelSdkPluginEntry entry, const std::string& path) {
    const SDK::PluginDescriptor* descriptor = nullptr;
    try {
        descriptor = entry();
    } catch (const std::exception& error) {
        throw PluginError("plug-in '" + path + "': its entry function " +
                          OSTREL_SDK_PLUGIN_ENTRY_NAME + " threw: " + error.what());
    } catch (...) {
        throw PluginError("plug-in '" + path + "': its entry function " +
                          OSTREL_SDK_PLUGIN_ENTRY_NAME +
                          " threw an exception not derived from std::exception");
    }
    if (descriptor == nullptr) {
        throw PluginError("plug-in '" + path + "' returned no descriptor (its entry function " +
                          OSTREL_SDK_PLUGIN_ENTRY_NAME + " failed)");
    }
    return descriptor;
}

/// The members of \p descriptor this host knows, copied: those beyond the plug-in's
/// descriptorSize (a plug-in built before they existed) are null. Refuses another ABI version, a
/// descriptor smaller than the first version 1 descriptor, and an empty required member.
SDK::PluginDescriptor knownDescriptor(const SDK::PluginDescriptor& descriptor,
                                      const std::string& path) {
    // Every descriptor starts with these two members, so they are read before the size is known.
    if (descriptor.abiVersion != OSTREL_SDK_PLUGIN_ABI_VERSION) {
        throw PluginError("plug-in '" + path + "' was built for plug-in ABI version " +
                          Text::decimal(descriptor.abiVersion) +
                          ", but this host supports version " +
                          Text::decimal(OSTREL_SDK_PLUGIN_ABI_VERSION));
    }
    const std::uint32_t size = descriptor.descriptorSize;
    if (size < SDK::pluginDescriptorMinimumSize) {
        throw PluginError("plug-in '" + path + "' has a descriptor of " + Text::decimal(size) +
                          " bytes, fewer than the " +
                          Text::decimal(SDK::pluginDescriptorMinimumSize) +
                          " bytes every version 1 descriptor has");
    }
    SDK::PluginDescriptor known{};
    std::memcpy(&known, &descriptor, std::min<std::size_t>(size, sizeof known));

    const std::pair<const char*, bool> required[] = {
        {"name", known.name == nullptr || known.name[0] == '\0'},
        {"version", known.version == nullptr},
        {"logger", known.logger == nullptr},
        {"listCameras", known.listCameras == nullptr},
        {"createCamera", known.createCamera == nullptr},
        {"destroyCamera", known.destroyCamera == nullptr}};
    std::vector<std::string> missing;
    for (const auto& [member, empty] : required) {
        if (empty) {
            missing.emplace_back(member);
        }
    }
    if (!missing.empty()) {
        throw PluginError("plug-in '" + path + "' has an incomplete descriptor (empty: " +
                          Text::joined(missing, ", ") + ")");
    }
    return known;
}

} // namespace

std::shared_ptr<Plugin> Plugin::open(const std::string& path) {
    auto library = std::make_shared<LibraryHandle>(path);
    const SDK::PluginDescriptor descriptor =
        knownDescriptor(*callEntry(entryFunction(*library, path), path), path);
    return std::shared_ptr<Plugin>(new Plugin(std::move(library), descriptor));
}

Plugin::Plugin(std::shared_ptr<LibraryHandle> library, const SDK::PluginDescriptor& descriptor)
    : m_library(std::move(library)), m_descriptor(descriptor), m_name(descriptor.name),
      m_version(descriptor.version) {}

std::vector<std::string> Plugin::cameraIds() const {
    struct Collector {
        std::vector<std::string> ids;
        bool failed = false;
    } collector;
    const SDK::PluginCameraIdSink sink = [](void* context, const char* id) noexcept {
        auto* target = static_cast<Collector*>(context);
        try {
            target->ids.emplace_back(id != nullptr ? id : "");
        } catch (...) {
            target->failed = true;
        }
    };
    std::array<char, 1024> error{};
    if (m_descriptor.listCameras(sink, &collector, error.data(), error.size()) !=
        OSTREL_SDK_PLUGIN_OK) {
        throw PluginError("plug-in '" + m_name +
                          "' could not list its cameras: " + bufferText(error));
    }
    if (collector.failed) {
        throw std::bad_alloc();
    }
    return std::move(collector.ids);
}

std::shared_ptr<SDK::Camera> Plugin::createCamera(const std::string& id) {
    const std::vector<std::string> ids = cameraIds();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        throw PluginError("plug-in '" + m_name + "' has no camera '" + id + "' (its cameras: " +
                          (ids.empty() ? std::string("none") : Text::joined(ids, ", ")) + ")");
    }

    SDK::Camera* camera = nullptr;
    std::array<char, 1024> error{};
    if (m_descriptor.createCamera(id.c_str(), &camera, error.data(), error.size()) !=
        OSTREL_SDK_PLUGIN_OK) {
        throw PluginError("plug-in '" + m_name + "' could not create camera '" + id +
                          "': " + bufferText(error));
    }
    if (camera == nullptr) {
        throw PluginError("plug-in '" + m_name + "' reported success but made no camera '" + id +
                          "'");
    }

    // The deleter runs the plug-in's own destroy function and holds the plug-in, so the library
    // that holds the camera's code stays loaded until the camera is gone. Should the owner itself
    // fail to allocate, shared_ptr runs the deleter on the camera before passing the error on.
    auto destroy = m_descriptor.destroyCamera;
    std::shared_ptr<const Plugin> self = shared_from_this();
    return std::shared_ptr<SDK::Camera>(
        camera,
        [destroy, self = std::move(self)](SDK::Camera* doomed) noexcept { destroy(doomed); });
}

namespace detail {
/// The loaded libOstrel-SDK.so, for the isolated plug-ins' helper program found beside it.
std::string sdkLibraryFile() {
    return Host::sdkLibraryFile();
}
} // namespace detail

// --- PluginLoader --------------------------------------------------------------------------------

PluginLoader::PluginLoader() : m_searchPath(defaultSearchPath()) {}

PluginLoader::PluginLoader(std::vector<std::string> searchPath)
    : m_searchPath(std::move(searchPath)) {}

std::vector<std::string> PluginLoader::defaultSearchPath() {
    std::vector<std::string> folders;
    auto add = [&folders](const std::string& folder) {
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    };
    if (const char* variable = std::getenv("OSTREL_PLUGIN_PATH"); variable != nullptr) {
        const std::string text(variable);
        std::string::size_type start = 0;
        while (start <= text.size()) {
            const std::string::size_type colon = text.find(':', start);
            const std::string::size_type end = colon == std::string::npos ? text.size() : colon;
            add(text.substr(start, end - start));
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    }
    // The plug-ins that belong to the SDK library in use, found from where it was loaded, so
    // that no build-tree path is compiled in; the configured prefix last, for a library copied
    // away from its plug-ins.
    add(sdkPluginFolder());
    add(OSTREL_HOST_CONFIGURED_PLUGIN_DIR);
    return folders;
}

std::string PluginLoader::fileName(const std::string& name) {
    return s_pluginFilePrefix + name + s_pluginFileSuffix;
}

std::string PluginLoader::resolve(const std::string& nameOrPath) const {
    if (nameOrPath.empty()) {
        throw PluginError("empty plug-in name");
    }
    if (nameOrPath.find('/') != std::string::npos || endsWith(nameOrPath, s_pluginFileSuffix)) {
        return nameOrPath;
    }
    const std::string file = fileName(nameOrPath);
    for (const std::string& folder : m_searchPath) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / file;
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            return candidate.string();
        }
    }
    throw PluginError(
        "no plug-in named '" + nameOrPath + "' (looked for " + file + " in: " +
        (m_searchPath.empty() ? std::string("no folders") : Text::joined(m_searchPath, ":")) +
        "; set OSTREL_PLUGIN_PATH to add folders)");
}

std::shared_ptr<Plugin> PluginLoader::load(const std::string& nameOrPath) const {
    return Plugin::open(resolve(nameOrPath));
}

std::vector<std::string> PluginLoader::discover() const {
    std::vector<std::string> found;
    std::set<std::string> seen;
    for (const std::string& folder : m_searchPath) {
        std::error_code error;
        std::filesystem::directory_iterator entries(folder, error);
        if (error) {
            continue;
        }
        std::vector<std::pair<std::string, std::string>> here; // file name, full path
        const std::size_t affixes =
            std::string(s_pluginFilePrefix).size() + std::string(s_pluginFileSuffix).size();
        for (; !error && entries != std::filesystem::directory_iterator();
             entries.increment(error)) {
            const std::string file = entries->path().filename().string();
            std::error_code typeError;
            if (file.size() > affixes && startsWith(file, s_pluginFilePrefix) &&
                endsWith(file, s_pluginFileSuffix) && !entries->is_directory(typeError)) {
                here.emplace_back(file, entries->path().string());
            }
        }
        std::sort(here.begin(), here.end());
        for (auto& [file, path] : here) {
            if (seen.insert(file).second) {
                found.push_back(std::move(path));
            }
        }
    }
    return found;
}

} // namespace Ostrel::Host
