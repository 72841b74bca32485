#include <benchmark/benchmark.h>

#include <cstddef>
#include <set>
#include <utility>

#include "common/FaceClusteringSystemAccess.h"
#include "numeric/Vec.h"
#include "system/FaceClusteringSystem.h"
#include "tools/prng.h"

namespace {

constexpr float kPassThreshold = 0.75f;  // what the pipeline passes to both stages

// A gallery kernel: persons of 1 to 12 faces in a shuffled row order, alike
// within a person (0.7 .. 0.98, so some clusters split and join again) and
// mostly unlike across (0 .. 0.6, now and then up to 0.8).
Mat<float> galleryKernel(std::size_t n) {
    SplitMix64 rng(97);
    Vec<int> person;
    for (int p = 0; person.size() < n; ++p)
        for (int f = 1 + static_cast<int>(rng.below(12)); f > 0 && person.size() < n; --f)
            person.push_back(p);
    for (std::size_t a = n - 1; a > 0; --a)
        std::swap(person[a], person[rng.below(static_cast<uint32_t>(a + 1))]);

    Mat<float> k(n, Vec<float>(n, 1.0f));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            float s;
            if (person[i] == person[j]) {
                s = rng.uniform(0.7f, 0.98f);
            } else {
                s = rng.below(50) == 0 ? rng.uniform(0.6f, 0.8f) : rng.uniform(0.0f, 0.6f);
            }
            k[i][j] = k[j][i] = s;
        }
    return k;
}

void countClusters(benchmark::State& state, const Vec<int>& labels) {
    std::set<int> clusters;
    int clustered = 0;
    for (int l : labels) {
        if (l < 0) continue;
        clusters.insert(l);
        ++clustered;
    }
    state.counters["clusters"] = static_cast<double>(clusters.size());
    state.counters["clustered"] = clustered;
}

// A system holding the gallery kernel of n faces; no model is needed.
struct Gallery {
    explicit Gallery(std::size_t n) {
        system.init(nullptr);
        FaceClusteringSystemAccess(system).setKernel(galleryKernel(n));
    }
    FaceClusteringSystem system;
};

// One clustering pass: initial clustering, then the refinement with its five
// split-and-merge cycles, pruning and the cluster table.
void BM_Pass(benchmark::State& state) {
    Gallery gallery(static_cast<std::size_t>(state.range(0)));
    FaceClusteringSystem& system = gallery.system;
    Vec<int> labels;
    for (auto _ : state) {
        system.clustering(labels, kPassThreshold);
        system.refineClustering(labels, Mat<int>(), kPassThreshold, true);
        benchmark::DoNotOptimize(labels.data());
    }
    countClusters(state, labels);
}
BENCHMARK(BM_Pass)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// The refinement alone, from the initial labels, without the spectral step.
void BM_Refinement(benchmark::State& state) {
    Gallery gallery(static_cast<std::size_t>(state.range(0)));
    FaceClusteringSystem& system = gallery.system;
    Vec<int> initial;
    system.clustering(initial, kPassThreshold);
    Vec<int> labels;
    for (auto _ : state) {
        labels = initial;
        system.refineClustering(labels, Mat<int>(), kPassThreshold, true);
        benchmark::DoNotOptimize(labels.data());
    }
    countClusters(state, labels);
}
BENCHMARK(BM_Refinement)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
