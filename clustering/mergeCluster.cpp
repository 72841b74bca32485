#include "clustering/mergeCluster.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <vector>

#include "clustering/mergeClusterOnPool.h"
#include "numeric/ThreadPool.h"

namespace {

// A pair joins when its mean cross similarity is at least this...
constexpr float kMinAverage = 0.77f;
// ...and, unless both clusters hold at least kMinSizeForAverageAlone items, some
// cross similarity is at least this.
constexpr float kMinPeak = 0.82f;
constexpr std::size_t kMinSizeForAverageAlone = 3;

// The distinct non-negative values of labels, ascending.
std::vector<int> distinctClusters(const int* labels, std::size_t count) {
    std::vector<int> values;
    for (std::size_t i = 0; i < count; ++i)
        if (labels[i] >= 0) values.push_back(labels[i]);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

std::size_t indexOf(const std::vector<int>& values, int label) {
    return static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), label) -
                                    values.begin());
}

bool shouldJoin(const Mat<float>& kernel, const std::vector<int>& a, const std::vector<int>& b) {
    const float sizeB = static_cast<float>(b.size());
    float sumOfRowMeans = 0.0f;
    float peak = 0.0f;
    for (int i : a) {
        const Vec<float>& row = kernel[i];
        float sum = 0.0f;
        float rowPeak = 0.0f;
        for (int j : b) {
            sum += row[j];
            if (row[j] > rowPeak) rowPeak = row[j];
        }
        sumOfRowMeans += sum / sizeB;
        if (rowPeak > peak) peak = rowPeak;
    }
    const float average = sumOfRowMeans / static_cast<float>(a.size());
    const bool bothLarge =
        a.size() >= kMinSizeForAverageAlone && b.size() >= kMinSizeForAverageAlone;
    return average >= kMinAverage && (bothLarge || peak >= kMinPeak);
}

}  // namespace

int mergeClusterPass(const Mat<float>& kernel, Vec<int>& labels) {
    return mergeClusterPassOnPool(kernel, labels, nullptr);
}

int mergeClusterPassOnPool(const Mat<float>& kernel, Vec<int>& labels, ThreadPool* pool) {
    const std::size_t n = kernel.size();
    assert(labels.size() >= n);
    // Only the clusters that have members take part: a value no item carries
    // would be skipped anyway, and listing just the present ones keeps a huge
    // label value from costing memory or time.
    const std::vector<int> clusters = distinctClusters(labels.data(), n);
    const std::size_t s = clusters.size();
    if (s < 2) return 0;

    // Member lists of the labels on entry; the joins below do not update them.
    std::vector<std::vector<int>> members(s);
    for (std::size_t i = 0; i < n; ++i)
        if (labels[i] >= 0) members[indexOf(clusters, labels[i])].push_back(static_cast<int>(i));

    // A pair's test reads only the kernel and these lists, so the first later
    // cluster each cluster would join (s: none) is found for all of them at
    // once, over the lanes; the joins are then made in order.
    std::vector<std::size_t> partner(s, s);
    std::atomic<std::size_t> nextCluster{0};
    auto findPartners = [&](int) {
        for (std::size_t a; (a = nextCluster.fetch_add(1, std::memory_order_relaxed)) < s;) {
            for (std::size_t b = a + 1; b < s; ++b) {
                if (shouldJoin(kernel, members[a], members[b])) {
                    partner[a] = b;
                    break;
                }
            }
        }
    };
    if (pool != nullptr && pool->size() > 1)
        pool->run(findPartners);
    else
        findPartners(0);

    int joins = 0;
    for (std::size_t a = 0; a < s; ++a) {
        const std::size_t b = partner[a];
        if (b == s) continue;
        // The heads carry the labels as rewritten by earlier joins of this pass.
        const int la = labels[members[a][0]];
        const int lb = labels[members[b][0]];
        if (la < lb) {
            for (int j : members[b]) labels[j] = la;
        } else {
            for (int i : members[a]) labels[i] = lb;
        }
        // A cluster joins at most one later cluster per pass.
        ++joins;
    }
    if (joins == 0) return 0;

    // Close the gaps: the values still in use become 0, 1, 2, ... in their order.
    const std::vector<int> used = distinctClusters(labels.data(), labels.size());
    for (int& l : labels)
        if (l >= 0) l = static_cast<int>(indexOf(used, l));
    return joins;
}

int MergeCluster(Mat<float> kernel, Vec<int>& labels) { return mergeClusterPass(kernel, labels); }
