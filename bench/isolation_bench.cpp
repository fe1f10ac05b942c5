// What running a plug-in in its own process costs per image: Camera::safeAcquireImage of simcam
// loaded into this process (Ostrel::Host::Plugin) against the same camera served by its helper
// program (Ostrel::Host::IsolatedPlugin), for two image sizes. Each image is released in the
// iteration, so its buffers go back to the pools (in the helper: a release message).
//
//   isolation/<mode>/4x64KiB   sim-0, 4 parts (Mono16 intensity, depth, confidence, normals) of
//                              128 x 256 pixels: 256 KiB an image, 64 KiB a part on average
//   isolation/<mode>/4x8MiB    the same parts of 2048 x 2048 pixels: 32 MiB an image
//   isolation/paired/4x16x16   4 parts of 16 x 16 pixels (2 KiB an image), paired only: next
//                              to nothing to draw, so the overhead stands out of the noise
//   isolation/<mode>/getStatus a call that does no work in the plug-in: in the helper, one
//                              round trip over its socket
//
// <mode> is in-process or isolated, each timed alone; or paired: an image of each mode per
// iteration, in turns, with counters in_process_us and isolated_us (the medians of each mode)
// and overhead_us (the median of the differences within the pairs). The overhead is what the
// isolation costs: the socket round trip, the helper's wake-ups, the parts' details and
// metadata sent along, the release message. Wall time per image (the isolated camera's work
// happens in another process, so this thread's CPU time would hide it); helper_cpu_us and
// helper_wait_us are the helper's time on a processor per image and its time ready to run but
// waiting for one. frame_rate is simcam's highest, 1000: simcam waits until 1 ms after the start
// of the last frame, less than the larger sizes take to draw here; the pairs wait for each
// camera's next frame outside the timed region, so pacing never sets the time.
#include "quiet_simcam.h"

#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginLoader.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace SDK = Ostrel::SDK;

/// simcam's shortest frame period: frame_rate 1000.
constexpr std::chrono::milliseconds kFramePeriod{1};

/// sim-0 connected, its 4 parts \p width x \p height, at its highest frame rate.
void configure(SDK::Camera& camera, int width, int height) {
    camera.connect();
    std::vector<SDK::CameraParameter> parameters;
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"parts", "4"},
          {"pixel_format", "Mono16"},
          {"width", std::to_string(width)},
          {"height", std::to_string(height)},
          {"frame_rate", std::to_string(1000 / kFramePeriod.count())}}) {
        parameters.push_back(SDK::CameraParameter::CreateParameter("", name, value, "", false));
    }
    for (const SDK::CameraParameterStatus& status : camera.safeSetConfig(parameters)) {
        if (status.status() != SDK::CameraParameterStatus::Status::Ok) {
            throw std::runtime_error("simcam refused a setting: " + status.value());
        }
    }
}

std::shared_ptr<SDK::Camera> inProcess() {
    return quietSimcam().createCamera("sim-0");
}

std::shared_ptr<SDK::Camera> isolated() {
    static const std::shared_ptr<Ostrel::Host::IsolatedPlugin> plugin =
        Ostrel::Host::IsolatedPlugin::open(OSTREL_SIMCAM_FILE);
    return plugin->createCamera("sim-0");
}

/// Nanoseconds that this process's children (the helper) have run on a processor, and waited
/// for one while ready to run (/proc/<pid>/schedstat), in sum.
std::pair<double, double> childrenSchedule() {
    std::pair<double, double> sum{0, 0};
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (std::string pid; children >> pid;) {
            std::ifstream schedule("/proc/" + pid + "/schedstat");
            double running = 0;
            double waiting = 0;
            schedule >> running >> waiting;
            sum.first += running;
            sum.second += waiting;
        }
    }
    return sum;
}

/// Microseconds of this thread's processor time so far.
double threadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

