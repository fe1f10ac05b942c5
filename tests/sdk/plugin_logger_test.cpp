// The plug-in logger: level texts, the plug-in prefix, the callback registry, file-name
// reduction, the local timestamp and the console lines read back from file descriptor 1.

#include "stdout_capture.h"

#include <Ostrel/SDK/PluginLogger.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Ostrel::SDK;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- recorded callback calls -------------------------------------------------------------------

struct Call {
    std::string who;
    PluginLogLevel level;
    std::string message;
    std::string file;
    std::int32_t line;

    bool operator==(const Call& other) const {
        return who == other.who && level == other.level && message == other.message &&
               file == other.file && line == other.line;
    }
};

void PrintTo(const Call& call, std::ostream* out) {
    *out << call.who << "(" << static_cast<std::int32_t>(call.level) << ", \"" << call.message
         << "\", \"" << call.file << "\", " << call.line << ")";
}

std::vector<Call>& recorded() {
    static std::vector<Call> calls;
    return calls;
}

void recordA(PluginLogLevel level, const std::string& message, const std::string& file,
             std::int32_t line) {
    recorded().push_back({"A", level, message, file, line});
}

void recordB(PluginLogLevel level, const std::string& message, const std::string& file,
             std::int32_t line) {
    recorded().push_back({"B", level, message, file, line});
}

void recordAndThrow(PluginLogLevel level, const std::string& message, const std::string& file,
                    std::int32_t line) {
    recorded().push_back({"T", level, message, file, line});
    throw std::runtime_error("callback failed");
}

// --- local time --------------------------------------------------------------------------------

// Runs every test in a fixed zone 5 h 30 min east of UTC (a POSIX TZ text, no zone database
// needed), so a timestamp taken in UTC instead of local time cannot pass.
class PluginLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorded().clear();
        if (const char* tz = std::getenv("TZ")) {
            m_savedTz = tz;
        }
        ::setenv("TZ", "XYZ-5:30", 1);
        ::tzset();
    }

    void TearDown() override {
        if (m_savedTz) {
            ::setenv("TZ", m_savedTz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The logger's timestamp form for \p when, built independently with strftime.
    static std::string expectedTimestamp(std::chrono::system_clock::time_point when) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
        const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
        std::tm local{};
        ::localtime_r(&seconds, &local);
        char text[64];
        const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(text + length, sizeof text - length, ",%03d", static_cast<int>(ms % 1000));
        return text;
    }

    // Checks the shape of \p timestamp and that it lies between \p before and \p after.
    static void expectTimestampBetween(const std::string& timestamp,
                                       std::chrono::system_clock::time_point before,
                                       std::chrono::system_clock::time_point after) {
        static const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})");
        EXPECT_EQ(timestamp.size(), 23u) << timestamp;
        EXPECT_TRUE(std::regex_match(timestamp, shape)) << timestamp;
        // Fixed-width fields: text order is time order.
        EXPECT_LE(expectedTimestamp(before), timestamp);
        EXPECT_LE(timestamp, expectedTimestamp(after));
    }

    // Splits console lines into their timestamps (checked) and the rest after the blank.
    static std::vector<std::string> withoutTimestamps(const std::vector<std::string>& lines,
                                                      std::chrono::system_clock::time_point before,
                                                      std::chrono::system_clock::time_point after) {
        std::vector<std::string> rests;
        for (const std::string& line : lines) {
            if (line.size() < 24 || line[23] != ' ') {
                ADD_FAILURE() << "no timestamp and blank in front of: " << line;
                rests.push_back(line);
                continue;
            }
            expectTimestampBetween(line.substr(0, 23), before, after);
            rests.push_back(line.substr(24));
        }
        return rests;
    }

    // Runs \p write with file descriptor 1 captured and returns the lines without timestamps.
    template <typename Write> static std::vector<std::string> consoleLines(Write write) {
        const auto before = std::chrono::system_clock::now();
        std::vector<std::string> lines;
        {
            StdoutCapture capture;
            write();
            lines = capture.finishLines();
        }
        const auto after = std::chrono::system_clock::now();
        return withoutTimestamps(lines, before, after);
    }

    PluginLogger logger{"demo"};

