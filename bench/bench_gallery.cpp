#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/galleryData.h"
#include "common/syntheticFaces.h"
#include "engine/FaceRecognition.h"
#include "gallery/FaceGallery.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kBatches = 10;

// The score shapes by benchmark argument: 0 look-alike, 1 model A, 2 model B.
const synthetic::Shape& shapeOf(std::int64_t arg) {
    static const synthetic::Shape* const shapes[] = {&synthetic::kLookAlike, &synthetic::kModelA,
                                                     &synthetic::kModelB};
    return *shapes[arg];
}

std::vector<fcgallery::NewFace> batchOf(const std::vector<synthetic::Face>& faces, int index,
                                        int size = kBatch) {
    return asBatch(faces, static_cast<std::size_t>(index) * size,
                   static_cast<std::size_t>(index + 1) * size);
}

// Initialises engine with the shape's score map; false (and the benchmark
// marked failed) when the model refuses.
bool start(FaceRecognition& engine, const synthetic::Shape& shape, benchmark::State& state) {
    std::string config = modelConfigOf(shape);
    if (engine.itf_tov_Init(config.data()) == fcgallery::kFeatureLength) return true;
    state.SkipWithError("the stand-in model refused its configuration");
    return false;
}

// A gallery of 10,000 faces grown in batches of 1,000, its persons
// photographed throughout: the faces and the gallery after nine batches,
// built once per shape.
struct Grown {
    std::vector<synthetic::Face> faces;
    fcgallery::FaceGallery afterNine;
};

const Grown& grown(FaceRecognition& engine, std::int64_t shape) {
    static std::map<std::int64_t, Grown> cache;
    const auto known = cache.find(shape);
    if (known != cache.end()) return known->second;
    Grown& g = cache[shape];
    g.faces = synthetic::gallery(kBatches * kBatch, shapeOf(shape), 7);
    for (int b = 0; b + 1 < kBatches; ++b) g.afterNine.addBatch(engine, batchOf(g.faces, b));
    return g;
}

// The gallery without its unclustered faces: as many persons, nothing to
// reload, so that a batch into it loads the batch alone.
fcgallery::FaceGallery withoutUnclustered(const fcgallery::FaceGallery& g) {
    nlohmann::json state = nlohmann::json::parse(g.toJson());
    const std::vector<int> waiting = g.unclustered();
    const std::set<int> out(waiting.begin(), waiting.end());
    nlohmann::json kept = nlohmann::json::array();
    for (const nlohmann::json& face : state["faces"])
        if (out.count(face["id"].get<int>()) == 0) kept.push_back(face);
    state["faces"] = kept;
    return fcgallery::FaceGallery::fromJson(state.dump(), "bench");
}

void countersOf(benchmark::State& state, const fcgallery::FaceGallery& before,
                const fcgallery::RequestReport& report);

// Times batch into copies of before (the copy untimed), then releases engine.
void timeBatch(benchmark::State& state, FaceRecognition& engine,
               const fcgallery::FaceGallery& before, const std::vector<fcgallery::NewFace>& batch) {
    fcgallery::RequestReport report;
    for (auto _ : state) {
        state.PauseTiming();
        fcgallery::FaceGallery into = before;
        state.ResumeTiming();
        report = into.addBatch(engine, batch);
        benchmark::DoNotOptimize(report);
    }
    countersOf(state, before, report);
    engine.itf_tov_Release();
}

void countersOf(benchmark::State& state, const fcgallery::FaceGallery& before,
                const fcgallery::RequestReport& report) {
    state.counters["gallery_faces"] = static_cast<double>(before.faceCount());
    state.counters["persons"] = static_cast<double>(before.persons().size());
    state.counters["loaded"] = report.faces;
    state.counters["reloaded"] = report.reloaded;
    state.counters["handed_back"] = report.handedBack;
    // The engine's request (load, cluster, map) of the last run; the rest of
    // the time is the gallery's own scan, bar, link and placement.
    state.counters["request_ms"] = report.seconds * 1000.0;
}

