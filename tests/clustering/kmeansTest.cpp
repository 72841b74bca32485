#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "clustering/kmeans.h"
#include "clustering/kmeansOnPool.h"
#include "numeric/ThreadPool.h"
#include "numeric/vectorOps.h"
#include "tools/prng.h"

namespace {

// Rows 0, 1 and 3 share cluster 0, so its centre is ((1+3+2)/3, (2+4+0)/3) = (2, 2). The centres
// start at 7 to show that old contents are overwritten, not added to, and that empty cluster 1 is
// set to zero instead of being divided by a count of 0.
TEST(Kmeans, ComputeMeansDividesAndZeroesEmptyClusters) {
    Mat<float> data{{1, 2}, {3, 4}, {10, 10}, {2, 0}};
    Mat<float> centres{{7, 7}, {7, 7}, {7, 7}};
    Vec<int> labels{0, 0, 2, 0};
    computeMeans(data, centres, labels);
    EXPECT_EQ(centres[0], (Vec<float>{6.0f / 3.0f, 6.0f / 3.0f}));
    EXPECT_EQ(centres[1], (Vec<float>{0, 0}));
    EXPECT_EQ(centres[2], (Vec<float>{10, 10}));
    EXPECT_EQ(labels, (Vec<int>{0, 0, 2, 0}));
}

// One assignment-and-update run from given centres: the labels of the first
// n entries, and one centre afterwards.
TEST(Kmeans, CoreAssignsTiesToTheLowerCentreAndZeroesEmptyOnes) {
    const struct {
        const char* why;
        Mat<float> data;
        Mat<float> centres;
        // Starting labels; most are arbitrary, because each data row is assigned from the centres
        // alone. A list longer than the data shows that the surplus entries survive.
        Vec<int> labels;
        Vec<int> expected;
        int centre;
        Vec<float> expectedCentre;
    } cases[] = {
        {"row 4 is at distance 1 from centres 1 and 3 and far from 0 and 2: the lower wins",
         {{0, 10}, {1, 0}, {0, -10}, {-1, 0}, {0, 0}},
         {{0, 10}, {1, 0}, {0, -10}, {-1, 0}},
         Vec<int>(5, -1),
         {0, 1, 2, 3, 1},
         1,
         {0.5f, 0}},
        {"every row ties between identical centres: centre 1 loses all, becomes the zero "
         "vector and then wins the row nearest the origin",
         {{5, 5}, {6, 5}, {5, 6}, {0.5f, 0}},
         {{5, 5}, {5, 5}},
         Vec<int>(4, 0),
         {0, 0, 0, 1},
         1,
         {0.5f, 0}},
        {"identical centres and no row near the origin: centre 1 stays empty, at zero",
         {{5, 5}, {6, 5}},
         {{5, 5}, {5, 5}},
         {0, 0, 0, 1},
         {0, 0, 0, 1},
         1,
         {0, 0}},
        {"entries beyond the data rows are neither written nor read as clusters",
         {{0}, {10}, {1}},
         {{0}, {10}},
         {5, 5, 5, -1, 7},
         {0, 1, 0, -1, 7},
         0,
         {0.5f}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Mat<float> data = cases[i].data;
        Mat<float> centres = cases[i].centres;
        Vec<int> labels = cases[i].labels;
        // In the second case all four rows first go to centre 0, which moves to (4.125, 4) while
        // centre 1 drops to the origin. Row 3 at (0.5, 0) is then only 0.25 from centre 1 and
        // switches. In the last case a surplus label such as 7 would index past the two centres if
        // the update read it.
        kmeansCore(data, centres, labels);
        EXPECT_EQ(labels, cases[i].expected) << "case " << i << ": " << cases[i].why;
        EXPECT_EQ(centres[cases[i].centre], cases[i].expectedCentre)
            << "case " << i << ": " << cases[i].why;
    }
}

TEST(Kmeans, SingleClusterIsTheMean) {
    SplitMix64 rng(3);
    Mat<float> data(17, Vec<float>(5));
    for (Vec<float>& row : data)
        for (float& x : row) x = rng.uniform(-2, 2);
    Vec<int> init(17, 0), labels;
    kmeans(data, 1, init, labels);
    EXPECT_EQ(labels, Vec<int>(17, 0));

    // With one centre every row is assigned to it wherever it starts, so the first update already
    // gives the mean. The exact comparison holds because the expected value comes from
    // computeMeans over the same rows and all-zero labels.
    Mat<float> centre{data[3]};
    Vec<int> coreLabels(17, 0);
    kmeansCore(data, centre, coreLabels);
    Mat<float> expected(1, Vec<float>(5, 0));
    computeMeans(data, expected, init);
    EXPECT_EQ(centre, expected);
}

// Whole runs from an initial labelling, which is only read.
TEST(Kmeans, RunsFromAnInitialLabelling) {
    const Mat<float> separated{{0, 0}, {0, 1}, {9, 9}, {9, 8}, {1, 0}, {8, 9}};
    const struct {
        const char* why;
        Mat<float> data;
        Vec<int> init;
        Vec<int> expected;
    } cases[] = {
        {"every row on its centre: the cost stays 0 and only the iteration limit ends the run",
         {{1, 1}, {3, 3}, {1, 1}, {3, 3}},
         {0, 1, 0, 1},
         {0, 1, 0, 1}},
        {"a stable labelling is kept", separated, {0, 0, 1, 1, 0, 1}, {0, 0, 1, 1, 0, 1}},
        {"so is its mirror", separated, {1, 1, 0, 0, 1, 0}, {1, 1, 0, 0, 1, 0}},
        {"group 1 has no member at the start: its zero centre takes the rows at the origin",
         {{0, 0}, {0, 0.1f}, {9, 9}, {9, 8}},
         {0, 0, 0, 0},
         {1, 1, 0, 0}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Mat<float> data = cases[i].data;
        Vec<int> init = cases[i].init, labels;
        // Cluster numbers follow the starting labelling, hence the mirrored case. In the last case
        // the centres start at (4.5, 4.525) and the origin, so the two rows near the origin move
        // to cluster 1 and the others stay in 0.
        kmeans(data, 2, init, labels);
        EXPECT_EQ(labels, cases[i].expected) << "case " << i << ": " << cases[i].why;
        // The labelling is passed as a non-const variable, so a write to it would compile; this
        // comparison catches one.
        EXPECT_EQ(init, cases[i].init) << "case " << i << ": " << cases[i].why;
    }
}

TEST(Kmeans, NonFiniteDataEndsWithLabelsInRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Mat<float> inputs[] = {
        {{nan, 0}, {1, 1}, {5, 5}},
        {{inf, 0}, {1, 1}, {-inf, 5}},
        {{3e38f, 3e38f}, {-3e38f, -3e38f}, {0, 0}},  // distances overflow to inf
    };
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        Mat<float> data = inputs[i];
        Vec<int> init{0, 1, 1}, labels;
        kmeans(data, 2, init, labels);
        // A fatal check, since a loop over an empty result would pass without testing anything.
        ASSERT_EQ(labels.size(), 3u) << "case " << i;
        for (int l : labels) EXPECT_TRUE(l == 0 || l == 1) << "case " << i;
    }
}

// This overload takes no starting labelling. With five distinct rows and k = 5, each cluster must
// end with exactly one member; which number a row gets is left open.
TEST(Kmeans, RandomStartWithKEqualNGivesEachRowItsOwnCluster) {
    Mat<float> data{{0, 0}, {5, 0}, {0, 5}, {5, 5}, {2, 9}};
    Vec<int> labels;
    kmeans(data, 5, labels);
    ASSERT_EQ(labels.size(), 5u);
    Vec<int> seen(5, 0);
    for (int l : labels) {
        // Must stop the test on failure, because the label is used as an index on the next line.
        ASSERT_TRUE(l >= 0 && l < 5);
        ++seen[l];
    }
    EXPECT_EQ(seen, Vec<int>(5, 1));
}

// The literal twin of the Lloyd iterations: assignment and cost in one loop
// over the rows, as first written.
void literalKmeansCore(Mat<float>& data, Mat<float>& centres, Vec<int>& labels) {
    const std::size_t n = data.size();
    const std::size_t k = centres.size();
    float prevCost = 0.0f;
    for (int iteration = 0;; ++iteration) {
        float cost = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            float best = squaredDist(data[j], centres[0]);
            int bestIndex = 0;
            for (std::size_t m = 1; m < k; ++m) {
                const float d = squaredDist(data[j], centres[m]);
                // Strictly less: a tie keeps the lower centre, and a NaN distance never replaces
                // the best. If the distance to centre 0 is itself NaN, no later one compares below
                // it and the row stays in cluster 0, so labels remain in range.
                if (d < best) {
                    best = d;
                    bestIndex = static_cast<int>(m);
                }
            }
            labels[j] = bestIndex;
            cost += best;
        }
        // Updating before the stop test means the returned centres are the means of the returned
        // labels.
        computeMeans(data, centres, labels);
        if (iteration >= 1) {
            // The first round has no earlier cost to compare with. When both costs are 0 this is
            // 0/0, a NaN that fails the comparison below, so the run ends only at iteration 101.
            const float rel = std::fabs(prevCost - cost) / prevCost;
            if (static_cast<double>(rel) < 1e-10 || iteration > 100) return;
        }
        prevCost = cost;
    }
}

// Distances to many centres at once are squaredDist's, bit for bit: centre
// counts and lengths with remainders of four, subnormal squares, overflow,
// NaN and infinities.
TEST(Kmeans, DistancesToCentresAreSquaredDistBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    SplitMix64 rng(5);
    const struct {
        std::size_t k, dim;
        float scale;
        float special;  // written into one centre and the row, when not 0
    } cases[] = {{1, 1, 1.0f, 0},  {3, 7, 1.0f, 0},    {4, 4, 1.0f, 0},
                 {9, 13, 1.0f, 0}, {17, 66, 1.0f, 0},  {8, 130, 1e-21f, 0},
                 {6, 9, 3e37f, 0}, {5, 12, 1.0f, nan}, {7, 10, 1.0f, inf}};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const std::size_t k = cases[c].k, dim = cases[c].dim;
        Vec<float> row(dim);
        Mat<float> centres(k, Vec<float>(dim));
        for (float& x : row) x = rng.uniform(-1, 1) * cases[c].scale;
        for (Vec<float>& centre : centres)
            for (float& x : centre) x = rng.uniform(-1, 1) * cases[c].scale;
        // Also true for NaN, which compares unequal to 0. The value in the row reaches the
        // distance to every centre. It sits in a different column from the one in the centre, so
        // two infinities are never subtracted and the infinite case gives inf, not NaN.
        if (cases[c].special != 0) {
            centres[k / 2][dim - 1] = cases[c].special;
            row[0] = cases[c].special;
        }
        std::vector<float> out(k);
        distancesToCentres(row, centres, out.data());
        for (std::size_t m = 0; m < k; ++m) {
            const float expected = squaredDist(row, centres[m]);
            // Compared as bytes because NaN is unequal to itself, while 0 and -0 would pass as
            // equal.
            EXPECT_EQ(std::memcmp(&out[m], &expected, sizeof(float)), 0)
                << "case " << c << " centre " << m << ": " << out[m] << " vs " << expected;
        }
    }
}

