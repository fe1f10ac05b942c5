// The host-side loader against real plug-in files: one good plug-in and one for each way a
// plug-in can be wrong (built next to this test, see CMakeLists.txt).

#include "../support/TestFolder.h"

#include <Ostrel/Host/PluginLoader.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Ostrel::Host::Plugin;
using Ostrel::Host::PluginError;
using Ostrel::Host::PluginLoader;
using testing::HasSubstr;

// The same text serves as a search folder and as the prefix in pluginFile(), so paths the loader
// builds from it can be compared as plain strings.
const std::string s_pluginDir = OSTREL_TEST_PLUGIN_DIR;

std::string pluginFile(const std::string& kind) {
    return s_pluginDir + "/" + PluginLoader::fileName("test-" + kind);
}

/// What the loader says when it refuses \p call ("" when it does not refuse).
template <typename Call> std::string refusal(const Call& call) {
    // Only PluginError counts as a refusal. Any other exception leaves this function and fails the
    // test, and a call that succeeds yields "", which no non-empty expected text can match.
    try {
        call();
    } catch (const PluginError& error) {
        return error.what();
    }
    return "";
}

// Log lines of the test plug-ins, collected by a plain-function callback.
std::vector<std::string>& logLines() {
    // One list for the whole process, so lines from an earlier test stay in it until a test clears
    // it.
    static std::vector<std::string> s_lines;
    return s_lines;
}

void collectLog(Ostrel::SDK::PluginLogLevel, const std::string& message, const std::string&,
                std::int32_t) {
    // Only the text is kept. The list has no lock, so the messages must arrive on the test's own
    // thread.
    logLines().push_back(message);
}

// --- Files that are refused when loaded --------------------------------------------------------

struct BadFileCase {
    // Becomes the last part of the test's name, so it must be unique in its suite and hold only
    // letters, digits and underscores.
    const char* label;
    std::string file;
    // A part of the message, not all of it; it is matched with HasSubstr.
    std::string expected;
};

/// "<n> bytes": how the loader's messages give a descriptor size.
std::string bytes(std::uint32_t size) {
    return std::to_string(size) + " bytes";
}

/// A text file named like a plug-in, made for this process only.
std::string textFileNamedSo() {
    // The process id keeps test processes running at the same time apart, while every call within
    // one process gives the same path. Set-up, the test case and tear-down rely on that.
    return (std::filesystem::temp_directory_path() /
            ("ostrel-loader-test-text-" + std::to_string(::getpid()) + ".so"))
        .string();
}

class BadPluginFileTest : public testing::TestWithParam<BadFileCase> {
protected:
    static void SetUpTestSuite() {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a test tries to load it.
        std::ofstream(textFileNamedSo()) << "this is a text file, not a shared object\n";
    }
    static void TearDownTestSuite() { std::filesystem::remove(textFileNamedSo()); }
};

TEST_P(BadPluginFileTest, IsRefusedWithAClearMessage) {
    const BadFileCase& c = GetParam();
    // Were the file accepted, the message would be "" and both expectations below would fail.
    const std::string message = refusal([&] { Plugin::open(c.file); });
    EXPECT_THAT(message, HasSubstr(c.expected));
    EXPECT_THAT(message, HasSubstr(c.file)) << "the message names the file";
}

