/*
 * Times k-means, cluster merging and spectral clustering on made-up galleries with eight faces per
 * person. Inputs are built from fixed seeds before the timed loop, so repeated runs at one size
 * see the same data. The merge and spectral benchmarks share one kernel generator; the spectral
 * ones also threshold that kernel and take the cluster count and starting labels from it before
 * timing begins. Sizes and settings arrive through the registered arguments, and counters put
 * figures such as k beside the times.
 */
#include <benchmark/benchmark.h>

#include <cstddef>

#include "clustering/kernelClustering.h"
#include "clustering/kmeans.h"
#include "clustering/mergeCluster.h"
#include "common/Prng.h"
#include "numeric/ThreadPool.h"
#include "numeric/Vec.h"
#include "numeric/vectorOps.h"

namespace {

constexpr int kPersonSize = 8;  // faces per person in the synthetic galleries

// A face kernel: 1 on the diagonal, high within a person, mostly low across.
Mat<float> galleryKernel(std::size_t n) {
    Prng rng(23);
    Mat<float> k(n, Vec<float>(n, 1.0f));
    // Only pairs below the diagonal are drawn, then mirrored, so the diagonal keeps its initial 1
    // and the matrix is symmetric. The two ranges overlap from 0.72 to 0.8, so a value there does
    // not tell whether both faces are one person.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            k[i][j] = k[j][i] = i / kPersonSize == j / kPersonSize ? rng.uniform(0.72f, 0.95f)
                                                                   : rng.uniform(0.3f, 0.8f);
    return k;
}

// Every person split into two clusters of half its faces.
Vec<int> halfPersonLabels(std::size_t n) {
    Vec<int> labels(n);
    // Faces 0 to 3 get label 0 and faces 4 to 7 get label 1; together they are person 0.
    for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<int>(i / (kPersonSize / 2));
    return labels;
}

// Unit rows in k dimensions scattered around k directions, like a spectral embedding.
void BM_KmeansEmbedding(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // Rounds up so that an incomplete last person still has a direction: 500 faces give k = 63,
    // and face 499 uses column 62. Rounding down would put data[i][c] past the end of the row.
    const int k = static_cast<int>((n + kPersonSize - 1) / kPersonSize);
    Prng rng(5);
    Mat<float> data(n, Vec<float>(static_cast<std::size_t>(k), 0.0f));
    Vec<int> init(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int c = static_cast<int>(i / kPersonSize);
        for (float& x : data[i]) x = rng.uniform(-0.1f, 0.1f);
        data[i][c] += 1.0f;
        // About a quarter of the faces start in a randomly drawn cluster, which may happen to be
        // their own; the others start in the right one.
        init[i] = rng.below(4) == 0 ? static_cast<int>(rng.below(static_cast<uint32_t>(k))) : c;
    }
    // Must come after the noise and the added 1, since both change a row's length.
    normalize(data);
    Vec<int> labels;
    for (auto _ : state) {
        kmeans(data, k, init, labels);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["k"] = k;
}
BENCHMARK(BM_KmeansEmbedding)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// One merging pass over a gallery split into pairs of half-persons.
void BM_MergeClusterPass(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Mat<float> kernel = galleryKernel(n);
    const Vec<int> split = halfPersonLabels(n);
    int joins = 0;
    for (auto _ : state) {
        // Each iteration starts again from the half-persons; labels left by the previous pass
        // would already be joined. This copy is timed too.
        Vec<int> labels = split;
        joins = mergeClusterPass(kernel, labels);
        benchmark::DoNotOptimize(labels.data());
    }
    // Clusters before the pass, 125 for 500 faces; joins comes from the last iteration.
    state.counters["clusters"] = static_cast<double>(n / (kPersonSize / 2));
    state.counters["joins"] = joins;
}
BENCHMARK(BM_MergeClusterPass)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The exported by-value form copies the kernel on every call.
void BM_MergeClusterByValue(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // The same input as in BM_MergeClusterPass, so the two times can be compared. At 2000 faces
    // the kernel holds 4 million floats, 16 MB.
    const Mat<float> kernel = galleryKernel(n);
    const Vec<int> split = halfPersonLabels(n);
    for (auto _ : state) {
        Vec<int> labels = split;
        benchmark::DoNotOptimize(MergeCluster(kernel, labels));
    }
}
BENCHMARK(BM_MergeClusterByValue)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_SpectralClustering(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Mat<float> kernel = galleryKernel(n);
    thresholding(kernel, 0.75f);
    Vec<int> init;
    // k and init must come from the same thresholded kernel, because the clustering call takes
    // them together.
    const int k = kernelToLabels(kernel, init, 0.7f);
    Vec<int> labels;
    for (auto _ : state) {
        spectralClustering(kernel, k, init, labels);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["k"] = k;
}
BENCHMARK(BM_SpectralClustering)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

// With settings: range(1) 0 Jacobi, 1 top-k; range(2) lanes.
void BM_SpectralClusteringOptions(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    Mat<float> kernel = galleryKernel(n);
    thresholding(kernel, 0.75f);
    Vec<int> init;
    const int k = kernelToLabels(kernel, init, 0.7f);
    // Created outside the loop, so starting the pool is not timed. options holds plain pointers to
    // pool and stats, so both must outlive the loop.
    ThreadPool pool(static_cast<int>(state.range(2)));
    EigenStats stats;
    SpectralOptions options;
    options.solver = state.range(1) == 0 ? EigenSolver::Jacobi : EigenSolver::TopK;
    options.pool = &pool;
    options.stats = &stats;
    Vec<int> labels;
    for (auto _ : state) {
        spectralClustering(kernel, k, init, labels, options);
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["k"] = k;
    state.counters["rotations"] = static_cast<double>(stats.rotations);
}
BENCHMARK(BM_SpectralClusteringOptions)
    ->ArgsProduct({{300}, {0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond);
// Two sizes, two solvers and two lane counts give eight runs of one iteration each. A filter such
// as ^BM_ leaves them out because of the name's prefix.
BENCHMARK(BM_SpectralClusteringOptions)
    ->Name("Large/BM_SpectralClusteringOptions")
    ->ArgsProduct({{1000, 2500}, {0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
