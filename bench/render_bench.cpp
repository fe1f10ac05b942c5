// Metadata rendering: Object::toString against RapidJSON's Writer, nlohmann-json's dump() and a
// memcpy of the text (the floor), on the documents a host renders for every image.
//
// Documents:
//   4-part    the ImageMetadata document of a 4-part image (the usual multi-part camera)
//   64-part   the same with 64 parts (a large multi-part image)
//   metadata  one detail's metadata Object: the tree every addMetadata call renders, and the
//             only one whose numbers are not inside nested texts (doubles, ints, a bool)
//
// Before anything is timed, main() checks that RapidJSON writes exactly our text and that
// nlohmann-json reads our text back as the values the plug-in stored; it exits with status 1
// when a check fails, so a fast but wrong renderer never produces a number.
#include "alloc_counter.h"
#include "documents.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ostrel_bench;

struct Document {
    std::string name;
    std::unique_ptr<sdk::Image> image; // the image of the document, when it has one
    std::shared_ptr<sdk::Object> object;
    std::vector<std::vector<Field>> partFieldsOf;
    std::vector<Field> customFields;
    rapidjson::Document rapid;
    nlohmann::json nlohmann;
    std::string text;
};

std::unique_ptr<Document> imageDocument(const std::string& name, int parts) {
    constexpr std::uint32_t sequence = 4711;
    const std::uint8_t pixels[16] = {};
    auto document = std::make_unique<Document>();
    document->name = name;
    // The buffers' bytes never reach the document; small ones keep the set-up quick.
    document->image = makeImage(parts, sequence, pixels, sizeof pixels);
    document->object = document->image->metadata().object();
    for (int part = 0; part < parts; ++part) {
        document->partFieldsOf.push_back(detailFields(part, sequence));
    }
    document->customFields = imageFields(sequence);
    return document;
}

std::unique_ptr<Document> metadataDocument() {
    auto document = std::make_unique<Document>();
    document->name = "metadata";
    document->object = detailMetadataObject(makeDetail(0, 4711));
    return document;
}

std::vector<std::unique_ptr<Document>>& documents() {
    static std::vector<std::unique_ptr<Document>> all = [] {
        std::vector<std::unique_ptr<Document>> built;
        built.push_back(imageDocument("4-part", 4));
        built.push_back(imageDocument("64-part", 64));
        built.push_back(metadataDocument());
        for (auto& document : built) {
            toRapidJson(document->object, document->rapid);
            document->nlohmann = toNlohmann(document->object);
            document->text = sdk::Object::toString(document->object);
        }
        return built;
    }();
    return all;
}

// Times \p renderOnce, which writes the text of \p document once and hands it to
// benchmark::DoNotOptimize, and reports the bytes of text per second, the heap allocations per
// text (counter allocs) and the text's size. Every renderer goes through here, so all are
// measured alike.
template <typename RenderOnce>
void timeRendering(benchmark::State& state, const Document& document, RenderOnce&& renderOnce) {
    const std::uint64_t before = allocationCount();
    for (auto _ : state) {
        renderOnce();
        benchmark::ClobberMemory();
    }
    const std::uint64_t allocations = allocationCount() - before;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(document.text.size()));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["text_bytes"] = static_cast<double>(document.text.size());
}

void renderOstrel(benchmark::State& state, const Document* document) {
    timeRendering(state, *document, [document] {
        std::string text = sdk::Object::toString(document->object);
        benchmark::DoNotOptimize(text.data());
    });
}

// A new buffer per text, as a caller that hands the text on must have.
void renderRapidJson(benchmark::State& state, const Document* document) {
    timeRendering(state, *document, [document] {
        rapidjson::StringBuffer buffer;
        writeRapidJson(document->rapid, buffer);
        benchmark::DoNotOptimize(buffer.GetString());
    });
}

// One buffer reused for every text: RapidJSON's best case, no allocation at all.
void renderRapidJsonReused(benchmark::State& state, const Document* document) {
    rapidjson::StringBuffer buffer;
    timeRendering(state, *document, [document, &buffer] {
        buffer.Clear();
        writeRapidJson(document->rapid, buffer);
        benchmark::DoNotOptimize(buffer.GetString());
    });
}

void renderNlohmann(benchmark::State& state, const Document* document) {
    timeRendering(state, *document, [document] {
        std::string text = document->nlohmann.dump();
        benchmark::DoNotOptimize(text.data());
    });
}

// The floor: copying the finished text into a buffer that already exists.
void renderMemcpy(benchmark::State& state, const Document* document) {
    std::vector<char> target(document->text.size());
    timeRendering(state, *document, [document, &target] {
        std::memcpy(target.data(), document->text.data(), document->text.size());
        benchmark::DoNotOptimize(target.data());
    });
}

} // namespace

int main(int argc, char** argv) {
    for (const auto& document : documents()) {
        const std::string problem =
            checkDocument(document->object, document->partFieldsOf, document->customFields);
        if (!problem.empty()) {
            std::fprintf(stderr, "render_bench: document %s: %s\n", document->name.c_str(),
                         problem.c_str());
            return 1;
        }
    }

    const std::pair<const char*, void (*)(benchmark::State&, const Document*)> renderers[] = {
        {"ostrel", renderOstrel},
        {"rapidjson", renderRapidJson},
        {"rapidjson-reused", renderRapidJsonReused},
        {"nlohmann", renderNlohmann},
        {"memcpy", renderMemcpy},
    };
    for (const auto& document : documents()) {
        for (const auto& [name, function] : renderers) {
            benchmark::RegisterBenchmark(("render/" + document->name + "/" + name).c_str(),
                                         function, document.get());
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
