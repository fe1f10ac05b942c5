// Concurrency: the wrappers of one camera never run two plug-in operations at once, different
// cameras do not wait for each other, and a logger with a fixed registry may log from several
// threads (console lines stay whole). Run under ThreadSanitizer as well.

#include "stdout_capture.h"

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/PluginLogger.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ostrel::SDK;

constexpr int kThreads = 4;
constexpr int kRounds = 200;

// Every plug-in operation marks its entry and exit on an "inside" counter and notes any overlap.
class GuardedCamera final : public Camera {
public:
    explicit GuardedCamera(const std::string& id) : Camera(id) {}

    CameraStatus getStatus() override { return CameraStatus(CameraStatus::Status::Online); }

    std::atomic<int> overlaps{0};
    std::atomic<int> operations{0};

protected:
    std::unique_ptr<Image> acquireImage() override {
        const Scope scope(*this);
        // Plug-in state touched without any lock of its own: the camera's mutex protects it.
        increaseImageSequenceCounter();
        return nullptr;
    }
    std::vector<CameraParameter> getConfig() override {
        const Scope scope(*this);
        return {CameraParameter::CreateParameter("int", "Gain", std::to_string(m_gain), "", false)};
    }
    std::vector<CameraParameterStatus> setConfig(const std::vector<CameraParameter>&) override {
        const Scope scope(*this);
        ++m_gain;
        return {};
    }
    void connectCamera() override { const Scope scope(*this); }
    void disconnectCamera() override { const Scope scope(*this); }

private:
    struct Scope {
        explicit Scope(GuardedCamera& camera) : camera(camera) {
            if (camera.m_inside.fetch_add(1) != 0) {
                camera.overlaps.fetch_add(1);
            }
            camera.operations.fetch_add(1);
            std::this_thread::yield(); // widen the window in which an overlap would show
        }
        ~Scope() { camera.m_inside.fetch_sub(1); }
        GuardedCamera& camera;
    };

    std::atomic<int> m_inside{0};
    int m_gain = 0;
};

// Calls every wrapper kRounds times; acquisition may meet a disconnected camera.
void driveCamera(Camera& camera, int seed) {
    for (int round = 0; round < kRounds; ++round) {
        switch ((round + seed) % 5) {
        case 0:
            camera.connect();
            break;
        case 1:
            camera.disconnect();
            break;
        case 2:
            try {
                (void)camera.safeAcquireImage();
            } catch (const CameraException&) {
            }
            break;
        case 3:
            (void)camera.safeGetConfig();
            break;
        default:
            (void)camera.safeSetConfig({});
            break;
        }
        (void)camera.isConnected(); // readable from any thread
    }
}

TEST(CameraConcurrency, OperationsOfOneCameraNeverOverlap) {
    GuardedCamera camera("cam-1");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&camera, t] { driveCamera(camera, t); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(camera.overlaps.load(), 0);
    EXPECT_GT(camera.operations.load(), kThreads * kRounds * 3 / 5);
    EXPECT_LE(camera.operations.load(), kThreads * kRounds);
}

// Two cameras whose operations wait for each other: they can only both finish when one camera's
// wrapper does not wait for the other's (bounded: a shared lock ends in a timeout, not a hang).
class RendezvousCamera final : public Camera {
public:
    RendezvousCamera(const std::string& id, std::mutex& mutex, std::condition_variable& changed,
                     int& arrived)
        : Camera(id), m_mutex(mutex), m_changed(changed), m_arrived(arrived) {}

    CameraStatus getStatus() override { return CameraStatus(CameraStatus::Status::Online); }
    bool metTheOther = false;

protected:
    void connectCamera() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        metTheOther =
            m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_arrived == 2; });
    }
    void disconnectCamera() override {}
    std::unique_ptr<Image> acquireImage() override { return nullptr; }
    std::vector<CameraParameter> getConfig() override { return {}; }
    std::vector<CameraParameterStatus> setConfig(const std::vector<CameraParameter>&) override {
        return {};
    }

private:
    std::mutex& m_mutex;
    std::condition_variable& m_changed;
    int& m_arrived;
};

TEST(CameraConcurrency, DifferentCamerasDoNotWaitForEachOther) {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    RendezvousCamera first("cam-1", mutex, changed, arrived);
    RendezvousCamera second("cam-2", mutex, changed, arrived);

    std::thread other([&] { second.connect(); });
    first.connect();
    other.join();

    EXPECT_TRUE(first.metTheOther);
    EXPECT_TRUE(second.metTheOther);
    EXPECT_TRUE(first.isConnected() && second.isConnected());
}