private:
    std::optional<std::string> m_savedTz;
};

const std::string kWarningLine =
    "[WARNING] {PluginLogger.cpp:53}: [demo] No registered logger callback. Logging to stdout...";

// --- level texts and prefix --------------------------------------------------------------------

TEST(PluginLogLevelText, KnownLevelsAndEverythingElse) {
    const struct {
        std::int32_t value;
        const char* text;
    } cases[] = {{0, "INFO"}, {1, "WARNING"}, {2, "ERROR"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto& c : cases) {
        EXPECT_EQ(PluginLogger::logLevelToString(static_cast<PluginLogLevel>(c.value)), c.text)
            << c.value;
    }
}

TEST(PluginLoggerPrefix, BracketsTheNameAndAddsOneBlank) {
    const struct {
        const char* plugin;
        const char* message;
        const char* expected;
    } cases[] = {{"demo", "lost frame", "[demo] lost frame"},
                 {"", "lost frame", "[] lost frame"},
                 {"demo", "", "[demo] "},
                 {"a b", "[x] y", "[a b] [x] y"}};
    for (const auto& c : cases) {
        const PluginLogger logger(c.plugin);
        EXPECT_EQ(logger.pluginName(), c.plugin);
        EXPECT_EQ(logger.createMessageWithPluginPrefix(c.message), c.expected);
    }
}

// --- registry ----------------------------------------------------------------------------------

TEST_F(PluginLoggerTest, RegistryKeepsTheFirstCallbackPerName) {
    EXPECT_THAT(logger.callbacks(), IsEmpty());
    EXPECT_TRUE(logger.registerCallback("host", recordA));
    EXPECT_FALSE(logger.registerCallback("host", recordB));
    EXPECT_TRUE(logger.contains("host"));
    EXPECT_FALSE(logger.contains("other"));
    ASSERT_EQ(logger.callbacks().size(), 1u);
    EXPECT_EQ(logger.callbacks().at("host"), &recordA);

    logger.log(PluginLogLevel::Info, "hello", "f", 1);
    EXPECT_THAT(recorded(), ElementsAre(Call{"A", PluginLogLevel::Info, "[demo] hello", "f", 1}));
}

TEST_F(PluginLoggerTest, DeregisterRemovesOnce) {
    ASSERT_TRUE(logger.registerCallback("host", recordA));
    EXPECT_TRUE(logger.deregisterCallback("host"));
    EXPECT_FALSE(logger.deregisterCallback("host"));
    EXPECT_FALSE(logger.contains("host"));
    EXPECT_THAT(logger.callbacks(), IsEmpty());
    EXPECT_FALSE(logger.deregisterCallback("never"));
}

TEST_F(PluginLoggerTest, NullCallbackIsRefusedAndNothingIsRegistered) {
    try {
        logger.registerCallback("host", nullptr);
        ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("\"host\""));
        EXPECT_THAT(error.what(), ::testing::HasSubstr("null"));
    }
    EXPECT_FALSE(logger.contains("host"));
    EXPECT_THAT(logger.callbacks(), IsEmpty());
    EXPECT_TRUE(logger.registerCallback("host", recordA));
}

// --- the callback path -------------------------------------------------------------------------

TEST_F(PluginLoggerTest, EveryCallbackGetsTheSameFourArgumentsAndNothingGoesToStdout) {
    ASSERT_TRUE(logger.registerCallback("a", recordA));
    ASSERT_TRUE(logger.registerCallback("b", recordB));

    const std::vector<std::string> lines =
        consoleLines([&] { logger.log(PluginLogLevel::Error, "lost frame", "a/b/grab", 120); });

    EXPECT_THAT(lines, IsEmpty());
    EXPECT_THAT(recorded(),
                ::testing::UnorderedElementsAre(
                    Call{"A", PluginLogLevel::Error, "[demo] lost frame", "grab", 120},
                    Call{"B", PluginLogLevel::Error, "[demo] lost frame", "grab", 120}));
}

