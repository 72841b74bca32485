#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "common/galleryKernel.h"
#include "numeric/ThreadPool.h"
#include "numeric/Vec.h"
#include "numeric/eigenDecomposition.h"
#include "numeric/jacobiEigen.h"
#include "numeric/vectorOps.h"
#include "tools/prng.h"

namespace {

// A degree-normalised-looking affinity: blocks of similar items (persons) with
// weak links between them, symmetric, scaled into [0, 1].
std::vector<float> galleryAffinity(int n) {
    SplitMix64 rng(17);
    const int personSize = 8;
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const bool same = i / personSize == j / personSize;
            const float x = i == j ? 1.0f
                            : same ? rng.uniform(0.75f, 0.95f)
                                   : (rng.below(10) == 0 ? 0.72f : 0.0f);
            a[i * n + j] = a[j * n + i] = x / personSize;
        }
    return a;
}

void BM_EigenDecomposition(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> a = galleryAffinity(n);
    // The outputs, n by n vectors and n values, are allocated once here, so the loop does not time
    // their allocation.
    std::vector<float> vectors(a.size()), values(n);
    for (auto _ : state) {
        eigenDecomposition(a.data(), vectors.data(), values.data(), n, 0.01f);
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_EigenDecomposition)->Arg(50)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

// The call spectral clustering makes (eps 0.01) at gallery scale. The sizes
// from 1000 up take seconds to minutes and are left out of the short test run.
void BM_EigenDecompositionGallery(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    SplitMix64 rng(23);
    std::vector<float> a = normalisedGalleryKernel(rng, n, 12, 0.4f, 0.72f);
    std::vector<float> vectors(a.size()), values(n);
    for (auto _ : state) {
        eigenDecomposition(a.data(), vectors.data(), values.data(), n, 0.01f);
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_EigenDecompositionGallery)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EigenDecompositionGallery)
    ->Name("Large/BM_EigenDecompositionGallery")
    ->Arg(1000)
    ->Arg(2500)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The solver spectral clustering uses, on a pool of range(1) lanes.
void BM_JacobiGallery(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    SplitMix64 rng(23);
    const std::vector<float> a = normalisedGalleryKernel(rng, static_cast<int>(n), 12, 0.4f, 0.72f);
    double off = 0.0;
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) off += double(a[i * n + j]) * double(a[i * n + j]);
    ThreadPool pool(static_cast<int>(state.range(1)));
    JacobiEigen jacobi;
    for (auto _ : state) {
        jacobi.reset(n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i; j < n; ++j) jacobi.upperRow(i)[j] = a[i * n + j];
        jacobi.solve(off, true, 0.01f, &pool, nullptr);
        benchmark::DoNotOptimize(jacobi.value(0));
    }
    state.counters["rotations"] = static_cast<double>(jacobi.rotations());
    state.counters["sweeps"] = jacobi.sweeps();
}
BENCHMARK(BM_JacobiGallery)->Args({300, 1})->Args({300, 4})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JacobiGallery)
    ->Name("Large/BM_JacobiGallery")
    ->ArgsProduct({{1000, 2500, 5000}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Scaling of the exact solver over lanes, as spectral clustering calls it (its
// leading vectors only): each round solves the same kernel
// on 1, 2, 4 and 8 lanes in turn (interleaved, so that a busy machine weighs
// on all alike); the best of the rounds per lane count, and its speed-up over
// one lane. range(1): 0 a gallery shaped like the separated model, 1 the
// dense one.
void BM_JacobiScaling(benchmark::State& state) {
    constexpr int kLanes[] = {1, 2, 4, 8};
    constexpr int kRounds = 2;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const GalleryModel model = state.range(1) == 0 ? GalleryModel::Separated : GalleryModel::Dense;
    const std::vector<float> a = modelGalleryKernel(n, model);
    // Spectral clustering wants one vector per leader group, about one per person.
    const std::size_t wanted = static_cast<std::size_t>(syntheticGallery(n, model, 5).persons);
    double off = 0.0;
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) off += double(a[i * n + j]) * double(a[i * n + j]);
    double best[std::size(kLanes)];
    for (double& b : best) b = 1e300;
    JacobiEigen jacobi;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (std::size_t l = 0; l < std::size(kLanes); ++l) {
                ThreadPool pool(kLanes[l]);
                jacobi.reset(n, wanted);
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = i; j < n; ++j) jacobi.upperRow(i)[j] = a[i * n + j];
                const auto start = std::chrono::steady_clock::now();
                jacobi.solve(off, true, 0.01f, &pool, nullptr);
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                best[l] = took.count() < best[l] ? took.count() : best[l];
                benchmark::DoNotOptimize(jacobi.value(0));
            }
    }
    for (std::size_t l = 0; l < std::size(kLanes); ++l) {
        const std::string lanes = std::to_string(kLanes[l]);
        state.counters["s_" + lanes] = best[l];
        if (l > 0) state.counters["x" + lanes] = best[0] / best[l];
    }
    state.counters["rotations"] = static_cast<double>(jacobi.rotations());
    state.counters["sweeps"] = jacobi.sweeps();
    state.counters["vectors"] = static_cast<double>(wanted);
    state.counters["logged"] = jacobi.logged();
}
BENCHMARK(BM_JacobiScaling)->Args({200, 0})->Args({200, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JacobiScaling)
    ->Name("Large/BM_JacobiScaling")
    ->ArgsProduct({{2500, 5000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_SquaredDist(benchmark::State& state) {
    const std::size_t d = static_cast<std::size_t>(state.range(0));
    SplitMix64 rng(3);
    Vec<float> a(d), b(d);
    for (std::size_t i = 0; i < d; ++i) {
        a[i] = rng.uniform(-1, 1);
        b[i] = rng.uniform(-1, 1);
    }
    for (auto _ : state) benchmark::DoNotOptimize(squaredDist(a, b));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d));
}
BENCHMARK(BM_SquaredDist)->Arg(8)->Arg(64)->Arg(256);

void BM_NormalizeRows(benchmark::State& state) {
    const std::size_t rows = static_cast<std::size_t>(state.range(0));
    SplitMix64 rng(4);
    Mat<float> m(rows, Vec<float>(32));
    for (Vec<float>& r : m)
        for (float& x : r) x = rng.uniform(-1, 1);
    for (auto _ : state) {
        Mat<float> work = m;
        normalize(work);
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_NormalizeRows)->Arg(500)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