// The assignment spread over a pool, four centres at a time: labels and
// centres bit for bit as the literal twin's, on embeddings shaped like spectral
// ones (unit rows near k directions, a noisy start), with centre counts and
// lengths that leave remainders of four, a row of NaN, rows so small that
// their squares are subnormal, and rows without noise (persons kept wholly
// apart): their cost falls to 0, where the run stops at the fixed point
// instead of going on to the last iteration. From 8 centres on, the scan
// skips centres that its distance bounds prove farther: rows of NaN (and
// the NaN centres they make), ties between empty clusters' zero centres and
// subnormal distances must all be left to the full scan.
TEST(Kmeans, OnPoolMatchesTheLiteralTwin) {
    SplitMix64 rng(77);
    struct {
        std::size_t n;
        std::size_t k;
        bool withNan;
        float scale;
        float noise = 0.2f;
    } cases[] = {{1, 1, false, 1.0f},       {10, 3, false, 1.0f},     {300, 40, false, 1.0f},
                 {997, 120, false, 1.0f},   {50, 5, true, 1.0f},      {301, 13, false, 1.0f},
                 {500, 66, false, 1.0f},    {200, 23, false, 1e-21f}, {400, 30, false, 1.0f, 0.0f},
                 {90, 9, true, 1.0f, 0.0f}, {120, 12, true, 1.0f}};
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const std::size_t n = cases[c].n, k = cases[c].k;
        Mat<float> data(n, Vec<float>(k, 0.0f));
        Vec<int> init(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (float& x : data[i]) x = rng.uniform(-cases[c].noise, cases[c].noise);
            data[i][i % k] += 1.0f;
            init[i] = rng.below(3) == 0 ? static_cast<int>(rng.below(static_cast<uint32_t>(k)))
                                        : static_cast<int>(i % k);
        }
        if (cases[c].withNan) data[n / 2][0] = std::numeric_limits<float>::quiet_NaN();
        normalize(data);
        for (Vec<float>& row : data)
            for (float& x : row) x *= cases[c].scale;
        Mat<float> twinCentres(k, Vec<float>(k, 0.0f));
        computeMeans(data, twinCentres, init);
        Vec<int> twinLabels(n, 0);
        literalKmeansCore(data, twinCentres, twinLabels);
        for (int lanes : {1, 3, 4}) {
            ThreadPool pool(lanes);
            Mat<float> centres(k, Vec<float>(k, 0.0f));
            computeMeans(data, centres, init);
            Vec<int> labels(n, 0);
            kmeansCoreOnPool(data, centres, labels, &pool, nullptr);
            EXPECT_EQ(labels, twinLabels) << "case " << c << " lanes " << lanes;
            for (std::size_t m = 0; m < k; ++m)
                EXPECT_EQ(std::memcmp(centres[m].data(), twinCentres[m].data(), k * sizeof(float)),
                          0)
                    << "case " << c << " lanes " << lanes << " centre " << m;
            Vec<int> out;
            kmeansOnPool(data, static_cast<int>(k), init, out, &pool, nullptr);
            EXPECT_EQ(out, twinLabels) << "case " << c << " lanes " << lanes;
        }
    }
    Mat<float> data{{1.0f}, {2.0f}};
    Vec<int> init{0, 0}, out;
    // Progress: once per iteration, rising, below 1; the labels as without it.
    {
        Mat<float> rows{{0, 0}, {0, 1}, {9, 9}, {9, 8}, {1, 0}, {8, 9}};
        Vec<int> start{0, 1, 1, 0, 0, 1}, plain, reported;
        kmeansOnPool(rows, 2, start, plain, nullptr, nullptr);
        std::vector<double> seen;
        const StepProgress progress{
            [](double done, void* log) { static_cast<std::vector<double>*>(log)->push_back(done); },
            &seen};
        kmeansOnPool(rows, 2, start, reported, nullptr, nullptr, progress);
        EXPECT_EQ(reported, plain);
        ASSERT_GE(seen.size(), 2u);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_GT(seen[i], i == 0 ? 0.0 : seen[i - 1]);
            EXPECT_LT(seen[i], 1.0);
        }
    }
    const std::atomic<bool> cancel{true};
    EXPECT_THROW(kmeansOnPool(data, 1, init, out, nullptr, &cancel), RequestCancelled);
}

}  // namespace
