// What running a plug-in in its own process costs per image: Camera::safeAcquireImage of simcam
// loaded into this process (Ostrel::Host::Plugin) against the same camera served by its helper
// program (Ostrel::Host::IsolatedPlugin), for two image sizes. Each image is released in the
// iteration, so its buffers go back to the pools (in the helper: a release message).
//
//   isolation/<mode>/4x64KiB   sim-0, 4 parts (Mono16 intensity, depth, confidence, normals) of
//                              128 x 256 pixels: 256 KiB an image, 64 KiB a part on average
//   isolation/<mode>/4x8MiB    the same parts of 2048 x 2048 pixels: 32 MiB an image
//
//   isolation/<mode>/getStatus a call that does no work in the plug-in: in the helper, one
//                              round trip over its socket
//
// <mode> is in-process or isolated. Wall time per image (the isolated camera's work happens in
// another process, so this thread's CPU time would hide it). frame_rate is simcam's highest,
// 1000: simcam waits until 1 ms after the start of the last frame, less than either size takes
// to draw here, so pacing does not set the time. Counter fastest_us: the fastest image. The
// difference of the two modes is the isolation's cost: the socket round trip, the helper's
// wake-up, mapping the parts, the release.
#include <Ostrel/Host/IsolatedPlugin.h>
#include <Ostrel/Host/PluginLoader.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#ifndef OSTREL_SIMCAM_FILE
#error "OSTREL_SIMCAM_FILE must name the simcam plug-in"
#endif

namespace {

namespace SDK = Ostrel::SDK;

/// sim-0 connected, its 4 parts \p width x \p height, at its highest frame rate.
void configure(SDK::Camera& camera, int width, int height) {
    camera.connect();
    std::vector<SDK::CameraParameter> parameters;
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"parts", "4"}, {"pixel_format", "Mono16"},
          {"width", std::to_string(width)}, {"height", std::to_string(height)},
          {"frame_rate", "1000"}}) {
        parameters.push_back(SDK::CameraParameter::CreateParameter("", name, value, "", false));
    }
    for (const SDK::CameraParameterStatus& status : camera.safeSetConfig(parameters)) {
        if (status.status() != SDK::CameraParameterStatus::Status::Ok) {
            throw std::runtime_error("simcam refused a setting: " + status.value());
        }
    }
}

std::shared_ptr<SDK::Camera> inProcess() {
    static const std::shared_ptr<Ostrel::Host::Plugin> plugin = [] {
        auto opened = Ostrel::Host::Plugin::open(OSTREL_SIMCAM_FILE);
        // Its log lines would go to standard output, into the benchmark's JSON.
        opened->logger().registerCallback(
            "bench", [](SDK::PluginLogLevel, const std::string&, const std::string&,
                        std::int32_t) {});
        return opened;
    }();
    return plugin->createCamera("sim-0");
}

std::shared_ptr<SDK::Camera> isolated() {
    static const std::shared_ptr<Ostrel::Host::IsolatedPlugin> plugin =
        Ostrel::Host::IsolatedPlugin::open(OSTREL_SIMCAM_FILE);
    return plugin->createCamera("sim-0");
}

void BM_Acquire(benchmark::State& state, std::shared_ptr<SDK::Camera> (*open)(), int width,
                int height) {
    const std::shared_ptr<SDK::Camera> camera = open();
    configure(*camera, width, height);
    std::uint64_t bytes = 0;
    for (int warm = 0; warm < 2; ++warm) { // the pools are made
        bytes = camera->safeAcquireImage()->bufferSize(0);
    }
    // The fastest image too: on a shared machine the other processes only ever add time, and an
    // image of 32 MiB takes long enough for them to add a lot.
    double fastest = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
            benchmark::DoNotOptimize(image->buffer(0));
        }
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        fastest = fastest == 0 ? took.count() : std::min(fastest, took.count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fastest_us"] = fastest;
    state.counters["part0_bytes"] = static_cast<double>(bytes);
    camera->disconnect();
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
    ->MinTime(2.0) // ten images and more: their fastest is steadier
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Acquire, isolated_large, &isolated, 2048, 2048)
    ->Name("isolation/isolated/4x8MiB")
    ->UseRealTime()
    ->MinTime(2.0) // ten images and more: their fastest is steadier
    ->Unit(benchmark::kMicrosecond);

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
