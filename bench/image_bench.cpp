// Image assembly and the transport payload.
//
//   assembly/copy-vs-new-memcpy/4x8MiB
//                               a fresh Image with four parts of 8 MiB added by the copying
//                               addImagePart, then destroyed (the time; counter copy_ns), and in
//                               turns with it the same necessary work by hand: new uint8_t[n] +
//                               memcpy of the same bytes, four times, then delete[]
//                               (counter new_memcpy_ns)
//   assembly/adopt/<size>       four parts of <size> handed over by the adopting addImagePart,
//                               time per image; only the calls are timed (the buffers are
//                               allocated and the images destroyed outside), and the time must
//                               not grow with <size>
//   payload/first/4-part        the first zmqPayload() of a 4-part image (the JSON text of the
//                               document and the buffer list), with its heap allocations
//   payload/again/4-part        a later zmqPayload() of the same image: the cached record
#include "alloc_counter.h"
#include "documents.h"

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

using namespace ostrel_bench;

constexpr int kParts = 4;

// Four source buffers of one part each, filled once (a gradient, so no page is left untouched).
const std::vector<std::vector<std::uint8_t>>& sources() {
    static const std::vector<std::vector<std::uint8_t>> buffers = [] {
        std::vector<std::vector<std::uint8_t>> built(kParts);
        for (int part = 0; part < kParts; ++part) {
            built[part].resize(kPartBytes);
            for (std::uint64_t i = 0; i < kPartBytes; ++i) {
                built[part][i] = static_cast<std::uint8_t>(i * 7 + static_cast<unsigned>(part));
            }
        }
        return built;
    }();
    return buffers;
}

// The details a plug-in would build for one frame; built once, outside every timed region.
const std::vector<sdk::ImageDetail>& details() {
    static const std::vector<sdk::ImageDetail> built = [] {
        std::vector<sdk::ImageDetail> list;
        for (int part = 0; part < kParts; ++part) {
            list.push_back(makeDetail(part, 1));
        }
        return list;
    }();
    return built;
}

// CPU time of the calling thread, in seconds: unlike the wall clock, it does not count the time
// that other processes of a shared machine take the processor away.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Builds an image from four parts with the copying addImagePart, then destroys it.
void assembleCopying(const std::vector<std::vector<std::uint8_t>>& source,
                     const std::vector<sdk::ImageDetail>& detail) {
    auto image = std::make_unique<sdk::Image>();
    for (int part = 0; part < kParts; ++part) {
        image->addImagePart(source[part].data(), kPartBytes, detail[part]);
    }
    benchmark::DoNotOptimize(image->buffer(kParts - 1));
    benchmark::ClobberMemory();
}

// The same necessary work by hand: four arrays allocated and filled with memcpy, then released.
void assembleByHand(const std::vector<std::vector<std::uint8_t>>& source) {
    std::array<std::uint8_t*, kParts> parts{};
    for (int part = 0; part < kParts; ++part) {
        parts[part] = new std::uint8_t[kPartBytes];
        std::memcpy(parts[part], source[part].data(), kPartBytes);
    }
    benchmark::DoNotOptimize(parts[kParts - 1]);
    benchmark::ClobberMemory();
    for (auto* bytes : parts) {
        delete[] bytes;
    }
}

// Both ways in every iteration, in turns (which goes first alternates), each timed by the
// thread's CPU clock: copying 32 MiB is bound by memory bandwidth, which other tenants of a
// shared machine change from one moment to the next, and pairing the two keeps that out of
// their ratio. The time reported is the copying addImagePart's; the counters hold both.
void BM_AssemblyCopyVsByHand(benchmark::State& state) {
    const auto& source = sources();
    const auto& detail = details();
    double copying = 0;
    double byHand = 0;
    bool copyingFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool copy = (turn == 0) == copyingFirst;
            const double start = threadSeconds();
            if (copy) {
                assembleCopying(source, detail);
            } else {
                assembleByHand(source);
            }
            const double took = threadSeconds() - start;
            (copy ? copying : byHand) += took;
            if (copy) {
                state.SetIterationTime(took);
            }
        }
        copyingFirst = !copyingFirst;
    }
    const auto perIteration = benchmark::Counter::kAvgIterations;
    state.counters["copy_ns"] = benchmark::Counter(copying * 1e9, perIteration);
    state.counters["new_memcpy_ns"] = benchmark::Counter(byHand * 1e9, perIteration);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kParts *
                            static_cast<std::int64_t>(kPartBytes));
}

