#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

#include "common/syntheticFaces.h"
#include "common/syntheticGallery.h"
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

// The galleries of BM_FastOverExact: 0 and 1 shaped like two real models
// (well separated, and dense with a shifted score scale), 2 the top-k
// solver's hard case (257 tight persons the kernel keeps wholly apart, face i
// of person i % 257, noise 0.25 / 16 per value), 3 the same with 40 persons.
SyntheticGallery modeGallery(int shape, std::size_t n) {
    if (shape >= 2) return interleavedGallery(n, shape == 2 ? 257 : 40, 0.25f / 16.0f, 2051);
    return syntheticGallery(n, shape == 0 ? GalleryModel::Separated : GalleryModel::Dense, 2500);
}

// Seconds of one whole request in the given mode, and each face's cluster
// (-1 for none; faces are loaded with their gallery index as id).
double timedRequest(FaceRecognition& engine, const SyntheticGallery& g, int mode, int threads,
                    std::vector<int>& label) {
    const std::size_t n = g.person.size();
    engine.itf_tov_setClusteringMode(mode);
    engine.itf_tov_setThreadCount(threads);
    std::vector<float> features = g.features;
    const auto start = std::chrono::steady_clock::now();
    loadAll(engine, features, 0);
    engine.itf_tov_runClustering(nullptr);
    itf_tov_clusterinfo list{0, nullptr};
    engine.itf_tov_getClusterInfo(&list);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    label.assign(n, -1);
    for (int c = 0; c < list.count; ++c) {
        const itf_tov_clusteritem& item = list.items[c];
        for (int m = 0; m < item.memberCount; ++m)
            label[static_cast<std::size_t>(item.members[m])] = item.id;
    }
    engine.itf_tov_releaseClusterInfo(&list);
    return seconds.count();
}

// The exact and the fast mode on one gallery, in turn in every iteration, so
// that their ratio comes from one run on one machine: counters exact_s,
// fast_s (means), fast_over_exact, and each mode's BCubed F against the truth.
// Arguments: gallery (see modeGallery), faces, threads.
void BM_FastOverExact(benchmark::State& state) {
    const SyntheticGallery g =
        modeGallery(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const int threads = static_cast<int>(state.range(2));
    FaceRecognition engine;
    if (!start(engine, state)) return;
    double exact = 0.0, fast = 0.0;
    std::vector<int> exactLabel, fastLabel;
    for (auto _ : state) {
        exact += timedRequest(engine, g, FaceRecognition::kModeExact, threads, exactLabel);
        fast += timedRequest(engine, g, FaceRecognition::kModeFast, threads, fastLabel);
    }
    engine.itf_tov_Release();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["exact_s"] = exact / iterations;
    state.counters["fast_s"] = fast / iterations;
    state.counters["fast_over_exact"] = fast / exact;
    state.counters["bcubed_exact"] = synthetic::bcubedF(exactLabel, g.person);
    state.counters["bcubed_fast"] = synthetic::bcubedF(fastLabel, g.person);
}
// The short run's sizes: the hard case where Lanczos stalls, and both shapes.
BENCHMARK(BM_FastOverExact)
    ->ArgNames({"gallery", "faces", "threads"})
    ->Args({3, 240, 1})
    ->Args({0, 600, 1})
    ->Args({1, 600, 1})
    ->Unit(benchmark::kMillisecond);

// The sizes that take seconds per request: the hard case at 2,051 and 2,962
// faces, and 2,500 faces of both shapes, on one and four threads.
void BM_FastOverExactLarge(benchmark::State& state) { BM_FastOverExact(state); }
BENCHMARK(BM_FastOverExactLarge)
    ->ArgNames({"gallery", "faces", "threads"})
    ->ArgsProduct({{2}, {2051, 2962}, {1, 4}})
    ->ArgsProduct({{0, 1}, {2500}, {1, 4}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
