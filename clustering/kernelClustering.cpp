#include "clustering/kernelClustering.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

#include "clustering/kmeans.h"
#include "numeric/ThreadPool.h"
#include "numeric/eigenDecomposition.h"
#include "numeric/vectorOps.h"

namespace {

constexpr float kEigenEps = 0.01f;  // relative accuracy of the embedding's eigenvectors

void throwIfCancelled(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
}

}  // namespace

int kernelToLabels(const Mat<float>& kernel, Vec<int>& labels, float t) {
    const std::size_t n = kernel.size();
    labels.assign(n, 0);
    std::vector<char> visited(n, 0);
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (visited[i]) continue;
        // Strict >: a similarity equal to t (or NaN) does not join. The scan
        // starts at 0, so it also takes earlier rows that are still unvisited.
        const Vec<float>& row = kernel[i];
        for (std::size_t j = 0; j < n; ++j) {
            if (!visited[j] && row[j] > t) {
                labels[j] = count;
                visited[j] = 1;
            }
        }
        ++count;
    }
    return count;
}

void spectralClustering(Mat<float>& kernel, int k, Vec<int>& initialLabels,
                        Vec<int>& outputLabels) {
    spectralClustering(kernel, k, initialLabels, outputLabels, SpectralOptions());
}

void spectralClustering(Mat<float>& kernel, int k, Vec<int>& initialLabels, Vec<int>& outputLabels,
                        const SpectralOptions& options) {
    if (options.solver != EigenSolver::Jacobi) throw std::logic_error("not yet");
    throwIfCancelled(options.cancel);
    const std::size_t n = kernel.size();
    assert(k >= 1 && static_cast<std::size_t>(k) <= n);
    Mat<float> embedding(n, Vec<float>(static_cast<std::size_t>(k), 0.0f));
    {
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
        // Rounding can leave the two triangles apart; the eigensolver wants exact symmetry.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                const float s = 0.5f * (normalized[i * n + j] + normalized[j * n + i]);
                normalized[i * n + j] = s;
                normalized[j * n + i] = s;
            }
        }

        std::vector<float> vectors(n * n);
        std::vector<float> values(n);
        if (eigenDecomposition(normalized.data(), vectors.data(), values.data(),
                               static_cast<int>(n), kEigenEps) != 0)
            throw std::bad_alloc();
        throwIfCancelled(options.cancel);

        // Item j is described by the components j of the k leading eigenvectors.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t m = 0; m < static_cast<std::size_t>(k); ++m)
                embedding[j][m] = vectors[m * n + j];
    }
    normalize(embedding);
    kmeans(embedding, k, initialLabels, outputLabels);
}