// Only the adopting calls are timed, by the thread's CPU clock; allocating the parts (left
// uninitialised: adopting never reads them) and destroying the images happen outside. The kernel
// work of allocating large buffers (mmap) leaves the caches cold, so the calls are timed for a
// batch of images at once, which spreads that over many images; the reported time is per image
// (four calls).
void BM_AssemblyAdopt(benchmark::State& state) {
    constexpr int kImages = 8;
    const auto partBytes = static_cast<std::uint64_t>(state.range(0));
    const auto& detail = details();
    for (auto _ : state) {
        std::array<std::unique_ptr<sdk::Image>, kImages> images;
        std::array<std::array<std::unique_ptr<sdk::ImageData>, kParts>, kImages> parts;
        // The parts first, then the images: the small allocations that adopting makes then do
        // not sit between the kernel's mappings of large parts.
        for (auto& image : parts) {
            for (auto& part : image) {
                part = std::make_unique<sdk::ImageData>(partBytes);
            }
        }
        for (auto& image : images) {
            image = std::make_unique<sdk::Image>();
        }
        // Bring what the calls touch back into the caches after the kernel's work: the images,
        // the parts, and the code and allocator paths of adopting (on a scratch image of tiny
        // parts).
        for (int i = 0; i < kImages; ++i) {
            benchmark::DoNotOptimize(images[i]->count());
            for (const auto& part : parts[i]) {
                benchmark::DoNotOptimize(part->size());
            }
        }
        {
            sdk::Image scratch;
            for (int part = 0; part < kParts; ++part) {
                scratch.addImagePart(std::make_unique<sdk::ImageData>(1), detail[part]);
            }
        }
        const double start = threadSeconds();
        for (int i = 0; i < kImages; ++i) {
            for (int part = 0; part < kParts; ++part) {
                images[i]->addImagePart(std::move(parts[i][part]), detail[part]);
            }
        }
        const double stop = threadSeconds();
        benchmark::DoNotOptimize(images[kImages - 1]->buffer(kParts - 1));
        state.SetIterationTime((stop - start) / kImages);
    }
    state.counters["part_bytes"] = static_cast<double>(partBytes);
}

// Images with small parts: the payload lists addresses, so the part size does not matter to it.
std::vector<std::unique_ptr<sdk::Image>> payloadImages(std::size_t count) {
    static const std::uint8_t pixels[16] = {};
    std::vector<std::unique_ptr<sdk::Image>> images;
    images.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        images.push_back(makeImage(kParts, static_cast<std::uint32_t>(i), pixels, sizeof pixels));
    }
    return images;
}

void BM_PayloadFirst(benchmark::State& state) {
    constexpr std::size_t kBatch = 256;
    std::vector<std::unique_ptr<sdk::Image>> images;
    std::size_t next = kBatch;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            images = payloadImages(kBatch);
            next = 0;
            state.ResumeTiming();
        }
        sdk::Image& image = *images[next++];
        const std::uint64_t before = allocationCount();
        const auto& payload = image.zmqPayload();
        allocations += allocationCount() - before;
        benchmark::DoNotOptimize(payload->metadataJson.data());
    }
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_PayloadAgain(benchmark::State& state) {
    auto images = payloadImages(1);
    sdk::Image& image = *images[0];
    image.zmqPayload();
    const std::uint64_t before = allocationCount();
    for (auto _ : state) {
        const auto& payload = image.zmqPayload();
        benchmark::DoNotOptimize(payload.get());
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - before),
                                                  benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(BM_AssemblyCopyVsByHand)
    ->Name("assembly/copy-vs-new-memcpy/4x8MiB")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AssemblyAdopt)
    ->Name("assembly/adopt")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Arg(64 << 20)
    // The timed part is a small share of an iteration, so a fixed count bounds the run time.
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PayloadFirst)->Name("payload/first/4-part");
BENCHMARK(BM_PayloadAgain)->Name("payload/again/4-part");

int main(int argc, char** argv) {
    // The C library's allocator adapts to the sizes it sees: by default it maps a large block
    // afresh or takes it from the heap, and returns freed memory to the system or keeps it,
    // depending on what was freed before, so the same loop runs with or without page faults
    // depending on which benchmark ran before it (and compare runs them in a random order). Fixed
    // thresholds make every run alike: parts up to 32 MiB come from the heap, which keeps what
    // is freed, and the heap is touched once up front, so no benchmark meets a fresh page there.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    {
        constexpr std::size_t kHeapBytes = std::size_t{384} << 20;
        std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
        for (std::size_t used = 0; used < kHeapBytes; used += kPartBytes) {
            blocks.emplace_back(new std::uint8_t[kPartBytes]);
            std::memset(blocks.back().get(), 0, kPartBytes);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
