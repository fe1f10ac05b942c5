// What `ostrel view` spends on a frame, and the acquisition it must not slow down; the images are
// simcam's own (640 x 480, the moving bar and its depth part), so the pictures are the ones a
// page gets.
//
//   view/jpeg/mono8        JPEG of a 640 x 480 Mono8 part (grey, passed to libjpeg-turbo as it is)
//   view/jpeg/mono16       false-colour JPEG of a 640 x 480 Mono16 depth part (the colours made
//                          too)
//   view/jpeg/rgb8         JPEG of a 640 x 480 RGB8 part (the surface normals)
//   view/picture/<format>  the same with the part's statistics, as the view makes each picture
//   view/stats/mono8       minimum, maximum, mean and histogram of a 640 x 480 Mono8 part
//   view/acquire/<rate>    simcam's acquisition alone, 640 x 480 Mono8, one part, at
//                          frame_rate <rate> (real time per image): the rate `ostrel view` is
//                          compared with (bench/peers/view.py)
#include "quiet_simcam.h"
#include "view/PartRendering.h"

#include <Ostrel/Host/PluginLoader.h>
#include <benchmark/benchmark.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace SDK = Ostrel::SDK;
using Ostrel::Tool::View::FramePart;

/// simcam's camera sim-0 with the moving bar in 640 x 480, connected, with \p settings more.
std::shared_ptr<SDK::Camera>
simcam(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::shared_ptr<SDK::Camera> camera = quietSimcam().createCamera("sim-0");
    camera->connect();
    std::vector<SDK::CameraParameter> parameters;
    for (const auto& [name, value] : settings) {
        parameters.push_back(SDK::CameraParameter::CreateParameter("", name, value, "", false));
    }
    parameters.push_back(
        SDK::CameraParameter::CreateParameter("", "test_pattern", "MovingBar", "", false));
    for (const SDK::CameraParameterStatus& status : camera->safeSetConfig(parameters)) {
        if (status.status() != SDK::CameraParameterStatus::Status::Ok) {
            throw std::runtime_error("simcam refused a setting: " + status.value());
        }
    }
    return camera;
}

FramePart partOf(SDK::Image& image, int index) {
    return FramePart{image.buffer(index), image.bufferSize(index),  image.width(index),
                     image.height(index), image.pixelFormat(index), ""};
}

/// The picture of part \p part of a 4-part simcam image: the JPEG alone (the statistics made
/// once, outside), or with the statistics, as the view makes each picture.
void BM_Picture(benchmark::State& state, int part, bool withStats) {
    const auto camera = simcam({{"parts", "4"}, {"frame_rate", "1000"}});
    const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
    const FramePart pixels = partOf(*image, part);
    Ostrel::Tool::View::JpegEncoder encoder;
    const auto once = Ostrel::Tool::View::partStats(pixels);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto stats = withStats ? Ostrel::Tool::View::partStats(pixels) : once;
        bytes = encoder.encode(pixels, stats).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["jpeg_bytes"] = static_cast<double>(bytes);
    camera->disconnect();
}
BENCHMARK_CAPTURE(BM_Picture, mono8, 0, false)->Name("view/jpeg/mono8");
BENCHMARK_CAPTURE(BM_Picture, mono16, 1, false)->Name("view/jpeg/mono16");
BENCHMARK_CAPTURE(BM_Picture, rgb8, 3, false)->Name("view/jpeg/rgb8");
BENCHMARK_CAPTURE(BM_Picture, mono8, 0, true)->Name("view/picture/mono8");
BENCHMARK_CAPTURE(BM_Picture, mono16, 1, true)->Name("view/picture/mono16");
BENCHMARK_CAPTURE(BM_Picture, rgb8, 3, true)->Name("view/picture/rgb8");

void BM_Stats(benchmark::State& state) {
    const auto camera = simcam({{"frame_rate", "1000"}});
    const std::unique_ptr<SDK::Image> image = camera->safeAcquireImage();
    const FramePart pixels = partOf(*image, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ostrel::Tool::View::partStats(pixels));
    }
    camera->disconnect();
}
BENCHMARK(BM_Stats)->Name("view/stats/mono8")->Unit(benchmark::kMicrosecond);

void BM_Acquire(benchmark::State& state) {
    const auto camera = simcam({{"parts", "1"}, {"frame_rate", std::to_string(state.range(0))}});
    camera->safeAcquireImage(); // the buffer pool is made
    for (auto _ : state) {
        benchmark::DoNotOptimize(camera->safeAcquireImage());
    }
    state.SetItemsProcessed(state.iterations());
    camera->disconnect();
}
BENCHMARK(BM_Acquire)
    ->Name("view/acquire")
    ->Arg(200)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
