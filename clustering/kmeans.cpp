#include "clustering/kmeans.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "clustering/kmeansOnPool.h"
#include "numeric/ThreadPool.h"
#include "numeric/vectorOps.h"

namespace {

constexpr double kRelTolerance = 1e-10;  // below float resolution: stops only on an unchanged cost
constexpr int kMaxIteration = 100;       // the run stops once the iteration index exceeds this
constexpr double kProgressIterations = 10.0;  // progress is 1 - exp(-iterations / this)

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

// Relative error bound, with a wide margin, of a float squared distance over
// dim values (four interleaved partial sums; every term off by a few ulps),
// as a factor: computed and true value lie within this factor of each other
// while the value is at least kSmallestBounded (no term's underflow matters).
constexpr double kSmallestBounded = 1e-30;
// Fewer centres than this: the bounds save too little to pay for themselves.
constexpr std::size_t kMinBoundedCentres = 8;

double roundingSlack(std::size_t dim) {
    return 1.0 + 16.0 * (static_cast<double>(dim) + 8.0) * 0x1.0p-24;
}

// x rounded down to a float.
float floatBelow(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -HUGE_VALF);
    return f;
}

// A lower bound on the true distance behind a computed squared distance d;
// negative when d is not finite or too small to bound.
float distanceBound(float d, double slack) {
    const double x = static_cast<double>(d);
    if (!std::isfinite(x) || x < kSmallestBounded) return -1.0f;
    return floatBelow(std::sqrt(x / slack));
}

// The scan of one row with its bounds: each centre's bound moved down by the
// centre's shift, the own centre's squared distance computed, and every
// other centre's too unless its bound proves it farther. label and best then
// hold what the full scan would give; false (nothing changed but the
// bounds) when a distance is not finite or too small to bound: the caller
// scans fully.
bool scanWithBounds(Vec<float>& row, Mat<float>& centres, const std::vector<double>& shift,
                    double slack, float* bound, int& label, float& best) {
    const std::size_t k = centres.size();
    for (std::size_t m = 0; m < k; ++m)
        bound[m] = bound[m] < 0.0f ? -1.0f : floatBelow(static_cast<double>(bound[m]) - shift[m]);
    const std::size_t own = static_cast<std::size_t>(label);
    const float ownDistance = squaredDist(row, centres[own]);
    const double d = static_cast<double>(ownDistance);
    if (!std::isfinite(d) || d < kSmallestBounded) return false;
    // Above this, a centre's computed squared distance exceeds the own one.
    const double reach = std::sqrt(d) * slack;
    float bestDistance = ownDistance;
    std::size_t bestIndex = own;
    for (std::size_t m = 0; m < k; ++m) {
        if (m == own || static_cast<double>(bound[m]) > reach) continue;
        const float dm = squaredDist(row, centres[m]);
        // The full scan's rule is another for a NaN: leave such a row to it.
        if (!std::isfinite(dm)) return false;
        bound[m] = distanceBound(dm, slack);
        // The full scan's rule: the smallest, ties to the lowest index.
        if (dm < bestDistance || (dm == bestDistance && m < bestIndex)) {
            bestDistance = dm;
            bestIndex = m;
        }
    }
    bound[own] = distanceBound(ownDistance, slack);
    label = static_cast<int>(bestIndex);
    best = bestDistance;
    return true;
}

// How far each centre moved from before to after, rounded up; infinite for
// a centre that is not finite (its bounds are then dropped).
void shifts(const Mat<float>& before, const Mat<float>& after, double slack,
            std::vector<double>& out) {
    for (std::size_t m = 0; m < after.size(); ++m) {
        double sum = 0.0;
        for (std::size_t i = 0; i < after[m].size(); ++i) {
            const double d = static_cast<double>(after[m][i]) - static_cast<double>(before[m][i]);
            sum += d * d;
        }
        out[m] = std::isfinite(sum) ? std::sqrt(sum) * slack + 1e-300 : HUGE_VAL;
    }
}

}  // namespace

// Four centres at a time so that their sums run side by side; each sum keeps
// squaredDist's lane order. SSE2 lanes round as the scalar code does; elsewhere
// (32-bit ARM's vector unit flushes subnormals) the scalar form is used.
void distancesToCentres(Vec<float>& row, Mat<float>& centres, float* out) {
    const std::size_t k = centres.size();
    const std::size_t dim = row.size();
    const float* x = row.data();
    const std::size_t mainEnd = dim / 4 * 4;
    std::size_t m = 0;
    for (; m + 4 <= k; m += 4) {
        const float* c[4] = {centres[m].data(), centres[m + 1].data(), centres[m + 2].data(),
                             centres[m + 3].data()};
        float s[4][4];
#if defined(__SSE2__)
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (std::size_t i = 0; i < mainEnd; i += 4) {
            const __m128 xi = _mm_loadu_ps(x + i);
            for (int r = 0; r < 4; ++r) {
                const __m128 d = _mm_sub_ps(xi, _mm_loadu_ps(c[r] + i));
                acc[r] = _mm_add_ps(acc[r], _mm_mul_ps(d, d));
            }
        }
        for (int r = 0; r < 4; ++r) _mm_storeu_ps(s[r], acc[r]);
#else
        for (int r = 0; r < 4; ++r)
            for (int l = 0; l < 4; ++l) s[r][l] = 0.0f;
        for (std::size_t i = 0; i < mainEnd; i += 4)
            for (int r = 0; r < 4; ++r)
                for (int l = 0; l < 4; ++l) {
                    const float d = x[i + l] - c[r][i + l];
                    s[r][l] += d * d;
                }
#endif
        for (int r = 0; r < 4; ++r) {
            float total = (s[r][0] + s[r][1]) + (s[r][2] + s[r][3]);
            for (std::size_t i = mainEnd; i < dim; ++i) {
                const float d = x[i] - c[r][i];
                total += d * d;
            }
            out[m + r] = total;
        }
    }
    for (; m < k; ++m) out[m] = squaredDist(row, centres[m]);
}