// The first (k = 1) or the tenth (k = 10) batch of 1,000 faces of one
// gallery of 10,000 (shape = range(0)) into the gallery grown by the
// batches before it.
void BM_GalleryBatch(benchmark::State& state) {
    const int k = static_cast<int>(state.range(1));
    FaceRecognition engine{};
    if (!start(engine, shapeOf(state.range(0)), state)) return;
    const Grown& g = grown(engine, state.range(0));
    const fcgallery::FaceGallery before = k == 1 ? fcgallery::FaceGallery() : g.afterNine;
    const std::vector<fcgallery::NewFace> batch = batchOf(g.faces, k - 1);
    timeBatch(state, engine, before, batch);
}
BENCHMARK(BM_GalleryBatch)
    ->ArgsProduct({{0, 1, 2}, {1, 10}})
    ->ArgNames({"shape", "batch"})
    ->Unit(benchmark::kMillisecond);

// The tenth batch's faces as a first batch into a gallery that holds as many
// persons and no unclustered face: the cost the tenth batch is held to
// (at most 1.5 times this).
void BM_GalleryBatchIntoPersons(benchmark::State& state) {
    FaceRecognition engine{};
    if (!start(engine, shapeOf(state.range(0)), state)) return;
    const Grown& g = grown(engine, state.range(0));
    const fcgallery::FaceGallery before = withoutUnclustered(g.afterNine);
    const std::vector<fcgallery::NewFace> batch = batchOf(g.faces, kBatches - 1);
    timeBatch(state, engine, before, batch);
}
BENCHMARK(BM_GalleryBatchIntoPersons)
    ->ArgsProduct({{0, 1, 2}})
    ->ArgNames({"shape"})
    ->Unit(benchmark::kMillisecond);

// Quality of n faces (shape = range(0), n = range(1)) in one request, two
// batches, ten batches and after consolidating the ten: BCubed F of each as
// counters, and identify on one held-out face of each person of three faces
// or more (the rest in two batches): shares named right and wrong.
void BM_GalleryQuality(benchmark::State& state) {
    const synthetic::Shape& shape = shapeOf(state.range(0));
    const int n = static_cast<int>(state.range(1));
    FaceRecognition engine{};
    if (!start(engine, shape, state)) return;
    const std::vector<synthetic::Face> faces = synthetic::gallery(n, shape, 11);
    const std::vector<int> truth = truthOf(faces);
    const auto f = [&](const fcgallery::FaceGallery& g) {
        return synthetic::bcubedF(galleryLabels(g, faces), truth);
    };
    std::map<std::string, double> scores;
    for (auto _ : state) {
        for (int batches : {1, 2, 10}) {
            fcgallery::FaceGallery g;
            for (int b = 0; b < batches; ++b)
                g.addBatch(engine, asBatch(faces, faces.size() * b / batches,
                                           faces.size() * (b + 1) / batches));
            scores["F_" + std::to_string(batches)] = f(g);
            if (batches == 10) {
                g.consolidate(engine);
                scores["F_consolidated"] = f(g);
            }
        }
    }
    for (const auto& [name, value] : scores) state.counters[name] = value;
    state.counters["gap_2"] = scores["F_1"] - scores["F_2"];
    state.counters["gap_10"] = scores["F_1"] - scores["F_10"];
    engine.itf_tov_Release();
}
BENCHMARK(BM_GalleryQuality)
    ->ArgsProduct({{1, 2}, {600, 2500}})
    ->ArgNames({"shape", "faces"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One consolidation over a gallery of n faces grown in batches of 1,000.
void BM_GalleryConsolidate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<synthetic::Face> faces = synthetic::gallery(n, 8);
    FaceRecognition engine{};
    if (!start(engine, synthetic::kLookAlike, state)) return;
    fcgallery::FaceGallery grownGallery;
    for (int b = 0; b * kBatch < n; ++b) grownGallery.addBatch(engine, batchOf(faces, b));
    for (auto _ : state) {
        state.PauseTiming();
        fcgallery::FaceGallery g = grownGallery;
        state.ResumeTiming();
        benchmark::DoNotOptimize(g.consolidate(engine));
    }
    state.counters["face_pairs"] = static_cast<double>(n) * (n - 1) / 2;
    engine.itf_tov_Release();
}
BENCHMARK(BM_GalleryConsolidate)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