// The descriptor sizes are computed from pluginDescriptorMinimumSize, so the expected text follows
// that constant. If it were 64, the message would have to read "has a descriptor of 56 bytes,
// fewer than the 64 bytes".
INSTANTIATE_TEST_SUITE_P(
    Loader, BadPluginFileTest,
    testing::Values(
        BadFileCase{"TextFile", textFileNamedSo(), "cannot load plug-in"},
        BadFileCase{"MissingFile", s_pluginDir + "/libostrel-test-absent.so",
                    "cannot load plug-in"},
        BadFileCase{"NoEntrySymbol", pluginFile("noentry"),
                    "has no entry function ostrel_sdk_plugin_v1"},
        BadFileCase{"UndefinedSymbolIsDemangled", pluginFile("undefined"),
                    "undefined symbol: ostrel_test::missingCalibration(int)"},
        BadFileCase{"EntrySymbolIsData", pluginFile("dataentry"),
                    "its symbol ostrel_sdk_plugin_v1 is not a function"},
        BadFileCase{"EntryFunctionThrows", pluginFile("throwingentry"),
                    "its entry function ostrel_sdk_plugin_v1 threw: licence check failed"},
        BadFileCase{"WrongAbiVersion", pluginFile("wrongabi"),
                    "built for plug-in ABI version 2, but this host supports version 1"},
        BadFileCase{"DescriptorSmallerThanFirstVersion1", pluginFile("smalldescriptor"),
                    "has a descriptor of " + bytes(Ostrel::SDK::pluginDescriptorMinimumSize - 8) +
                        ", fewer than the " + bytes(Ostrel::SDK::pluginDescriptorMinimumSize)},
        BadFileCase{"NullDescriptor", pluginFile("nulldescriptor"), "returned no descriptor"},
        BadFileCase{"IncompleteDescriptor", pluginFile("incomplete"),
                    "incomplete descriptor (empty: createCamera)"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.label; });

// --- Descriptors of other sizes that are accepted ----------------------------------------------

struct DescriptorSizeCase {
    const char* label;
    // Passed to pluginFile(), so "v1descriptor" opens libostrel-test-v1descriptor.so.
    const char* kind;
};

class AcceptedDescriptorTest : public testing::TestWithParam<DescriptorSizeCase> {};

// A plug-in built before the reserved slots existed, and one of a later minor version (a reserved
// slot in use, members appended), both work as this version's plug-ins do.
TEST_P(AcceptedDescriptorTest, LoadsAndMakesWorkingCameras) {
    const auto plugin = Plugin::open(pluginFile(GetParam().kind));
    EXPECT_EQ(plugin->name(), "test");
    EXPECT_EQ(plugin->version(), "0.1");
    EXPECT_THAT(plugin->cameraIds(), testing::ElementsAre("cam-a", "cam-b"));
    // Reading the name and ids is not enough: making a camera and taking an image also exercises
    // the factory that the descriptor supplies.
    const auto camera = plugin->createCamera("cam-a");
    camera->connect();
    EXPECT_EQ(camera->safeAcquireImage()->bufferSize(0), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, AcceptedDescriptorTest,
    testing::Values(DescriptorSizeCase{"FirstVersion1WithoutReservedSlots", "v1descriptor"},
                    DescriptorSizeCase{"LaterMinorVersionLarger", "largedescriptor"}),
    [](const testing::TestParamInfo<DescriptorSizeCase>& info) { return info.param.label; });

// --- Files named like plug-ins that are no regular files ----------------------------------------

/// While it lives, gives every reader that waits on one of \p fifos a writer (which closes at
/// once, so the reader sees an end of file), and records whether it had to: a loader that opened
/// such a FIFO would otherwise wait forever.
class FifoReleaser {
public:
    // The thread owns its copy of the paths, so the caller's vector may go away. It starts here
    // and runs until the destructor stops it.
    explicit FifoReleaser(std::vector<std::string> fifos)
        : m_thread([this, fifos = std::move(fifos)] { releaseUntilStopped(fifos); }) {}
    ~FifoReleaser() {
        // The flag must be set before the join, since the loop ends only when it sees it; the join
        // then waits for the current round and its 10 ms pause at most.
        m_stop = true;
        m_thread.join();
    }
    // The thread holds this object's address, so a copy or an assignment could not take it over.
    FifoReleaser(const FifoReleaser&) = delete;
    FifoReleaser& operator=(const FifoReleaser&) = delete;

    bool released() const { return m_released; }

private:
    void releaseUntilStopped(const std::vector<std::string>& fifos) {
        while (!m_stop) {
            for (const std::string& fifo : fifos) {
                // Succeeds only while a reader has the FIFO open.
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                // With O_NONBLOCK, opening a FIFO for writing fails at once (ENXIO) when nobody
                // reads it, so this thread never blocks on the open.
                if (writer >= 0) {
                    ::close(writer);
                    // Stays set once a reader was found, so the test can ask after the loader has
                    // returned.
                    m_released = true;
                }
            }
            // Keeps the loop from taking a whole processor, and still frees a waiting reader after
            // about 10 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_released{false};
    // Declared last because members are initialised in this order: the thread reads both flags as
    // soon as it starts, so they must exist by then.
    std::thread m_thread;
};

struct IrregularCase {
    const char* label;
    const char* name; // the plug-in name: the file is libostrel-<name>.so
    const char* kind; // what the loader says the file is
};

/// A folder with a FIFO, a link to it and a folder, each named like a plug-in.
class IrregularFileTest : public testing::TestWithParam<IrregularCase> {
protected:
    static std::filesystem::path folder() {
        return std::filesystem::temp_directory_path() /
               ("ostrel-loader-test-irregular-" + std::to_string(::getpid()));
    }
    static std::string file(const std::string& name) {
        return (folder() / PluginLoader::fileName(name)).string();
    }
    static void SetUpTestSuite() {
        // Also creates the enclosing folder, which the FIFO and the link below need, so this step
        // comes first.
        std::filesystem::create_directories(folder() / PluginLoader::fileName("folder"));
        ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
        // The link has a plug-in's name but leads to the FIFO, which is why its case expects "a
        // FIFO" and not a word about links.
        std::filesystem::create_symlink(file("fifo"), file("linked"));
    }
    // Removes the link itself and does not follow it; the FIFO goes as an entry of its own.
    static void TearDownTestSuite() { std::filesystem::remove_all(folder()); }
};

TEST_P(IrregularFileTest, LoadingByNameIsRefusedWithoutOpeningTheFile) {
    const IrregularCase& c = GetParam();
    // Must be running before the load, or a loader that opened the FIFO would hang the test
    // instead of failing it. Watching the one FIFO also covers the link, which leads to it.
    const FifoReleaser releaser({file("fifo")});
    const std::string message = refusal([&] { PluginLoader({folder().string()}).load(c.name); });
    EXPECT_FALSE(releaser.released()) << "the loader opened the FIFO and waited on it";
    // For the link, this is the path of the link and not that of the FIFO behind it.
    EXPECT_THAT(message, HasSubstr(file(c.name))) << "the message names the file";
    EXPECT_THAT(message, HasSubstr(std::string("it is ") + c.kind + ", not a regular file"));
}

INSTANTIATE_TEST_SUITE_P(Loader, IrregularFileTest,
                         testing::Values(IrregularCase{"Fifo", "fifo", "a FIFO"},
                                         IrregularCase{"LinkToFifo", "linked", "a FIFO"},
                                         IrregularCase{"Folder", "folder", "a folder"}),
                         [](const testing::TestParamInfo<IrregularCase>& info) {
                             return info.param.label;
                         });

// Listing the plug-ins (what `ostrel plugins` does: open every file found, report those that are
// refused, go on) ends, and says what each FIFO is.
TEST_F(IrregularFileTest, ListingReportsFifosInsteadOfWaitingOnThem) {
    const FifoReleaser releaser({file("fifo")});
    std::vector<std::string> messages;
    for (const std::string& found : PluginLoader({folder().string()}).discover()) {
        // A file that opened without complaint would add "" here and so fail the comparison below.
        messages.push_back(refusal([&] { Plugin::open(found); }));
    }
    EXPECT_FALSE(releaser.released()) << "the listing opened the FIFO and waited on it";
    // Exactly two messages, in name order: the folder named like a plug-in must not be among the
    // files discover() returns.
    EXPECT_THAT(messages, testing::ElementsAre(HasSubstr(file("fifo") + "': it is a FIFO"),
                                               HasSubstr(file("linked") + "': it is a FIFO")));
}

// --- Cameras that cannot be made ----------------------------------------------------------------

struct BadCameraCase {
    const char* label;
    const char* kind;
    const char* cameraId;
    // Part of the message; where the factory throws a standard exception, it includes that
    // exception's own text.
    const char* expected;
};

class BadCameraTest : public testing::TestWithParam<BadCameraCase> {};

TEST_P(BadCameraTest, IsRefusedWithAClearMessage) {
    const BadCameraCase& c = GetParam();
    // Opened outside refusal(), so a plug-in that fails to load fails the test and is not taken
    // for a refused camera.
    const auto plugin = Plugin::open(pluginFile(c.kind));
    EXPECT_THAT(refusal([&] { plugin->createCamera(c.cameraId); }), HasSubstr(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Loader, BadCameraTest,
    testing::Values(
        BadCameraCase{"UnknownId", "good", "cam-x",
                      "has no camera 'cam-x' (its cameras: cam-a, cam-b)"},
        BadCameraCase{"FactoryThrows", "throwing", "cam-std",
                      "could not create camera 'cam-std': sensor cable unplugged"},
        BadCameraCase{"FactoryThrowsNonStandard", "throwing", "cam-other", "unknown exception"},
        BadCameraCase{"FactoryReturnsNull", "null", "cam-a", "returned no camera for 'cam-a'"}),
    [](const testing::TestParamInfo<BadCameraCase>& info) { return info.param.label; });

// --- The good plug-in ---------------------------------------------------------------------------

TEST(GoodPlugin, DescribesItselfAndMakesWorkingCameras) {
    const auto plugin = Plugin::open(pluginFile("good"));
    EXPECT_EQ(plugin->name(), "test");
    EXPECT_EQ(plugin->version(), "0.1");
    EXPECT_EQ(plugin->path(), pluginFile("good"));
    EXPECT_THAT(plugin->cameraIds(), testing::ElementsAre("cam-a", "cam-b"));

    const auto camera = plugin->createCamera("cam-b");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->cameraUniqueId(), "cam-b");
    camera->connect();
    const auto image = camera->safeAcquireImage();
    // Stops the test here unless there is exactly one part, because the next line reads part 0.
    ASSERT_EQ(image->count(), 1);
    EXPECT_EQ(image->bufferSize(0), 4u);
    EXPECT_EQ(camera->safeGetConfig().size(), 2u) << "the plug-in's parameter and Version";
}

TEST(GoodPlugin, CameraKeepsThePluginLoadedAndIsDestroyedByIt) {
    auto plugin = Plugin::open(pluginFile("good"));
    logLines().clear();
    // Registered before the camera is made and never through the camera, so the callback has to go
    // on working after the plug-in object is dropped.
    plugin->logger().registerCallback("loader-test", &collectLog);
    auto camera = plugin->createCamera("cam-a");

    // Without the plug-in object the library must stay loaded: the camera's code lives there.
    plugin.reset();
    // These calls run after the reset on purpose: they reach code and data of the library through
    // the camera alone.
    EXPECT_EQ(camera->getStatus().status(), Ostrel::SDK::CameraStatus::Status::Offline);
    EXPECT_EQ(camera->safeGetConfig().front().name(), "answer");
    // Dropping the plug-in object must not have destroyed the camera, so the line expected below
    // can come only from camera.reset().
    EXPECT_TRUE(logLines().empty());

    camera.reset();
    EXPECT_THAT(logLines(), testing::ElementsAre("[test] destroyed cam-a"));
}

// --- Finding plug-ins ---------------------------------------------------------------------------

TEST(PluginSearch, NamesResolveInSearchPathOrderAndPathsAreTakenAsTheyAre) {
    const testsupport::TestFolder empty("ostrel-loader-test-empty");
    // A folder that does not exist and one without plug-ins come first, so finding test-good shows
    // that the search passes over both.
    const PluginLoader loader({"/nonexistent/ostrel", empty.path().string(), s_pluginDir});

    EXPECT_EQ(loader.resolve("test-good"), pluginFile("good"));
    EXPECT_EQ(loader.load("test-good")->name(), "test");
    // A slash or a .so ending marks a path, which comes back unchanged and is not looked up in the
    // folders; the next line has the ending without a slash.
    EXPECT_EQ(loader.resolve("./somewhere/libx.so"), "./somewhere/libx.so");
    EXPECT_EQ(loader.resolve("libx.so"), "libx.so");

    const std::string message = refusal([&] { loader.resolve("absent"); });
    EXPECT_THAT(message, HasSubstr("no plug-in named 'absent'"));
    EXPECT_THAT(message, HasSubstr("libostrel-absent.so"));
    EXPECT_THAT(message, HasSubstr(s_pluginDir)) << "the folders searched are named";
}

TEST(PluginSearch, DiscoverListsEachPluginFileOnceInFolderOrder) {
    // The plug-in folder is given twice with a missing one between: the second visit must add
    // nothing and the missing folder must not stop the listing.
    const PluginLoader loader({s_pluginDir, "/nonexistent/ostrel", s_pluginDir});
    std::vector<std::string> names;
    for (const std::string& file : loader.discover()) {
        names.push_back(std::filesystem::path(file).filename().string());
    }
    // The match is exact, so a new test plug-in in this folder needs its line here, in byte order:
    // "null.so" comes before "nulldescriptor.so" because '.' sorts before 'd'. Files that
    // Plugin::open refuses are listed too, as discover() does not judge whether a file loads.
    EXPECT_THAT(names, testing::ElementsAre(
                           "libostrel-test-dataentry.so", "libostrel-test-good.so",
                           "libostrel-test-incomplete.so", "libostrel-test-largedescriptor.so",
                           "libostrel-test-noentry.so", "libostrel-test-null.so",
                           "libostrel-test-nulldescriptor.so", "libostrel-test-smalldescriptor.so",
                           "libostrel-test-throwing.so", "libostrel-test-throwingentry.so",
                           "libostrel-test-undefined.so", "libostrel-test-v1descriptor.so",
                           "libostrel-test-wrongabi.so"));
}

TEST(PluginSearch, EnvironmentFoldersComeFirstAndEmptyEntriesAreSkipped) {
    const char* saved = std::getenv("OSTREL_PLUGIN_PATH");
    // Copied before setenv, which may invalidate the text that getenv pointed to; afterwards the
    // pointer is only compared with null.
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("OSTREL_PLUGIN_PATH", ("/first::" + s_pluginDir + ":").c_str(), 1);
    // The value "/first::<plug-in folder>:" splits into "/first", "", the plug-in folder and "",
    // of which the two non-empty ones must remain. The variable is restored before any check,
    // because a failing ASSERT leaves the test at once and would pass the changed value on to
    // later tests.
    const std::vector<std::string> folders = PluginLoader::defaultSearchPath();
    if (saved != nullptr) {
        ::setenv("OSTREL_PLUGIN_PATH", previous.c_str(), 1);
    } else {
        ::unsetenv("OSTREL_PLUGIN_PATH");
    }

    // An ASSERT, since the lines below index the list; three means at least one built-in folder
    // follows the two.
    ASSERT_GE(folders.size(), 3u) << "the two from the environment, then the built-in ones";
    EXPECT_EQ(folders[0], "/first");
    EXPECT_EQ(folders[1], s_pluginDir);
    EXPECT_EQ(std::count(folders.begin(), folders.end(), ""), 0);
    // The name is found in the second folder, after "/first" has offered nothing.
    EXPECT_EQ(PluginLoader(folders).resolve("test-good"), pluginFile("good"));
}

} // namespace