struct FileCase {
    const char* path;
    const char* fileName;
};

const FileCase kFileCases[] = {
    {"a/b/grab", "grab"}, {"grab", "grab"}, {"/src/grab.cpp", "grab.cpp"},
    {"a/b/", ""},         {"/", ""},        {"", ""},
    {"a//grab", "grab"},  {"a\\b", "a\\b"},
};

TEST_F(PluginLoggerTest, CallbacksGetTheFileNameAndTheLevelAndLineUnchanged) {
    ASSERT_TRUE(logger.registerCallback("a", recordA));
    const std::int32_t extremes[] = {0, -1, std::numeric_limits<std::int32_t>::max()};
    for (const FileCase& c : kFileCases) {
        recorded().clear();
        logger.log(static_cast<PluginLogLevel>(7), "m", c.path, extremes[0]);
        logger.log(PluginLogLevel::Warning, "m", c.path, extremes[1]);
        logger.log(PluginLogLevel::Info, "m", c.path, extremes[2]);
        EXPECT_THAT(
            recorded(),
            ElementsAre(Call{"A", static_cast<PluginLogLevel>(7), "[demo] m", c.fileName, 0},
                        Call{"A", PluginLogLevel::Warning, "[demo] m", c.fileName, -1},
                        Call{"A", PluginLogLevel::Info, "[demo] m", c.fileName, extremes[2]}))
            << "path \"" << c.path << "\"";
    }
}

TEST_F(PluginLoggerTest, CallbackExceptionStopsTheRemainingCallbacks) {
    ASSERT_TRUE(logger.registerCallback("thrower", recordAndThrow));
    ASSERT_TRUE(logger.registerCallback("a", recordA));
    ASSERT_TRUE(logger.registerCallback("b", recordB));
    std::vector<std::string> expectedOrder;
    for (const auto& entry : logger.callbacks()) {
        expectedOrder.push_back(entry.second == &recordA   ? "A"
                                : entry.second == &recordB ? "B"
                                                           : "T");
        if (entry.second == &recordAndThrow) {
            break;
        }
    }

    EXPECT_THROW(logger.log(PluginLogLevel::Info, "m", "f", 1), std::runtime_error);

    std::vector<std::string> calledOrder;
    for (const Call& call : recorded()) {
        calledOrder.push_back(call.who);
    }
    EXPECT_EQ(calledOrder, expectedOrder);
}

// --- callbacks that change the registry while log runs -----------------------------------------

// The logger that the registry-changing callbacks below work on (callbacks are plain functions).
PluginLogger* g_logger = nullptr;

void deregistersItself(PluginLogLevel level, const std::string& message, const std::string& file,
                       std::int32_t line) {
    recorded().push_back({"O", level, message, file, line});
    g_logger->deregisterCallback("oneShot");
}

void registersOthers(PluginLogLevel level, const std::string& message, const std::string& file,
                     std::int32_t line) {
    recorded().push_back({"R", level, message, file, line});
    for (int i = 0; i < 24; ++i) {
        g_logger->registerCallback("extra" + std::to_string(i), recordB);
    }
}

void deregistersA(PluginLogLevel level, const std::string& message, const std::string& file,
                  std::int32_t line) {
    recorded().push_back({"D", level, message, file, line});
    g_logger->deregisterCallback("a");
}

void deregistersEveryone(PluginLogLevel level, const std::string& message, const std::string& file,
                         std::int32_t line) {
    recorded().push_back({"E", level, message, file, line});
    std::vector<std::string> names;
    for (const auto& entry : g_logger->callbacks()) {
        names.push_back(entry.first);
    }
    for (const std::string& name : names) {
        g_logger->deregisterCallback(name);
    }
}