void computeMeans(Mat<float>& data, Mat<float>& centres, Vec<int>& labels) {
    meansOfLabels(data, centres, labels, labels.size());
}

void kmeansCore(Mat<float>& data, Mat<float>& centres, Vec<int>& labels) {
    kmeansCoreOnPool(data, centres, labels, nullptr, nullptr);
}

void kmeansCoreOnPool(Mat<float>& data, Mat<float>& centres, Vec<int>& labels, ThreadPool* pool,
                      const std::atomic<bool>* cancel, const StepProgress& progress) {
    const std::size_t n = data.size();
    const std::size_t k = centres.size();
    assert(k >= 1);
    const int lanes = pool ? pool->size() : 1;
    std::vector<float> distances(k * static_cast<std::size_t>(lanes));
    // Each row's nearest centre is its own business; only the cost is a sum,
    // taken afterwards over the rows in order.
    std::vector<float> bestOf(n);
    // Bounds of Elkan's kind: lower[j * k + m] bounds from below the true
    // distance from row j to centre m (not squared; negative: unknown). A
    // centre whose bound exceeds the row's own distance is provably farther,
    // its computed squared distance larger than the own one: the scan can
    // skip it without changing the label or the best distance, which are
    // still found with the full scan's bits and tie rule.
    std::vector<float> lower;
    std::vector<char> bounded(n, 0);  // the row's bounds are set
    const double slack = roundingSlack(n == 0 ? 0 : data[0].size());
    std::vector<double> shift(k, 0.0);  // of each centre in the last update, rounded up
    auto assign = [&](int lane) {
        const std::size_t begin = n * static_cast<std::size_t>(lane) / lanes;
        const std::size_t end = n * static_cast<std::size_t>(lane + 1) / lanes;
        float* dist = distances.data() + k * static_cast<std::size_t>(lane);
        for (std::size_t j = begin; j < end; ++j) {
            float* bound = lower.empty() ? nullptr : lower.data() + j * k;
            if (bounded[j] &&
                scanWithBounds(data[j], centres, shift, slack, bound, labels[j], bestOf[j]))
                continue;
            distancesToCentres(data[j], centres, dist);
            float best = dist[0];
            int bestIndex = 0;
            // Strict <: ties go to the lowest centre index.
            for (std::size_t m = 1; m < k; ++m) {
                if (dist[m] < best) {
                    best = dist[m];
                    bestIndex = static_cast<int>(m);
                }
            }
            labels[j] = bestIndex;
            bestOf[j] = best;
            if (bound) {
                for (std::size_t m = 0; m < k; ++m) bound[m] = distanceBound(dist[m], slack);
                bounded[j] = 1;
            }
        }
    };
    // The bounds cost n k floats, as much as the data: kept where they pay.
    if (k >= kMinBoundedCentres) lower.assign(n * k, -1.0f);
    float prevCost = 0.0f;
    Vec<int> previous;
    Mat<float> before;
    for (int iteration = 0;; ++iteration) {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
        if (lanes > 1)
            pool->run(assign);
        else
            assign(0);
        float cost = 0.0f;
        for (std::size_t j = 0; j < n; ++j) cost += bestOf[j];
        if (!lower.empty()) before = centres;
        meansOfLabels(data, centres, labels, n);
        if (!lower.empty()) shifts(before, centres, slack, shift);
        progress(1.0 - std::exp(-static_cast<double>(iteration + 1) / kProgressIterations));

        if (iteration >= 1) {
            // A previous cost of 0 gives NaN or infinity here and never stops the run.
            const float rel = std::fabs(prevCost - cost) / prevCost;
            if (static_cast<double>(rel) < kRelTolerance || iteration > kMaxIteration) return;
            // Labels as in the iteration before: the centres are those
            // same bits too, and so is every later iteration, up to the
            // rule above. Such a run (its cost 0, every face on its
            // centre) would otherwise go on to the last iteration.
            if (labels == previous) return;
        }
        previous = labels;
        prevCost = cost;
    }
}

void kmeans(Mat<float>& data, int k, Vec<int>& initialLabels, Vec<int>& outputLabels) {
    kmeansOnPool(data, k, initialLabels, outputLabels, nullptr, nullptr);
}

void kmeansOnPool(Mat<float>& data, int k, const Vec<int>& initialLabels, Vec<int>& outputLabels,
                  ThreadPool* pool, const std::atomic<bool>* cancel, const StepProgress& progress) {
    const std::size_t n = data.size();
    assert(n >= 1 && k >= 1);
    outputLabels.assign(n, 0);
    Mat<float> centres(static_cast<std::size_t>(k), Vec<float>(data[0].size(), 0.0f));
    meansOfLabels(data, centres, initialLabels, initialLabels.size());
    kmeansCoreOnPool(data, centres, outputLabels, pool, cancel, progress);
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
