#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "clustering/eigenEmbedding.h"
#include "clustering/kernelClustering.h"
#include "clustering/kmeans.h"
#include "numeric/ThreadPool.h"
#include "numeric/eigenDecomposition.h"
#include "numeric/topKEigen.h"
#include "numeric/vectorOps.h"
#include "tools/prng.h"

namespace {

TEST(KernelToLabels, LeaderGrouping) {
    struct {
        Mat<float> kernel;
        int groups;
        Vec<int> labels;
    } cases[] = {
        {{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}, 2, {0, 0, 1}},
        // Row 3 is like row 2 but not like the leader 0: not transitive.
        {{{1, 0.9f, 0.8f, 0}, {0.9f, 1, 0, 0}, {0.8f, 0, 1, 0.75f}, {0, 0, 0.75f, 1}},
         2,
         {0, 0, 0, 1}},
        // Exactly at the threshold does not join.
        {{{1, 0.7f}, {0.7f, 1}}, 2, {0, 1}},
        {{}, 0, {}},
        {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}, 4, {0, 1, 2, 3}},
        // A later leader also takes unvisited rows before it.
        {{{1, 0, 0}, {0, 1, 0.9f}, {0, 0.9f, 1}}, 2, {0, 1, 1}},
        {{{1, 0, 0.2f}, {0, 1, 0}, {0.9f, 0, 1}}, 3, {0, 1, 2}},
        // A leader below the threshold on its diagonal still uses up a group number.
        {{{0.5f, 0.1f}, {0.1f, 1}}, 2, {0, 1}},
        {{{0.5f, 0.9f, 0}, {0.9f, 1, 0}, {0, 0, 0.2f}}, 2, {0, 0, 0}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Vec<int> labels{9, 9};
        EXPECT_EQ(kernelToLabels(cases[i].kernel, labels, 0.7f), cases[i].groups) << "case " << i;
        EXPECT_EQ(labels, cases[i].labels) << "case " << i;
    }
}

TEST(KernelToLabels, NanNeverJoins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Mat<float> kernel{{1, nan, 0.8f}, {nan, 1, 0}, {0.8f, 0, nan}};
    Vec<int> labels;
    EXPECT_EQ(kernelToLabels(kernel, labels, 0.7f), 2);
    EXPECT_EQ(labels, (Vec<int>{0, 1, 0}));
}

TEST(SpectralClustering, SmallExamples) {
    struct {
        Mat<float> kernel;
        int k;
        Vec<int> init;
        Vec<int> expected;
    } cases[] = {
        {{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}, 2, {0, 0, 1}, {0, 0, 1}},
        {{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}, 1, {0, 0, 0}, {0, 0, 0}},
        {{{1, 0.2f, 0.9f}, {0.2f, 1, 0.1f}, {0.9f, 0.1f, 1}}, 1, {0, 0, 0}, {0, 0, 0}},
        {{{1}}, 1, {0}, {0}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Mat<float> kernel = cases[i].kernel;
        Mat<float> w = kernel;
        Vec<int> init = cases[i].init, out;
        spectralClustering(w, cases[i].k, init, out);
        EXPECT_EQ(out, cases[i].expected) << "case " << i;
        EXPECT_EQ(w, kernel) << "case " << i;
        EXPECT_EQ(init, cases[i].init) << "case " << i;
    }
}

// Three noisy blocks of a face-like kernel, started from leader grouping.
TEST(SpectralClustering, RecoversNoisyBlocks) {
    const int sizes[] = {7, 5, 9};
    Vec<int> truth;
    for (int b = 0; b < 3; ++b) truth.insert(truth.end(), static_cast<std::size_t>(sizes[b]), b);
    const std::size_t n = truth.size();
    SplitMix64 rng(99);
    Mat<float> w(n, Vec<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i) {
        w[i][i] = 1.0f;
        for (std::size_t j = 0; j < i; ++j)
            w[i][j] = w[j][i] =
                truth[i] == truth[j] ? rng.uniform(0.75f, 0.95f) : rng.uniform(0.0f, 0.3f);
    }
    Vec<int> init;
    const int k = kernelToLabels(w, init, 0.7f);
    ASSERT_EQ(k, 3);
    Vec<int> out;
    spectralClustering(w, k, init, out);
    EXPECT_EQ(out, truth);
}

// A zero or negative row sum, or a NaN, makes the normalisation meaningless,
// but the call must end with labels in range.
TEST(SpectralClustering, DegenerateKernelsEndWithLabelsInRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Mat<float> kernels[] = {
        {{1, 1, 0}, {1, 1, 0}, {0, 0, 0}},    // zero row sum
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},    // all zero
        {{1, -2, 0}, {-2, 1, 0}, {0, 0, 1}},  // negative row sums
        {{1, nan, 0}, {nan, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, inf, 0}, {0, 0, 1}},
    };
    for (std::size_t i = 0; i < std::size(kernels); ++i) {
        for (int k : {1, 2, 3}) {
            Mat<float> w = kernels[i];
            Vec<int> init{0, (k > 1) ? 1 : 0, k - 1}, out;
            spectralClustering(w, k, init, out);
            ASSERT_EQ(out.size(), 3u) << "case " << i << " k " << k;
            for (int l : out) EXPECT_TRUE(l >= 0 && l < k) << "case " << i << " k " << k;
        }
    }
}

// Settings change how the work is spread, never the labels; a set cancel flag
// ends the call with RequestCancelled.
TEST(SpectralClustering, OptionsKeepTheLabelsAndCancelThrows) {
    SplitMix64 rng(7);
    const std::size_t n = 60;
    Mat<float> w(n, Vec<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i) {
        w[i][i] = 1.0f;
        for (std::size_t j = 0; j < i; ++j)
            w[i][j] = w[j][i] = (i / 4 == j / 4) ? rng.uniform(0.72f, 0.98f)
                                                 : (rng.uniform(0.0f, 1.0f) < 0.9f ? 0.0f : 0.75f);
    }
    Vec<int> init;
    const int k = kernelToLabels(w, init, 0.7f);
    Vec<int> plain;
    spectralClustering(w, k, init, plain);
    EigenStats first;
    for (int threads : {1, 2, 4}) {
        ThreadPool pool(threads);
        EigenStats stats;
        SpectralOptions options;
        options.pool = &pool;
        options.stats = &stats;
        Vec<int> out;
        spectralClustering(w, k, init, out, options);
        EXPECT_EQ(out, plain) << "threads " << threads;
        // The work is the method's, not the pool's: the same counts on any pool.
        if (threads == 1) first = stats;
        EXPECT_GT(stats.rotations, 0) << "threads " << threads;
        EXPECT_GE(stats.sweeps, 2) << "threads " << threads;
        EXPECT_EQ(stats.rotations, first.rotations) << "threads " << threads;
        EXPECT_EQ(stats.sweeps, first.sweeps) << "threads " << threads;

        const std::atomic<bool> cancel{true};
        options.cancel = &cancel;
        EXPECT_THROW(spectralClustering(w, k, init, out, options), RequestCancelled)
            << "threads " << threads;
    }
}

// The literal twin of the normalised kernel: a full float copy, symmetrised.
std::vector<float> literalNormalized(const Mat<float>& kernel) {
    const std::size_t n = kernel.size();
    std::vector<float> invSqrtDegree(n);
    for (std::size_t i = 0; i < n; ++i) {
        float d = 0.0f;
        for (std::size_t j = 0; j < n; ++j) d += kernel[i][j];
        invSqrtDegree[i] = 1.0f / std::sqrt(d);
    }
    std::vector<float> normalized(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            normalized[i * n + j] = invSqrtDegree[i] * kernel[i][j] * invSqrtDegree[j];
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const float s = 0.5f * (normalized[i * n + j] + normalized[j * n + i]);
            normalized[i * n + j] = s;
            normalized[j * n + i] = s;
        }
    }
    return normalized;
}