/// Microseconds that \p body takes; adds this thread's processor time in it to \p cpu.
template <typename Body> double microseconds(const Body& body, double& cpu) {
    const double cpuStart = threadCpuUs();
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    cpu += threadCpuUs() - cpuStart;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

/// One image, released at once (its buffers go back to the pools).
void acquireAndRelease(SDK::Camera& camera) {
    const std::unique_ptr<SDK::Image> image = camera.safeAcquireImage();
    benchmark::DoNotOptimize(image->buffer(0));
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

/// Images of one mode, one after the other.
void BM_Acquire(benchmark::State& state, std::shared_ptr<SDK::Camera> (*open)(), int width,
                int height) {
    const std::shared_ptr<SDK::Camera> camera = open();
    configure(*camera, width, height);
    for (int warm = 0; warm < 2; ++warm) { // the pools are made
        acquireAndRelease(*camera);
    }
    const std::pair<double, double> scheduleBefore = childrenSchedule();
    for (auto _ : state) {
        acquireAndRelease(*camera);
    }
    const std::pair<double, double> scheduleAfter = childrenSchedule();
    state.SetItemsProcessed(state.iterations());
    // Where the helper's time goes: running (simcam's drawing and the serving), and waiting for a
    // processor after a message woke it.
    const auto perImage = [&](double ns) {
        return ns / 1e3 /
               static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    };
    state.counters["helper_cpu_us"] = perImage(scheduleAfter.first - scheduleBefore.first);
    state.counters["helper_wait_us"] = perImage(scheduleAfter.second - scheduleBefore.second);
    camera->disconnect();
}

/// An image of each mode per iteration, in turns (which goes first alternates), each timed: the
/// two of a pair run under the same load, so the median of their differences is the isolation's
/// cost even when the machine's speed drifts by more than that from one second to the next.
void BM_Paired(benchmark::State& state, int width, int height) {
    const std::shared_ptr<SDK::Camera> local = inProcess();
    const std::shared_ptr<SDK::Camera> remote = isolated();
    for (SDK::Camera* camera : {local.get(), remote.get()}) {
        configure(*camera, width, height);
        acquireAndRelease(*camera);
        acquireAndRelease(*camera);
    }
    std::vector<double> localTimes;
    std::vector<double> remoteTimes;
    std::vector<double> differences;
    double localCpu = 0;
    double remoteCpu = 0;
    // Each camera's next frame is due 1 ms after its last began: waited for untimed, so that a
    // small image is not timed with simcam's pacing (a larger one takes longer to draw anyway).
    auto localDue = std::chrono::steady_clock::now();
    auto remoteDue = localDue;
    const auto timed = [](SDK::Camera& camera, double& cpu,
                          std::chrono::steady_clock::time_point& due) {
        std::this_thread::sleep_until(due);
        const double took = microseconds([&] { acquireAndRelease(camera); }, cpu);
        due = std::chrono::steady_clock::now() + kFramePeriod;
        return took;
    };
    bool localFirst = true;
    const std::pair<double, double> scheduleBefore = childrenSchedule();
    for (auto _ : state) {
        double localTime = 0;
        double remoteTime = 0;
        if (localFirst) {
            localTime = timed(*local, localCpu, localDue);
        }
        remoteTime = timed(*remote, remoteCpu, remoteDue);
        if (!localFirst) {
            localTime = timed(*local, localCpu, localDue);
        }
        localFirst = !localFirst;
        localTimes.push_back(localTime);
        remoteTimes.push_back(remoteTime);
        differences.push_back(remoteTime - localTime);
    }
    state.counters["in_process_us"] = median(localTimes);
    state.counters["isolated_us"] = median(remoteTimes);
    state.counters["overhead_us"] = median(differences);
    // Processor time per image, whatever the waits: in process, this thread's; isolated, this
    // thread's and the helper's.
    const std::pair<double, double> scheduleAfter = childrenSchedule();
    const double images =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double helperCpu = (scheduleAfter.first - scheduleBefore.first) / 1e3;
    state.counters["in_process_cpu_us"] = localCpu / images;
    state.counters["isolated_cpu_us"] = (remoteCpu + helperCpu) / images;
    state.counters["helper_wait_us"] =
        (scheduleAfter.second - scheduleBefore.second) / 1e3 / images;
    local->disconnect();
    remote->disconnect();
}

BENCHMARK_CAPTURE(BM_Acquire, in_process_small, &inProcess, 128, 256)
    ->Name("isolation/in-process/4x64KiB")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Acquire, isolated_small, &isolated, 128, 256)
    ->Name("isolation/isolated/4x64KiB")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Acquire, in_process_large, &inProcess, 2048, 2048)
    ->Name("isolation/in-process/4x8MiB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Acquire, isolated_large, &isolated, 2048, 2048)
    ->Name("isolation/isolated/4x8MiB")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Paired, tiny, 16, 16)
    ->Name("isolation/paired/4x16x16")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Paired, small, 128, 256)
    ->Name("isolation/paired/4x64KiB")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Paired, large, 2048, 2048)
    ->Name("isolation/paired/4x8MiB")
    ->UseRealTime()
    ->MinTime(4.0) // ten pairs and more
    ->Unit(benchmark::kMillisecond);

/// One call that does no work in the plug-in: in the helper, the socket round trip alone.
void BM_Status(benchmark::State& state, std::shared_ptr<SDK::Camera> (*open)()) {
    const std::shared_ptr<SDK::Camera> camera = open();
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera->getStatus());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Status, in_process, &inProcess)
    ->Name("isolation/in-process/getStatus")
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Status, isolated, &isolated)
    ->Name("isolation/isolated/getStatus")
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
