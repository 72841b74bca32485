// Numeric fuzzer: eigenDecomposition, kernelToLabels, MergeCluster,
// spectralClustering and k-means on small matrices built from the bytes, with
// any float values (NaN, infinities, extremes, denormals) or kernel-like ones.
// Each call must end without a sanitizer report, and its results must keep
// the properties its declaration states.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "clustering/kernelClustering.h"
#include "clustering/kmeans.h"
#include "clustering/mergeCluster.h"
#include "common/matrixBits.h"
#include "fuzz/FuzzInput.h"
#include "numeric/Vec.h"
#include "numeric/eigenDecomposition.h"

namespace {

constexpr int kMaxOrder = 24;       // rows of a kernel
constexpr int kMaxEigenOrder = 16;  // order of an eigendecomposition
constexpr int kMaxDims = 8;         // columns of k-means data
constexpr float kCanaryValue = -12345.0f;
constexpr float kUnitTolerance = 1e-4f;  // |length - 1| of a rotated unit vector, in float

// One value: kernel-like in [0, 1] in 1/255 steps, a hard float, or any bits.
float value(FuzzInput& in, int mode) {
    switch (mode) {
        case 0:
            return static_cast<float>(in.byte()) / 255.0f;
        case 1:
            return in.edgyFloat();
        default:
            return in.rawFloat();
    }
}

// n x n, symmetric by mirroring the upper triangle; kernel-like matrices get
// a diagonal of 1.0.
Mat<float> symmetricMatrix(FuzzInput& in, int n, int mode) {
    Mat<float> m(static_cast<std::size_t>(n), Vec<float>(static_cast<std::size_t>(n), 0.0f));
    for (int i = 0; i < n; ++i) {
        m[i][i] = mode == 0 ? 1.0f : value(in, mode);
        for (int j = i + 1; j < n; ++j) m[i][j] = m[j][i] = value(in, mode);
    }
    return m;
}

bool allFinite(const Mat<float>& m) {
    for (const Vec<float>& row : m)
        for (float v : row)
            if (!std::isfinite(v)) return false;
    return true;
}

void fuzzEigen(FuzzInput& in) {
    const int claimed = in.smallOrExtreme(-2, kMaxEigenOrder);
    const int n = std::min(claimed, kMaxEigenOrder);
    const int mode = in.byte() % 3;
    const float eps = (in.byte() % 2) ? in.edgyFloat() : static_cast<float>(in.byte()) * 1e-4f;
    const int size = std::max(n, 1);
    Mat<float> a = symmetricMatrix(in, size, mode);
    std::vector<float> input;
    for (const Vec<float>& row : a) input.insert(input.end(), row.begin(), row.end());
    const std::vector<float> original = input;
    std::vector<float> vectors(static_cast<std::size_t>(size) * size, kCanaryValue);
    std::vector<float> values(static_cast<std::size_t>(size), kCanaryValue);

    const int status = eigenDecomposition(input.data(), vectors.data(), values.data(), n, eps);
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(std::memcmp(input.data(), original.data(), input.size() * sizeof(float)) == 0);
    if (n <= 0) {
        // Nothing is written.
        for (float v : vectors) FUZZ_CHECK(v == kCanaryValue);
        for (float v : values) FUZZ_CHECK(v == kCanaryValue);
        return;
    }
    // Rotations keep every row of the vectors at unit length, at any eps; a
    // non-finite matrix gives unit vectors too.
    for (int k = 0; k < n; ++k) {
        double squares = 0.0;
        for (int j = 0; j < n; ++j)
            squares += static_cast<double>(vectors[k * n + j]) * vectors[k * n + j];
        FUZZ_CHECK(std::fabs(std::sqrt(squares) - 1.0) <= kUnitTolerance);
    }
    if (!allFinite(a)) return;
    for (int k = 0; k + 1 < n; ++k) FUZZ_CHECK(values[k] >= values[k + 1]);
}

// Leader grouping as declared, written plainly: every row that is still free
// in ascending order leads the next group number and takes the free rows
// (its own included) strictly above t; a leader below t takes not even itself.
int referenceLeaderGroups(const Mat<float>& kernel, float t, Vec<int>& labels) {
    const std::size_t n = kernel.size();
    labels.assign(n, 0);
    std::vector<bool> taken(n, false);
    int groups = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (taken[i]) continue;
        for (std::size_t j = 0; j < n; ++j) {
            if (!taken[j] && kernel[i][j] > t) {
                labels[j] = groups;
                taken[j] = true;
            }
        }
        ++groups;
    }
    return groups;
}