// The literal twin of the embedding: all eigenvectors of the normalised copy
// from eigenDecomposition.
Mat<float> literalEmbedding(const Mat<float>& kernel, int k) {
    const std::size_t n = kernel.size();
    Mat<float> embedding(n, Vec<float>(static_cast<std::size_t>(k), 0.0f));
    std::vector<float> normalized = literalNormalized(kernel);
    std::vector<float> vectors(n * n);
    std::vector<float> values(n);
    if (eigenDecomposition(normalized.data(), vectors.data(), values.data(), static_cast<int>(n),
                           0.01f) != 0)
        throw std::bad_alloc();
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t m = 0; m < static_cast<std::size_t>(k); ++m)
            embedding[j][m] = vectors[m * n + j];
    return embedding;
}

// A face kernel as a request hands it over: persons of 1 to maxPhotos rows,
// similarities below 0.7 cut to 0, 1 on the diagonal. Rows from the two
// triangles are computed apart, as the kernel's matching calls leave them.
Mat<float> cutGalleryKernel(SplitMix64& rng, std::size_t n, int maxPhotos, float crossHigh) {
    std::vector<int> person(n);
    for (std::size_t i = 0, id = 0; i < n; ++id) {
        const int size = 1 + static_cast<int>(rng.below(static_cast<uint32_t>(maxPhotos)));
        for (int m = 0; m < size && i < n; ++m) person[i++] = static_cast<int>(id);
    }
    Mat<float> w(n, Vec<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            float x = i == j                   ? 1.0f
                      : person[i] == person[j] ? rng.uniform(0.72f, 0.98f)
                                               : rng.uniform(0.3f, crossHigh);
            w[i][j] = x < 0.7f ? 0.0f : x;
        }
    return w;
}

