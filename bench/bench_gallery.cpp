#include <benchmark/benchmark.h>

#include <vector>

#include "common/syntheticFaces.h"
#include "engine/FaceRecognition.h"
#include "gallery/FaceGallery.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kBatches = 10;

std::vector<fcgallery::NewFace> batchOf(const std::vector<synthetic::Face>& faces, int index) {
    std::vector<fcgallery::NewFace> batch;
    for (int i = index * kBatch; i < (index + 1) * kBatch; ++i)
        batch.push_back({faces[i].id, faces[i].feature});
    return batch;
}

// Initialises engine with the stand-in model; false (and the benchmark
// marked failed) when the model refuses.
bool start(FaceRecognition& engine, benchmark::State& state) {
    char config[] = "standin-v1";
    if (engine.itf_tov_Init(config) == fcgallery::kFeatureLength) return true;
    state.SkipWithError("the stand-in model refused its configuration");
    return false;
}

// The cost of the k-th batch of 1,000 faces (k = range(0)) of one gallery of
// 10,000 faces, its persons photographed throughout, into the gallery grown
// by the batches before it: a batch's cost follows the batch and the number
// of persons, not the gallery.
void BM_GalleryBatch(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    const std::vector<synthetic::Face> faces = synthetic::gallery(kBatches * kBatch, 7);
    FaceRecognition engine{};
    if (!start(engine, state)) return;
    fcgallery::FaceGallery grown;
    for (int b = 0; b + 1 < k; ++b) grown.addBatch(engine, batchOf(faces, b));
    const std::vector<fcgallery::NewFace> last = batchOf(faces, k - 1);
    fcgallery::RequestReport report;
    for (auto _ : state) {
        state.PauseTiming();
        fcgallery::FaceGallery g = grown;
        state.ResumeTiming();
        report = g.addBatch(engine, last);
        benchmark::DoNotOptimize(report);
    }
    state.counters["gallery_faces"] = static_cast<double>(grown.faceCount());
    state.counters["persons"] = static_cast<double>(grown.persons().size());
    state.counters["loaded"] = report.faces;
    state.counters["handed_back"] = report.handedBack;
    engine.itf_tov_Release();
}
BENCHMARK(BM_GalleryBatch)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// One consolidation over a gallery of n faces grown in batches of 1,000.
void BM_GalleryConsolidate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<synthetic::Face> faces = synthetic::gallery(n, 8);
    FaceRecognition engine{};
    if (!start(engine, state)) return;
    fcgallery::FaceGallery grown;
    for (int b = 0; b * kBatch < n; ++b) grown.addBatch(engine, batchOf(faces, b));
    for (auto _ : state) {
        state.PauseTiming();
        fcgallery::FaceGallery g = grown;
        state.ResumeTiming();
        benchmark::DoNotOptimize(g.consolidate(engine));
    }
    state.counters["face_pairs"] = static_cast<double>(n) * (n - 1) / 2;
    engine.itf_tov_Release();
}
BENCHMARK(BM_GalleryConsolidate)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