TEST(CameraConcurrency, SeveralCamerasInParallel) {
    std::vector<std::unique_ptr<GuardedCamera>> cameras;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        cameras.push_back(std::make_unique<GuardedCamera>("cam-" + std::to_string(t)));
    }
    for (int t = 0; t < kThreads; ++t) {
        // Two threads per camera.
        GuardedCamera& camera = *cameras[static_cast<std::size_t>(t / 2)];
        threads.emplace_back([&camera, t] { driveCamera(camera, t); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& camera : cameras) {
        EXPECT_EQ(camera->overlaps.load(), 0) << camera->cameraUniqueId();
    }
}

// A camera whose acquisition takes a while, as a paced device's does: it counts the acquisitions
// that have ended, and each settings call notes how many had ended when it ran.
class PacedCamera final : public Camera {
public:
    PacedCamera() : Camera("cam-paced") {}
    CameraStatus getStatus() override { return CameraStatus(CameraStatus::Status::Online); }

    std::atomic<int> acquired{0};
    std::atomic<int> seenBySettings{-1};

protected:
    std::unique_ptr<Image> acquireImage() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        acquired.fetch_add(1);
        return nullptr;
    }
    std::vector<CameraParameter> getConfig() override {
        seenBySettings = acquired.load();
        return {};
    }
    std::vector<CameraParameterStatus> setConfig(const std::vector<CameraParameter>&) override {
        seenBySettings = acquired.load();
        return {};
    }
    void connectCamera() override {}
    void disconnectCamera() override {}
};

// A thread that acquires in a tight loop takes its next turn the moment its acquisition ends; a
// settings call of another thread must still run after at most the acquisition in progress
// (a plain mutex lets the loop win again and again).
TEST(CameraConcurrency, AcquiringLoopDoesNotStarveOtherCalls) {
    PacedCamera camera;
    camera.connect();
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop.load()) {
            (void)camera.safeAcquireImage();
        }
    });
    while (camera.acquired.load() < 3) {
        std::this_thread::yield();
    }
    int worst = 0;
    for (int call = 0; call < 20; ++call) {
        const int before = camera.acquired.load();
        if (call % 2 == 0) {
            (void)camera.safeSetConfig({});
        } else {
            (void)camera.safeGetConfig();
        }
        worst = std::max(worst, camera.seenBySettings.load() - before);
    }
    stop = true;
    loop.join();
    // One acquisition may end and the next begin between reading `before` and the call's turn.
    EXPECT_LE(worst, 2) << "acquisitions that ran ahead of a waiting settings call";
}

std::atomic<int> g_callbackCalls{0};

void countingCallback(PluginLogLevel, const std::string& message, const std::string& file,
                      std::int32_t line) {
    if (message.rfind("[demo] message ", 0) == 0 && file == "grab" && line == 7) {
        g_callbackCalls.fetch_add(1);
    }
}

TEST(PluginLoggerConcurrency, FixedRegistryLogsFromSeveralThreads) {
    PluginLogger logger("demo");
    ASSERT_TRUE(logger.registerCallback("count", countingCallback));
    g_callbackCalls = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kRounds; ++i) {
                logger.log(PluginLogLevel::Info, "message " + std::to_string(t), "a/grab", 7);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_callbackCalls.load(), kThreads * kRounds);
}

TEST(PluginLoggerConcurrency, ConsoleLinesOfConcurrentCallsStayWhole) {
    const PluginLogger logger("demo");
    std::vector<std::string> lines;
    {
        StdoutCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&logger, t] {
                const std::string message = "thread " + std::to_string(t) + " says hello";
                for (int i = 0; i < kRounds; ++i) {
                    logger.log(PluginLogLevel::Error, message, "src/grab", t);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        lines = capture.finishLines();
    }

    static const std::regex warning(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[WARNING\] \{PluginLogger\.cpp:53\}: )"
        R"(\[demo\] No registered logger callback\. Logging to stdout\.\.\.)");
    static const std::regex message(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[ERROR\] \{grab:(\d)\}: )"
        R"(\[demo\] thread (\d) says hello)");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kRounds));
    int warnings = 0;
    std::map<int, int> perThread;
    for (const std::string& line : lines) {
        std::smatch parts;
        if (std::regex_match(line, warning)) {
            ++warnings;
        } else if (std::regex_match(line, parts, message) && parts[1] == parts[2]) {
            ++perThread[std::stoi(parts[1])];
        } else {
            ADD_FAILURE() << "broken line: " << line;
        }
    }
    EXPECT_EQ(warnings, kThreads * kRounds);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(perThread[t], kRounds) << "thread " << t;
    }
}

} // namespace
