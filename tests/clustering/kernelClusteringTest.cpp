#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

#include "clustering/kernelClustering.h"
#include "common/Prng.h"
#include "numeric/ThreadPool.h"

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
    Prng rng(99);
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
    Prng rng(7);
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
    for (int threads : {1, 2, 4}) {
        ThreadPool pool(threads);
        EigenStats stats;
        SpectralOptions options;
        options.pool = &pool;
        options.stats = &stats;
        Vec<int> out;
        spectralClustering(w, k, init, out, options);
        EXPECT_EQ(out, plain) << "threads " << threads;

        const std::atomic<bool> cancel{true};
        options.cancel = &cancel;
        EXPECT_THROW(spectralClustering(w, k, init, out, options), RequestCancelled)
            << "threads " << threads;
    }
}

}  // namespace
