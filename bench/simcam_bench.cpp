// What simcam spends drawing one intensity part: its row-wise drawing (plugins/simcam/
// Patterns.cpp) against the per-pixel drawing it replaced, kept as the tests' reference
// (tests/plugins/simcam/PatternsReference.cpp), both compiled into this benchmark.
//
//   simcam/fill/<pattern>/<format>/<way>   one 4096 x 2048 image of <pattern> (Gradient,
//                                          Checkerboard, MovingBar, Noise) in <format> (Mono8,
//                                          Mono16, Mono12p), drawn by <way>: rows (simcam's) or
//                                          per-pixel (the reference)
//
// Single-threaded: compared by the thread's CPU time. Each benchmark first checks that both ways
// draw the same bytes, and fails otherwise.
#include "Patterns.h"
#include "PatternsReference.h"

#include <Ostrel/SDK/PixelFormat.h>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace SDK = Ostrel::SDK;
namespace Simcam = Ostrel::Simcam;
using Simcam::TestPattern;

constexpr int kWidth = 4096;
constexpr int kHeight = 2048;
constexpr double kBrightness = 1.0; // simcam's default exposure and gain

struct Pattern {
    TestPattern pattern;
    const char* name;
};
constexpr Pattern kPatterns[] = {{TestPattern::Gradient, "Gradient"},
                                 {TestPattern::Checkerboard, "Checkerboard"},
                                 {TestPattern::MovingBar, "MovingBar"},
                                 {TestPattern::Noise, "Noise"}};
constexpr const char* kFormats[] = {"Mono8", "Mono16", "Mono12p"};

using Fill = void (*)(std::uint8_t*, const Simcam::FrameSetup&, const SDK::PixelFormatInfo&,
                      TestPattern, double);

std::vector<std::uint8_t> drawn(Fill fill, const Simcam::FrameSetup& setup,
                                const SDK::PixelFormatInfo& format, TestPattern pattern) {
    std::vector<std::uint8_t> out(*format.imageBytes(kWidth, kHeight));
    fill(out.data(), setup, format, pattern, kBrightness);
    return out;
}

void BM_Fill(benchmark::State& state, TestPattern pattern, const std::string& formatName,
             bool rows) {
    const SDK::PixelFormatInfo format = *SDK::pixelFormatInfo(formatName);
    const Fill fill = rows ? &Simcam::fillIntensity : &Simcam::Reference::fillIntensity;
    Simcam::FrameSetup setup{kWidth, kHeight, 17, 0x5EED};
    if (drawn(&Simcam::fillIntensity, setup, format, pattern) !=
        drawn(&Simcam::Reference::fillIntensity, setup, format, pattern)) {
        state.SkipWithError("the row-wise drawing differs from the per-pixel one");
        return;
    }
    std::vector<std::uint8_t> out(*format.imageBytes(kWidth, kHeight));
    for (auto _ : state) {
        fill(out.data(), setup, format, pattern, kBrightness);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        ++setup.frame; // as the camera draws them: the bar moves, the noise and digits change
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(out.size()));
}

const bool s_registered = [] {
    for (const Pattern& pattern : kPatterns) {
        for (const char* format : kFormats) {
            for (const bool rows : {true, false}) {
                const std::string name = std::string("simcam/fill/") + pattern.name + "/" + format +
                                         (rows ? "/rows" : "/per-pixel");
                benchmark::RegisterBenchmark(name.c_str(), BM_Fill, pattern.pattern,
                                             std::string(format), rows)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