// How often each recorded callback ran, by its letter.
std::map<std::string, int> callCounts() {
    std::map<std::string, int> counts;
    for (const Call& call : recorded()) {
        ++counts[call.who];
    }
    return counts;
}

struct RegistryChangeCase {
    const char* name;
    std::vector<std::pair<std::string, PluginLogCallback>> registered;
    std::map<std::string, int> firstMessage;  // calls made by the message that changes things
    std::map<std::string, int> secondMessage; // calls made by the next message
};

TEST_F(PluginLoggerTest, RegistryChangesMadeByACallbackTakeEffectFromTheNextMessage) {
    const RegistryChangeCase cases[] = {
        {"one-shot callback",
         {{"oneShot", deregistersItself}, {"a", recordA}},
         {{"O", 1}, {"A", 1}},
         {{"A", 1}}},
        {"callback registering 24 others",
         {{"r", registersOthers}, {"a", recordA}},
         {{"R", 1}, {"A", 1}},
         {{"R", 1}, {"A", 1}, {"B", 24}}},
        {"callback deregistering another",
         {{"d", deregistersA}, {"a", recordA}},
         {{"D", 1}, {"A", 1}},
         {{"D", 1}}},
        {"one-shot among many",
         {{"oneShot", deregistersItself},
          {"a", recordA},
          {"b1", recordB},
          {"b2", recordB},
          {"b3", recordB},
          {"b4", recordB},
          {"b5", recordB},
          {"b6", recordB},
          {"b7", recordB},
          {"b8", recordB},
          {"b9", recordB}},
         {{"O", 1}, {"A", 1}, {"B", 9}},
         {{"A", 1}, {"B", 9}}},
    };
    for (const RegistryChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PluginLogger changing("demo");
        g_logger = &changing;
        for (const auto& [name, callback] : c.registered) {
            ASSERT_TRUE(changing.registerCallback(name, callback));
        }

        recorded().clear();
        changing.log(PluginLogLevel::Info, "first", "f", 1);
        EXPECT_EQ(callCounts(), c.firstMessage);

        recorded().clear();
        changing.log(PluginLogLevel::Info, "second", "f", 2);
        EXPECT_EQ(callCounts(), c.secondMessage);
        g_logger = nullptr;
    }
}

TEST_F(PluginLoggerTest, CallbackEmptyingTheRegistrySendsTheNextMessageToStdout) {
    g_logger = &logger;
    ASSERT_TRUE(logger.registerCallback("e", deregistersEveryone));
    ASSERT_TRUE(logger.registerCallback("a", recordA));
    ASSERT_TRUE(logger.registerCallback("b", recordB));

    const std::vector<std::string> first =
        consoleLines([&] { logger.log(PluginLogLevel::Info, "first", "f", 1); });
    EXPECT_THAT(first, IsEmpty());
    EXPECT_EQ(callCounts(), (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"E", 1}}));
    EXPECT_THAT(logger.callbacks(), IsEmpty());

    recorded().clear();
    const std::vector<std::string> second =
        consoleLines([&] { logger.log(PluginLogLevel::Info, "second", "f", 2); });
    EXPECT_THAT(second, ElementsAre(kWarningLine, "[INFO] {f:2}: [demo] second"));
    EXPECT_THAT(recorded(), IsEmpty());
    g_logger = nullptr;
}

// --- the console path --------------------------------------------------------------------------

TEST_F(PluginLoggerTest, TimestampIsLocalTimeWithTruncatedMilliseconds) {
    for (int i = 0; i < 50; ++i) {
        const auto before = std::chrono::system_clock::now();
        const std::string timestamp = logger.getCurrentTimestamp();
        const auto after = std::chrono::system_clock::now();
        expectTimestampBetween(timestamp, before, after);
    }
}

