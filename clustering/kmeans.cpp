#include "clustering/kmeans.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "clustering/kmeansOnPool.h"
#include "numeric/ThreadPool.h"
#include "numeric/vectorOps.h"

namespace {

constexpr double kRelTolerance = 1e-10;  // below float resolution: stops only on an unchanged cost
constexpr int kMaxIteration = 100;       // the run stops once the iteration index exceeds this

// Means over the first count labels only, so that a label vector longer than
// the data never makes the update read rows that do not exist.
void meansOfLabels(Mat<float>& data, Mat<float>& centres, const Vec<int>& labels,
                   std::size_t count) {
    const std::size_t k = centres.size();
    Vec<float> members(k, 0.0f);
    for (Vec<float>& c : centres)
        for (float& x : c) x = 0.0f;
    for (std::size_t j = 0; j < count; ++j) {
        const int m = labels[j];
        assert(m >= 0 && static_cast<std::size_t>(m) < k);
        members[m] += 1.0f;
        Vec<float>& c = centres[m];
        const float* row = data[j].data();
        for (std::size_t d = 0; d < c.size(); ++d) c[d] += row[d];
    }
    // An empty cluster keeps its zero centre and competes with it.
    for (std::size_t m = 0; m < k; ++m) {
        if (members[m] == 0.0f) continue;
        for (float& x : centres[m]) x /= members[m];
    }
}

}  // namespace

void computeMeans(Mat<float>& data, Mat<float>& centres, Vec<int>& labels) {
    meansOfLabels(data, centres, labels, labels.size());
}

void kmeansCore(Mat<float>& data, Mat<float>& centres, Vec<int>& labels) {
    kmeansCoreOnPool(data, centres, labels, nullptr, nullptr);
}

void kmeansCoreOnPool(Mat<float>& data, Mat<float>& centres, Vec<int>& labels, ThreadPool* pool,
                      const std::atomic<bool>* cancel) {
    const std::size_t n = data.size();
    const std::size_t k = centres.size();
    assert(k >= 1);
    const int lanes = pool ? pool->size() : 1;
    // Each row's nearest centre is its own business; only the cost is a sum,
    // taken afterwards over the rows in order.
    std::vector<float> bestOf(n);
    auto assign = [&](int lane) {
        const std::size_t begin = n * static_cast<std::size_t>(lane) / lanes;
        const std::size_t end = n * static_cast<std::size_t>(lane + 1) / lanes;
        for (std::size_t j = begin; j < end; ++j) {
            float best = squaredDist(data[j], centres[0]);
            int bestIndex = 0;
            // Strict <: ties go to the lowest centre index.
            for (std::size_t m = 1; m < k; ++m) {
                const float d = squaredDist(data[j], centres[m]);
                if (d < best) {
                    best = d;
                    bestIndex = static_cast<int>(m);
                }
            }
            labels[j] = bestIndex;
            bestOf[j] = best;
        }
    };
    float prevCost = 0.0f;
    for (int iteration = 0;; ++iteration) {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
        if (lanes > 1)
            pool->run(assign);
        else
            assign(0);
        float cost = 0.0f;
        for (std::size_t j = 0; j < n; ++j) cost += bestOf[j];
        meansOfLabels(data, centres, labels, n);

        if (iteration >= 1) {
            // A previous cost of 0 gives NaN or infinity here and never stops the run.
            const float rel = std::fabs(prevCost - cost) / prevCost;
            if (static_cast<double>(rel) < kRelTolerance || iteration > kMaxIteration) return;
        }
        prevCost = cost;
    }
}

void kmeans(Mat<float>& data, int k, Vec<int>& initialLabels, Vec<int>& outputLabels) {
    kmeansOnPool(data, k, initialLabels, outputLabels, nullptr, nullptr);
}

void kmeansOnPool(Mat<float>& data, int k, const Vec<int>& initialLabels, Vec<int>& outputLabels,
                  ThreadPool* pool, const std::atomic<bool>* cancel) {
    const std::size_t n = data.size();
    assert(n >= 1 && k >= 1);
    outputLabels.assign(n, 0);
    Mat<float> centres(static_cast<std::size_t>(k), Vec<float>(data[0].size(), 0.0f));
    meansOfLabels(data, centres, initialLabels, initialLabels.size());
    kmeansCoreOnPool(data, centres, outputLabels, pool, cancel);
}

void kmeans(Mat<float>& data, int k, Vec<int>& labels) {
    const std::size_t n = data.size();
    assert(k >= 1 && static_cast<std::size_t>(k) <= n);
    labels.assign(n, 0);
    Mat<float> centres(static_cast<std::size_t>(k), Vec<float>(data[0].size(), 0.0f));
    const Vec<int> perm = randPerm(static_cast<int>(n));
    for (int m = 0; m < k; ++m) centres[m] = data[perm[m]];
    kmeansCore(data, centres, labels);
}
