#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "common/Prng.h"
#include "numeric/Vec.h"
#include "numeric/eigenDecomposition.h"
#include "numeric/vectorOps.h"

namespace {

// A degree-normalised-looking affinity: blocks of similar items (persons) with
// weak links between them, symmetric, scaled into [0, 1].
std::vector<float> galleryAffinity(int n) {
    Prng rng(17);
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
    std::vector<float> vectors(a.size()), values(n);
    for (auto _ : state) {
        eigenDecomposition(a.data(), vectors.data(), values.data(), n, 0.01f);
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_EigenDecomposition)->Arg(50)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

// What spectral clustering hands over for a large gallery: a face kernel of
// persons with 1 to 12 photos each, similarities below 0.7 cut to 0, then
// degree-normalised (s_i w_ij s_j) and symmetrised.
std::vector<float> normalisedGalleryKernel(int n) {
    Prng rng(23);
    std::vector<int> person(n);
    for (int i = 0, id = 0; i < n; ++id) {
        const int size = 1 + static_cast<int>(rng.below(12));
        for (int k = 0; k < size && i < n; ++k) person[i++] = id;
    }
    std::vector<float> w(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            float x = 1.0f;
            if (i != j)
                x = person[i] == person[j] ? rng.uniform(0.72f, 0.98f) : rng.uniform(0.4f, 0.72f);
            if (x < 0.7f) x = 0.0f;
            w[i * n + j] = w[j * n + i] = x;
        }
    std::vector<float> s(n);
    for (int i = 0; i < n; ++i) {
        float d = 0.0f;
        for (int j = 0; j < n; ++j) d += w[i * n + j];
        s[i] = 1.0f / std::sqrt(d);
    }
    std::vector<float> l(w.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) l[i * n + j] = s[i] * w[i * n + j] * s[j];
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            l[i * n + j] = l[j * n + i] = 0.5f * (l[i * n + j] + l[j * n + i]);
    return l;
}

// The call spectral clustering makes (eps 0.01) at gallery scale.
void BM_EigenDecompositionGallery(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> a = normalisedGalleryKernel(n);
    std::vector<float> vectors(a.size()), values(n);
    for (auto _ : state) {
        eigenDecomposition(a.data(), vectors.data(), values.data(), n, 0.01f);
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_EigenDecompositionGallery)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SquaredDist(benchmark::State& state) {
    const std::size_t d = static_cast<std::size_t>(state.range(0));
    Prng rng(3);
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
    Prng rng(4);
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