void fuzzKernelToLabels(FuzzInput& in) {
    const int n = in.byte() % (kMaxOrder + 1);
    const int mode = in.byte() % 3;
    const float t = (in.byte() % 2) ? in.edgyFloat() : static_cast<float>(in.byte()) / 255.0f;
    const Mat<float> kernel = symmetricMatrix(in, n, mode);
    Vec<int> labels(3, 7);  // stale content, to be replaced
    const int groups = kernelToLabels(kernel, labels, t);
    Vec<int> expected;
    FUZZ_CHECK(groups == referenceLeaderGroups(kernel, t, expected));
    FUZZ_CHECK(labels == expected);
}

void fuzzMergeCluster(FuzzInput& in) {
    const int n = 1 + in.byte() % kMaxOrder;
    const int mode = in.byte() % 3;
    const int labelRange = 1 + in.byte() % 6;
    const Mat<float> kernel = symmetricMatrix(in, n, mode);
    Vec<int> labels(static_cast<std::size_t>(n));
    for (int& label : labels) label = static_cast<int>(in.byte() % (labelRange + 2)) - 2;
    const Vec<int> before = labels;

    const int joins = MergeCluster(kernel, labels);
    FUZZ_CHECK(joins >= 0);
    FUZZ_CHECK(labels.size() == before.size());
    if (joins == 0) {
        FUZZ_CHECK(labels == before);
        return;
    }
    std::set<int> oldClusters;
    std::set<int> newClusters;
    for (int i = 0; i < n; ++i) {
        if (before[i] < 0) {
            FUZZ_CHECK(labels[i] == before[i]);
            continue;
        }
        FUZZ_CHECK(labels[i] >= 0);
        oldClusters.insert(before[i]);
        newClusters.insert(labels[i]);
        // Faces that shared a cluster still do.
        for (int j = 0; j < i; ++j)
            if (before[j] == before[i]) FUZZ_CHECK(labels[j] == labels[i]);
    }
    // Renumbered 0 .. m-1, every value used, one cluster fewer per join at most.
    FUZZ_CHECK(newClusters.empty() ||
               *newClusters.rbegin() == static_cast<int>(newClusters.size()) - 1);
    FUZZ_CHECK(newClusters.size() < oldClusters.size());
    FUZZ_CHECK(newClusters.size() + static_cast<std::size_t>(joins) >= oldClusters.size());
}

void fuzzSpectral(FuzzInput& in) {
    const int n = 1 + in.byte() % kMaxOrder;
    const int k = 1 + in.byte() % n;
    const int mode = in.byte() % 3;
    Mat<float> kernel = symmetricMatrix(in, n, mode);
    const Mat<float> original = kernel;
    Vec<int> initial(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) initial[i] = i < k ? i : in.byte() % k;
    const Vec<int> initialBefore = initial;
    Vec<int> output;
    spectralClustering(kernel, k, initial, output);
    FUZZ_CHECK(sameBits(kernel, original));
    FUZZ_CHECK(initial == initialBefore);
    FUZZ_CHECK(output.size() == static_cast<std::size_t>(n));
    for (int label : output) FUZZ_CHECK(label >= 0 && label < k);
}

void fuzzKmeans(FuzzInput& in) {
    const int n = 1 + in.byte() % kMaxOrder;
    const int k = 1 + in.byte() % n;
    const int dims = 1 + in.byte() % kMaxDims;
    const int mode = in.byte() % 3;
    Mat<float> data(static_cast<std::size_t>(n), Vec<float>(static_cast<std::size_t>(dims)));
    for (Vec<float>& row : data)
        for (float& v : row) v = value(in, mode);
    Vec<int> initial(static_cast<std::size_t>(n));
    for (int& label : initial) label = in.byte() % k;
    const Vec<int> initialBefore = initial;
    Vec<int> output;
    kmeans(data, k, initial, output);
    FUZZ_CHECK(initial == initialBefore);
    FUZZ_CHECK(output.size() == static_cast<std::size_t>(n));
    for (int label : output) FUZZ_CHECK(label >= 0 && label < k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    switch (in.byte() % 5) {
        case 0:
            fuzzEigen(in);
            break;
        case 1:
            fuzzKernelToLabels(in);
            break;
        case 2:
            fuzzMergeCluster(in);
            break;
        case 3:
            fuzzSpectral(in);
            break;
        default:
            fuzzKmeans(in);
            break;
    }
    return 0;
}
