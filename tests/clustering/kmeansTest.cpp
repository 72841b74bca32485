#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "clustering/kmeans.h"
#include "tools/prng.h"

namespace {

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

TEST(Kmeans, EquidistantRowGoesToLowerCentre) {
    // Row 4 is at distance 1 from centres 1 and 3 and far from 0 and 2.
    Mat<float> data{{0, 10}, {1, 0}, {0, -10}, {-1, 0}, {0, 0}};
    Mat<float> centres{{0, 10}, {1, 0}, {0, -10}, {-1, 0}};
    Vec<int> labels(5, -1);
    kmeansCore(data, centres, labels);
    EXPECT_EQ(labels, (Vec<int>{0, 1, 2, 3, 1}));
    EXPECT_EQ(centres[1], (Vec<float>{0.5f, 0}));
}

TEST(Kmeans, IdenticalCentresLeaveTheHigherOneEmptyAtZero) {
    // Every row ties between the two centres; centre 1 loses all, becomes the
    // zero vector and then wins the row nearest the origin.
    Mat<float> data{{5, 5}, {6, 5}, {5, 6}, {0.5f, 0}};
    Mat<float> centres{{5, 5}, {5, 5}};
    Vec<int> labels(4, 0);
    kmeansCore(data, centres, labels);
    EXPECT_EQ(labels, (Vec<int>{0, 0, 0, 1}));
    EXPECT_EQ(centres[1], (Vec<float>{0.5f, 0}));

    Mat<float> far{{5, 5}, {6, 5}};
    Mat<float> twin{{5, 5}, {5, 5}};
    kmeansCore(far, twin, labels);
    EXPECT_EQ(labels[0], 0);
    EXPECT_EQ(labels[1], 0);
    EXPECT_EQ(twin[1], (Vec<float>{0, 0}));
}

TEST(Kmeans, SingleClusterIsTheMean) {
    SplitMix64 rng(3);
    Mat<float> data(17, Vec<float>(5));
    for (Vec<float>& row : data)
        for (float& x : row) x = rng.uniform(-2, 2);
    Vec<int> init(17, 0), labels;
    kmeans(data, 1, init, labels);
    EXPECT_EQ(labels, Vec<int>(17, 0));

    Mat<float> centre{data[3]};
    Vec<int> coreLabels(17, 0);
    kmeansCore(data, centre, coreLabels);
    Mat<float> expected(1, Vec<float>(5, 0));
    computeMeans(data, expected, init);
    EXPECT_EQ(centre, expected);
}

TEST(Kmeans, ZeroCostRunEndsWithItsLabels) {
    // Every row sits on its centre: the cost stays 0, so only the iteration
    // limit ends the run.
    Mat<float> data{{1, 1}, {3, 3}, {1, 1}, {3, 3}};
    Vec<int> init{0, 1, 0, 1}, labels;
    kmeans(data, 2, init, labels);
    EXPECT_EQ(labels, init);
}

TEST(Kmeans, StableInitialLabellingIsKept) {
    Mat<float> data{{0, 0}, {0, 1}, {9, 9}, {9, 8}, {1, 0}, {8, 9}};
    const Vec<int> cases[] = {
        {0, 0, 1, 1, 0, 1},
        {1, 1, 0, 0, 1, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Vec<int> in = cases[i], out;
        kmeans(data, 2, in, out);
        EXPECT_EQ(out, cases[i]) << "case " << i;
        EXPECT_EQ(in, cases[i]) << "case " << i;
    }
}

TEST(Kmeans, EmptyStartingGroupCompetesAsZeroCentre) {
    // Group 1 has no member at the start; its zero centre takes the rows at the origin.
    Mat<float> data{{0, 0}, {0, 0.1f}, {9, 9}, {9, 8}};
    Vec<int> init{0, 0, 0, 0}, labels;
    kmeans(data, 2, init, labels);
    EXPECT_EQ(labels, (Vec<int>{1, 1, 0, 0}));
}

TEST(Kmeans, CoreUsesOnlyTheFirstNLabels) {
    // Entries beyond the data rows are neither written nor read as clusters.
    Mat<float> data{{0}, {10}, {1}};
    Mat<float> centres{{0}, {10}};
    Vec<int> labels{5, 5, 5, -1, 7};
    kmeansCore(data, centres, labels);
    EXPECT_EQ(labels, (Vec<int>{0, 1, 0, -1, 7}));
    EXPECT_EQ(centres[0], (Vec<float>{0.5f}));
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
        ASSERT_EQ(labels.size(), 3u) << "case " << i;
        for (int l : labels) EXPECT_TRUE(l == 0 || l == 1) << "case " << i;
    }
}

TEST(Kmeans, RandomStartWithKEqualNGivesEachRowItsOwnCluster) {
    Mat<float> data{{0, 0}, {5, 0}, {0, 5}, {5, 5}, {2, 9}};
    Vec<int> labels;
    kmeans(data, 5, labels);
    ASSERT_EQ(labels.size(), 5u);
    Vec<int> seen(5, 0);
    for (int l : labels) {
        ASSERT_TRUE(l >= 0 && l < 5);
        ++seen[l];
    }
    EXPECT_EQ(seen, Vec<int>(5, 1));
}

}  // namespace