// eigenEmbedding and spectralClustering against the literal twin, bit for
// bit, on request-like kernels and on pools of several sizes.
TEST(SpectralClustering, MatchesTheLiteralTwinOnAnyPool) {
    SplitMix64 rng(404);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        std::size_t n;
        int maxPhotos;
        float crossHigh;
        bool withNan;
    } cases[] = {
        {1, 1, 0.5f, false},     {40, 6, 0.75f, false}, {150, 9, 0.78f, false},
        {333, 12, 0.74f, false}, {60, 6, 0.8f, true},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        Mat<float> w = cutGalleryKernel(rng, cases[c].n, cases[c].maxPhotos, cases[c].crossHigh);
        if (cases[c].withNan) w[3][5] = nan;
        const Mat<float> before = w;
        Vec<int> init;
        const int k = kernelToLabels(w, init, 0.7f);
        const Mat<float> twin = literalEmbedding(w, k);
        Mat<float> unit = twin;
        normalize(unit);
        Vec<int> twinLabels;
        kmeans(unit, k, init, twinLabels);
        for (int lanes : {1, 3}) {
            ThreadPool pool(lanes);
            SpectralOptions options;
            options.pool = &pool;
            const Mat<float> e = eigenEmbedding(w, k, options);
            ASSERT_EQ(e.size(), twin.size()) << "case " << c;
            for (std::size_t j = 0; j < e.size(); ++j)
                ASSERT_EQ(std::memcmp(e[j].data(), twin[j].data(), twin[j].size() * sizeof(float)),
                          0)
                    << "case " << c << " lanes " << lanes << " row " << j;
            Vec<int> labels;
            spectralClustering(w, k, init, labels, options);
            EXPECT_EQ(labels, twinLabels) << "case " << c << " lanes " << lanes;
            bool unchanged = true;  // bitwise: the NaN case compares unequal
            for (std::size_t j = 0; j < w.size(); ++j)
                unchanged = unchanged && std::memcmp(w[j].data(), before[j].data(),
                                                     w[j].size() * sizeof(float)) == 0;
            EXPECT_TRUE(unchanged) << "case " << c;
        }
    }
}

// The top-k solver: the same labels on any pool, and each person of a
// request-like gallery found again (well-separated persons: cross-person
// similarities stay below 0.7, so the cut kernel is block diagonal).
TEST(SpectralClustering, TopKIsDeterministicAndFindsThePersons) {
    SplitMix64 rng(505);
    for (std::size_t n : {std::size_t(50), std::size_t(400)}) {
        Mat<float> w = cutGalleryKernel(rng, n, 10, 0.69f);
        Vec<int> init;
        const int k = kernelToLabels(w, init, 0.7f);
        Vec<int> first;
        for (int lanes : {1, 2, 4}) {
            ThreadPool pool(lanes);
            SpectralOptions options;
            options.solver = EigenSolver::TopK;
            options.pool = &pool;
            Vec<int> labels;
            spectralClustering(w, k, init, labels, options);
            if (lanes == 1) first = labels;
            EXPECT_EQ(labels, first) << "n " << n << " lanes " << lanes;
        }
        // Same partition as the persons (leader grouping finds them exactly here).
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                ASSERT_EQ(first[i] == first[j], init[i] == init[j])
                    << "n " << n << " " << i << "," << j;
    }
    // A NaN still ends with labels in range.
    Mat<float> w = cutGalleryKernel(rng, 30, 5, 0.69f);
    w[2][7] = std::numeric_limits<float>::quiet_NaN();
    Vec<int> init;
    const int k = kernelToLabels(w, init, 0.7f);
    SpectralOptions options;
    options.solver = EigenSolver::TopK;
    Vec<int> labels;
    spectralClustering(w, k, init, labels, options);
    ASSERT_EQ(labels.size(), 30u);
    for (int l : labels) EXPECT_TRUE(l >= 0 && l < k);
}