struct ClockCase {
    std::int64_t nanoseconds;
    const char* text;
};

// The fixture's zone is UTC+5:30, so the epoch reads 05:30 local time.
TEST_F(PluginLoggerTest, FormatTimestampFloorsReadingsBefore1970) {
    const ClockCase cases[] = {
        {0, "1970-01-01 05:30:00,000"},
        {-1, "1970-01-01 05:29:59,999"},
        {-500000000, "1970-01-01 05:29:59,500"},
        {-1000000000, "1970-01-01 05:29:59,000"},
        {-1000000001, "1970-01-01 05:29:58,999"},
        {1709647629042000000, "2024-03-05 19:37:09,042"},
        {1709647629999999999, "2024-03-05 19:37:09,999"}, // truncated, no carry into :10
    };
    for (const ClockCase& c : cases) {
        EXPECT_EQ(PluginLogger::formatTimestamp(c.nanoseconds), c.text) << c.nanoseconds << " ns";
    }
}

struct ConsoleCase {
    std::int32_t level;
    const char* message;
    const char* file;
    std::int32_t line;
    const char* expected;
};

TEST_F(PluginLoggerTest, FallbackWritesOneLineWithTheFileUnchanged) {
    const ConsoleCase cases[] = {
        {2, "lost frame", "grab", 120, "[ERROR] {grab:120}: [demo] lost frame"},
        {0, "m", "a/b/grab", 0, "[INFO] {a/b/grab:0}: [demo] m"},
        {1, "", "", -5, "[WARNING] {:-5}: [demo] "},
        {7, "m", "f", std::numeric_limits<std::int32_t>::min(),
         "[UNKNOWN] {f:-2147483648}: [demo] m"},
    };
    for (const ConsoleCase& c : cases) {
        const std::vector<std::string> lines = consoleLines([&] {
            logger.fallbackLogToConsole(static_cast<PluginLogLevel>(c.level), c.message, c.file,
                                        c.line);
        });
        EXPECT_THAT(lines, ElementsAre(c.expected));
    }
}

TEST_F(PluginLoggerTest, LogWithoutCallbacksWritesTheWarningAndThenTheMessage) {
    const ConsoleCase cases[] = {
        {2, "lost frame", "a/b/grab", 120, "[ERROR] {grab:120}: [demo] lost frame"},
        {2, "lost frame", "a/b/", 120, "[ERROR] {:120}: [demo] lost frame"},
        {7, "odd", "/x/grab.cpp", -3, "[UNKNOWN] {grab.cpp:-3}: [demo] odd"},
    };
    for (const ConsoleCase& c : cases) {
        const std::vector<std::string> lines = consoleLines(
            [&] { logger.log(static_cast<PluginLogLevel>(c.level), c.message, c.file, c.line); });
        EXPECT_THAT(lines, ElementsAre(kWarningLine, c.expected));
    }
}

TEST_F(PluginLoggerTest, WarningRepeatsOnEveryCallWhileTheRegistryIsEmpty) {
    ASSERT_TRUE(logger.registerCallback("a", recordA));
    ASSERT_TRUE(logger.deregisterCallback("a"));

    const std::vector<std::string> lines = consoleLines([&] {
        OSTREL_SDK_LOG(logger, PluginLogLevel::Info, "first");
        logger.log(PluginLogLevel::Info, "second", "grab", 2);
    });

    const std::string here = std::string(__FILE__).substr(std::string(__FILE__).rfind('/') + 1);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kWarningLine);
    EXPECT_THAT(lines[1],
                ::testing::MatchesRegex(R"(\[INFO\] \{)" + here + R"(:[0-9]+\}: \[demo\] first)"));
    EXPECT_EQ(lines[2], kWarningLine);
    EXPECT_EQ(lines[3], "[INFO] {grab:2}: [demo] second");
    EXPECT_THAT(recorded(), IsEmpty());
}

} // namespace
