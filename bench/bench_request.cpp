#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/FaceRecognition.h"
#include "galleryFeatures.h"

namespace {

using benchgallery::galleryFeatures;

constexpr int kFeatureLength = 256;

// Initialises engine with the stand-in model; false (and the benchmark
// marked failed) when the model refuses.
bool start(FaceRecognition& engine, benchmark::State& state) {
    char config[] = "standin-v1";
    if (engine.itf_tov_Init(config) == kFeatureLength) return true;
    state.SkipWithError("the stand-in model refused its configuration");
    return false;
}

void loadAll(FaceRecognition& engine, std::vector<float>& features, int firstId) {
    const std::size_t n = features.size() / kFeatureLength;
    for (std::size_t i = 0; i < n; ++i)
        engine.itf_tov_loadFaceFeature(&features[i * kFeatureLength],
                                       firstId + static_cast<int>(i));
}

// One request over the given faces: load, cluster with the existing clusters
// (may be null), read the result back and release it. Returns the number of
// clusters reported.
int request(FaceRecognition& engine, std::vector<float>& features, int firstId,
            itf_tov_clusterinfo* existing) {
    loadAll(engine, features, firstId);
    engine.itf_tov_runClustering(existing);
    itf_tov_clusterinfo list{0, nullptr};
    const int clusters = engine.itf_tov_getClusterInfo(&list);
    engine.itf_tov_releaseClusterInfo(&list);
    return clusters;
}

// One whole request without existing clusters: load, cluster, read the
// result back and release it. The only matching calls are the kernel's.
void BM_Request(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<float> features = galleryFeatures(n, 41);
    FaceRecognition engine;
    if (!start(engine, state)) return;
    int clusters = 0;
    for (auto _ : state) clusters = request(engine, features, 0, nullptr);
    engine.itf_tov_Release();
    state.counters["faces"] = static_cast<double>(n);
    state.counters["matching_calls"] = static_cast<double>(n * (n - 1) / 2);
    state.counters["clusters"] = clusters;
}
BENCHMARK(BM_Request)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// A second request over new faces of the same persons, with the first
// request's result handed back: the merge adds matching calls for the
// unclustered faces, the cluster pairs and the fused groups on top of the
// kernel's, which are counted here.
void BM_RequestWithExistingClusters(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<float> first = galleryFeatures(n, 41);
    std::vector<float> second = galleryFeatures(n, 41);
    SplitMix64 jitter(7);
    for (float& x : second) x += jitter.uniform(-0.01f, 0.01f);
    FaceRecognition engine;
    if (!start(engine, state)) return;
    loadAll(engine, first, 0);
    engine.itf_tov_runClustering(nullptr);
    itf_tov_clusterinfo existing{0, nullptr};
    engine.itf_tov_getClusterInfo(&existing);

    int clusters = 0;
    for (auto _ : state) clusters = request(engine, second, static_cast<int>(n), &existing);
    state.counters["existing"] = existing.count;
    engine.itf_tov_releaseClusterInfo(&existing);
    engine.itf_tov_Release();
    state.counters["faces"] = static_cast<double>(n);
    state.counters["kernel_matching_calls"] = static_cast<double>(n * (n - 1) / 2);
    state.counters["clusters"] = clusters;
}
BENCHMARK(BM_RequestWithExistingClusters)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