// The top-k embedding against its twin: the literal normalised copy handed to
// the dense form of the solver. The same bits whether the request writes the
// matrix out as its nonzeros (a cut kernel) or whole (a dense one), on the
// Lanczos and the dense solver's paths.
TEST(SpectralClustering, TopKEmbeddingMatchesTheNormalisedCopy) {
    SplitMix64 rng(606);
    const struct {
        const char* what;
        std::size_t n;
        float crossHigh;
    } cases[] = {{"cut kernel, Lanczos", 400, 0.69f},
                 {"dense kernel, Lanczos", 300, 0.97f},
                 {"cut kernel, dense solver", 40, 0.69f}};
    for (const auto& c : cases) {
        const Mat<float> w = cutGalleryKernel(rng, c.n, 10, c.crossHigh);
        Vec<int> init;
        const int k = kernelToLabels(w, init, 0.7f);
        const std::size_t n = c.n;
        const std::size_t kk = static_cast<std::size_t>(k);
        const std::vector<float> normalized = literalNormalized(w);
        std::vector<double> values, vectors;
        topKEigen(normalized.data(), n, kk, nullptr, nullptr, values, vectors);

        ThreadPool pool(3);
        SpectralOptions options;
        options.solver = EigenSolver::TopK;
        options.pool = &pool;
        Mat<float> copy = w;
        const Mat<float> e = eigenEmbedding(copy, k, options);
        ASSERT_EQ(e.size(), n) << c.what;
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t m = 0; m < kk; ++m) {
                const float twin = static_cast<float>(vectors[m * n + j]);
                ASSERT_EQ(std::memcmp(&e[j][m], &twin, sizeof(float)), 0)
                    << c.what << " row " << j << " column " << m;
            }
    }
}

// Persons of three faces chained into one component by very weak links, and
// fewer clusters asked for than persons: the value 1 is repeated, to within
// the links' 1e-7, 80 times across the k-th place, and Lanczos stalls. The
// top-k step must notice, give up and take the Jacobi path: the exact mode's
// labels, and its rotations counted.
TEST(SpectralClustering, TopKTakesTheJacobiPathWhenLanczosStalls) {
    SplitMix64 rng(707);
    const std::size_t persons = 80, size = 3, n = persons * size;
    Mat<float> w(n, Vec<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i) {
        w[i][i] = 1.0f;
        for (std::size_t j = 0; j < i; ++j)
            if (i % persons == j % persons) w[i][j] = w[j][i] = rng.uniform(0.75f, 0.95f);
    }
    for (std::size_t p = 0; p + 1 < persons; ++p) w[p][p + 1] = w[p + 1][p] = 1e-7f;
    const int k = 30;
    Vec<int> init(n);
    for (std::size_t i = 0; i < n; ++i) init[i] = static_cast<int>(i % persons % 30);
    EigenStats exactStats;
    SpectralOptions exact;
    exact.stats = &exactStats;
    Vec<int> exactLabels;
    Mat<float> copy = w;
    spectralClustering(copy, k, init, exactLabels, exact);
    ASSERT_GT(exactStats.rotations, 0);
    for (int lanes : {1, 3}) {
        ThreadPool pool(lanes);
        EigenStats stats;
        SpectralOptions fast;
        fast.solver = EigenSolver::TopK;
        fast.pool = &pool;
        fast.stats = &stats;
        Vec<int> labels;
        copy = w;
        spectralClustering(copy, k, init, labels, fast);
        EXPECT_EQ(labels, exactLabels) << lanes << " lanes";
        EXPECT_EQ(stats.rotations, exactStats.rotations) << lanes << " lanes";
    }
}

}  // namespace
