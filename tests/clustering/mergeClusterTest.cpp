#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "clustering/mergeCluster.h"
#include "clustering/mergeClusterOnPool.h"
#include "numeric/ThreadPool.h"
#include "tools/prng.h"

namespace {

// Kernel with 1 on the diagonal, `within` inside a cluster and cross(a, b)
// between items labelled a and b (-1 items share no cluster).
template <typename Cross>
Mat<float> blockKernel(const Vec<int>& labels, float within, Cross cross) {
    const std::size_t n = labels.size();
    Mat<float> k(n, Vec<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            if (i == j)
                k[i][j] = 1.0f;
            else if (labels[i] == labels[j] && labels[i] >= 0)
                k[i][j] = within;
            else
                k[i][j] = cross(labels[i], labels[j]);
        }
    return k;
}

// Straight from the rule: S + 1 member lists, every pair (a, b) visited with
// empty lists skipped, the heads' current labels deciding each join.
int referencePass(const Mat<float>& kernel, Vec<int>& labels) {
    int s = 0;
    for (int l : labels) s = std::max(s, l + 1);
    if (s <= 0) return 0;
    std::vector<std::vector<int>> lists(s + 1);
    for (std::size_t i = 0; i < kernel.size(); ++i)
        lists[labels[i] >= 0 ? labels[i] : s].push_back(static_cast<int>(i));
    int joins = 0;
    for (int a = 0; a < s; ++a) {
        for (int b = a + 1; b < s; ++b) {
            const std::vector<int>& la = lists[a];
            const std::vector<int>& lb = lists[b];
            if (la.empty() || lb.empty()) continue;
            float sumOfMeans = 0.0f, peak = 0.0f;
            for (int i : la) {
                float sum = 0.0f, rowPeak = 0.0f;
                for (int j : lb) {
                    sum += kernel[i][j];
                    rowPeak = std::max(rowPeak, kernel[i][j]);
                }
                sumOfMeans += sum / static_cast<float>(lb.size());
                peak = std::max(peak, rowPeak);
            }
            const float avg = sumOfMeans / static_cast<float>(la.size());
            if (!(avg >= 0.77f && ((la.size() >= 3 && lb.size() >= 3) || peak >= 0.82f))) continue;
            const int headA = labels[la[0]], headB = labels[lb[0]];
            for (int i : (headA < headB ? lb : la)) labels[i] = std::min(headA, headB);
            ++joins;
            break;
        }
    }
    if (joins == 0) return 0;
    std::vector<int> newNumber(s, -1);
    for (int l : labels)
        if (l >= 0) newNumber[l] = 0;
    int next = 0;
    for (int& v : newNumber)
        if (v == 0) v = next++;
    for (int& l : labels)
        if (l >= 0) l = newNumber[l];
    return joins;
}

struct PassResult {
    int joins;
    Vec<int> labels;
};

// Runs every entry point, the pair tests spread over pools too, and checks
// they agree.
PassResult runPass(const Mat<float>& kernel, const Vec<int>& labels) {
    static ThreadPool pools[] = {ThreadPool(2), ThreadPool(3)};
    Vec<int> byRef = labels, byValue = labels;
    const int joins = mergeClusterPass(kernel, byRef);
    EXPECT_EQ(MergeCluster(kernel, byValue), joins);
    EXPECT_EQ(byValue, byRef);
    for (ThreadPool& pool : pools) {
        Vec<int> onPool = labels;
        EXPECT_EQ(mergeClusterPassOnPool(kernel, onPool, &pool), joins) << pool.size() << " lanes";
        EXPECT_EQ(onPool, byRef) << pool.size() << " lanes";
    }
    return {joins, byRef};
}

TEST(MergeCluster, NothingToPair) {
    const Vec<int> cases[] = {
        {}, {-1, -1, -1}, {4, 4, -1, 4},  // one cluster only: its label is not renumbered
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Mat<float> kernel(cases[i].size(), Vec<float>(cases[i].size(), 1.0f));
        const PassResult r = runPass(kernel, cases[i]);
        EXPECT_EQ(r.joins, 0) << "case " << i;
        EXPECT_EQ(r.labels, cases[i]) << "case " << i;
    }
}

// Two clusters whose cross similarities are all `cross`, except that one entry
// is raised to `peak` and another lowered as much, which keeps the average.
TEST(MergeCluster, JoinTestThresholds) {
    struct {
        int sizeA, sizeB;
        float cross, peak;
        int joins;
    } cases[] = {
        {3, 3, 0.77f, 0.77f, 1},  // average exactly at 0.77, no peak needed
        {3, 3, 0.7699f, 0.7699f, 0},
        {3, 4, 0.78f, 0.78f, 1},
        {2, 5, 0.8f, 0.81f, 0},  // small cluster, peak below 0.82
        {2, 5, 0.8f, 0.82f, 1},  // peak exactly at 0.82
        {5, 2, 0.8f, 0.82f, 1},
        {1, 1, 0.9f, 0.9f, 1},
        {1, 3, 0.81f, 0.81f, 0},
        {2, 5, 0.7f, 0.99f, 0},  // a high peak does not rescue the average
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const int na = cases[i].sizeA, nb = cases[i].sizeB;
        Vec<int> labels(na, 0);
        labels.insert(labels.end(), nb, 1);
        Mat<float> kernel = blockKernel(labels, 0.95f, [&](int, int) { return cases[i].cross; });
        const float low = cases[i].cross - (cases[i].peak - cases[i].cross);
        kernel[0][na] = kernel[na][0] = cases[i].peak;
        if (na * nb > 1) kernel[na - 1][na + nb - 1] = kernel[na + nb - 1][na - 1] = low;
        const PassResult r = runPass(kernel, labels);
        EXPECT_EQ(r.joins, cases[i].joins) << "case " << i;
        const Vec<int> expected = cases[i].joins ? Vec<int>(labels.size(), 0) : labels;
        EXPECT_EQ(r.labels, expected) << "case " << i;
    }
}

TEST(MergeCluster, JoinsRewriteEntryListsWithTheHeadsCurrentLabels) {
    // Pairs (0,3), (1,2), (2,3) pass, the others fail: lists 0, 2, 3 end together.
    auto passes = [](int a, int b) {
        const int lo = std::min(a, b), hi = std::max(a, b);
        return (lo == 0 && hi == 3) || (lo == 1 && hi == 2) || (lo == 2 && hi == 3);
    };
    const Vec<int> labels{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    const Mat<float> kernel =
        blockKernel(labels, 0.95f, [&](int a, int b) { return passes(a, b) ? 0.9f : 0.1f; });
    const PassResult r = runPass(kernel, labels);
    EXPECT_EQ(r.joins, 3);
    EXPECT_EQ(r.labels, (Vec<int>{0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(MergeCluster, LowerClusterJoinsOnlyOneLaterClusterPerPass) {
    struct {
        float cross12;
        int joins;
        Vec<int> labels;
    } cases[] = {
        {0.9f,
         2,
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},  // (1,2) joins after (0,1): list 2 takes the 0 of list 1
        {0.1f, 1, {0, 0, 0, 0, 0, 0, 1, 1, 1}},  // (0,2) passes but waits for the next pass
    };
    const Vec<int> labels{0, 0, 0, 1, 1, 1, 2, 2, 2};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Mat<float> kernel = blockKernel(labels, 0.95f, [&](int a, int b) {
            return (a == 0 || b == 0) ? 0.9f : cases[i].cross12;
        });
        const PassResult r = runPass(kernel, labels);
        EXPECT_EQ(r.joins, cases[i].joins) << "case " << i;
        EXPECT_EQ(r.labels, cases[i].labels) << "case " << i;
    }
}

TEST(MergeCluster, RenumberingClosesGapsAndKeepsUnclustered) {
    // Values 1 and 3 are carried by no item; 0 and 2 join, 4 stays apart.
    const Vec<int> labels{0, -1, 0, 0, 2, 2, 2, 4, -1, 4, 4};
    const Mat<float> kernel = blockKernel(labels, 0.95f, [](int a, int b) {
        return (a >= 0 && b >= 0 && a != 4 && b != 4) ? 0.9f : 0.1f;
    });
    const PassResult r = runPass(kernel, labels);
    EXPECT_EQ(r.joins, 1);
    EXPECT_EQ(r.labels, (Vec<int>{0, -1, 0, 0, 0, 0, 0, 1, -1, 1, 1}));

    // Without a join the gaps stay.
    const Mat<float> apart = blockKernel(labels, 0.95f, [](int, int) { return 0.1f; });
    const PassResult none = runPass(apart, labels);
    EXPECT_EQ(none.joins, 0);
    EXPECT_EQ(none.labels, labels);
}

TEST(MergeCluster, HugeLabelValuesCostNothingExtra) {
    const int big = std::numeric_limits<int>::max();
    const Vec<int> labels{big, big, big, 7, 7, 7, 2000000000, 2000000000};
    const Mat<float> kernel = blockKernel(labels, 0.95f, [](int, int) { return 0.9f; });
    const PassResult r = runPass(kernel, labels);
    EXPECT_EQ(r.joins, 2);
    EXPECT_EQ(r.labels, Vec<int>(8, 0));
}

TEST(MergeCluster, NanSimilarityNeverJoins) {
    const Vec<int> labels{0, 0, 0, 1, 1, 1};
    Mat<float> kernel = blockKernel(labels, 0.95f, [](int, int) { return 0.9f; });
    kernel[0][3] = std::numeric_limits<float>::quiet_NaN();
    const PassResult r = runPass(kernel, labels);
    EXPECT_EQ(r.joins, 0);
    EXPECT_EQ(r.labels, labels);
}

// Gallery-like kernels with gappy labels: the pass agrees with the plain rule.
TEST(MergeCluster, AgreesWithPlainRuleOnRandomGalleries) {
    SplitMix64 rng(2718);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n = 4 + rng.below(40);
        const int groups = 1 + static_cast<int>(rng.below(8));
        Vec<int> person(n);
        for (int& p : person) p = static_cast<int>(rng.below(static_cast<uint32_t>(groups)));
        Mat<float> kernel(n, Vec<float>(n, 1.0f));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j)
                kernel[i][j] = kernel[j][i] =
                    person[i] == person[j] ? rng.uniform(0.7f, 0.95f) : rng.uniform(0.5f, 0.85f);
        // Split persons into several clusters, with gaps and some unclustered items.
        Vec<int> labels(n);
        for (std::size_t i = 0; i < n; ++i)
            labels[i] = rng.below(10) == 0 ? -1 : 3 * person[i] + static_cast<int>(rng.below(2));
        Vec<int> expected = labels;
        const int expectedJoins = referencePass(kernel, expected);
        const PassResult r = runPass(kernel, labels);
        ASSERT_EQ(r.joins, expectedJoins) << "trial " << trial;
        ASSERT_EQ(r.labels, expected) << "trial " << trial;
    }
}

}  // namespace
