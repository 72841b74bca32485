#include "clustering/kernelClustering.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "clustering/eigenEmbedding.h"
#include "clustering/kmeans.h"
#include "clustering/kmeansOnPool.h"
#include "numeric/ThreadPool.h"
#include "numeric/jacobiEigen.h"
#include "numeric/topKEigen.h"
#include "numeric/vectorOps.h"

namespace {

constexpr float kEigenEps = 0.01f;   // relative accuracy of the embedding's eigenvectors
constexpr double kEigenShare = 0.9;  // of the spectral step's progress; k-means has the rest

// The top-k path: the same normalised, symmetrised float matrix, and only the
// k leading eigenpairs from a standard solver. A cut kernel is mostly zeros:
// then only its nonzeros are written out (the solver would keep no more), row
// by row in column order, else the whole matrix. Empty when the matrix holds a
// NaN or an infinity, or when the solver gave up (see topKEigen): the caller
// then takes the Jacobi path, whose cost is the exact mode's.
Mat<float> topKEmbedding(const Mat<float>& kernel, std::size_t k,
                         const std::vector<float>& invSqrtDegree, const SpectralOptions& options) {
    const std::size_t n = kernel.size();
    // Entry (i, j), i > j, and its mirror (j, i): rounding can leave the two
    // triangles apart, and the solver wants exact symmetry.
    auto below = [&](std::size_t i, std::size_t j) {
        const float si = invSqrtDegree[i], sj = invSqrtDegree[j];
        return 0.5f * (sj * kernel[j][i] * si + si * kernel[i][j] * sj);
    };
    auto diagonal = [&](std::size_t i) {
        const float si = invSqrtDegree[i];
        return si * kernel[i][i] * si;
    };
    std::vector<std::size_t> rowNonzeros(n, 0);
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const float s = below(i, j);
            finite = finite && std::isfinite(s);
            if (s != 0.0f) {
                ++rowNonzeros[i];
                ++rowNonzeros[j];
            }
        }
        const float d = diagonal(i);
        finite = finite && std::isfinite(d);
        rowNonzeros[i] += d != 0.0f;
    }
    // A NaN or infinity: no solver gives meaning to it; the caller's Jacobi path
    // ends without rotating.
    if (!finite) return Mat<float>();
    std::size_t nonzeros = 0;
    for (std::size_t count : rowNonzeros) nonzeros += count;

    std::vector<double> values, vectors;
    if (nonzeros <= n * n / kTopKSparseShare && n <= UINT32_MAX) {
        SparseSymmetric sparse;
        sparse.n = n;
        sparse.start.assign(n + 1, 0);
        for (std::size_t i = 0; i < n; ++i) sparse.start[i + 1] = sparse.start[i] + rowNonzeros[i];
        sparse.column.resize(nonzeros);
        sparse.value.resize(nonzeros);
        std::vector<std::size_t> next(sparse.start.begin(), sparse.start.end() - 1);
        auto put = [&](std::size_t row, std::size_t column, float value) {
            sparse.column[next[row]] = static_cast<std::uint32_t>(column);
            sparse.value[next[row]++] = value;
        };
        // Row r gets its entries c < r at i = r, then its diagonal, then c > r
        // at i = c: column order.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                const float s = below(i, j);
                if (s == 0.0f) continue;
                put(i, j, s);
                put(j, i, s);
            }
            const float d = diagonal(i);
            if (d != 0.0f) put(i, i, d);
        }
        std::vector<std::size_t>().swap(rowNonzeros);
        std::vector<std::size_t>().swap(next);
        if (!topKEigen(sparse, k, options.pool, options.cancel, values, vectors, options.progress,
                       TopKFallback::Caller))
            return Mat<float>();
    } else {
        std::vector<float> normalized(n * n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j)
                normalized[i * n + j] = normalized[j * n + i] = below(i, j);
            normalized[i * n + i] = diagonal(i);
        }
        if (!topKEigen(normalized.data(), n, k, options.pool, options.cancel, values, vectors,
                       options.progress, TopKFallback::Caller))
            return Mat<float>();
    }
    Mat<float> embedding(n, Vec<float>(k, 0.0f));
    for (std::size_t m = 0; m < k; ++m)
        for (std::size_t j = 0; j < n; ++j)
            embedding[j][m] = static_cast<float>(vectors[m * n + j]);
    return embedding;
}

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

Mat<float> eigenEmbedding(Mat<float>& kernel, int k, const SpectralOptions& options) {
    const std::size_t n = kernel.size();
    const std::size_t kk = static_cast<std::size_t>(k);
    std::vector<float> invSqrtDegree(n);
    for (std::size_t i = 0; i < n; ++i) {
        float d = 0.0f;
        for (std::size_t j = 0; j < n; ++j) d += kernel[i][j];
        invSqrtDegree[i] = 1.0f / std::sqrt(d);
    }

    if (options.stats) *options.stats = EigenStats();
    if (options.solver == EigenSolver::TopK) {
        Mat<float> embedding = topKEmbedding(kernel, kk, invSqrtDegree, options);
        if (!embedding.empty()) return embedding;
    }

    // The degree-normalised kernel goes straight into the solver's storage, by
    // rows of its lower triangle: the order its norm is summed in.
    JacobiEigen jacobi;
    // Only the k leading vectors: the rotations are logged instead of V.
    if (!jacobi.reset(n, kk)) throw std::bad_alloc();
    jacobi.setProgress(options.progress);
    bool finite = true;
    double lowerSquares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const float si = invSqrtDegree[i];
        const Vec<float>& row = kernel[i];
        for (std::size_t j = 0; j < i; ++j) {
            const float sj = invSqrtDegree[j];
            // Rounding can leave the two triangles apart; the eigensolver wants
            // exact symmetry.
            const float s = 0.5f * (sj * kernel[j][i] * si + si * row[j] * sj);
            finite = finite && std::isfinite(s);
            const double x = static_cast<double>(s);
            lowerSquares += x * x;
            jacobi.upperRow(j)[i] = x;
        }
        const float d = si * row[i] * si;
        finite = finite && std::isfinite(d);
        jacobi.upperRow(i)[i] = static_cast<double>(d);
    }
    // A NaN or infinity is left unrotated, as eigenDecomposition does.
    jacobi.solve(lowerSquares, finite, kEigenEps, options.pool, options.cancel);
    if (options.stats) {
        options.stats->rotations = jacobi.rotations();
        options.stats->sweeps = jacobi.sweeps();
    }

    // Item j is given by the components j of the k leading eigenvectors.
    Mat<float> embedding(n, Vec<float>(kk, 0.0f));
    std::vector<float> v(n);
    for (std::size_t m = 0; m < kk; ++m) {
        jacobi.copyVector(m, v.data());
        for (std::size_t j = 0; j < n; ++j) embedding[j][m] = v[j];
    }
    return embedding;
}

void spectralClustering(Mat<float>& kernel, int k, Vec<int>& initialLabels, Vec<int>& outputLabels,
                        const SpectralOptions& options) {
    assert(k >= 1 && static_cast<std::size_t>(k) <= kernel.size());
    throwIfCancelled(options.cancel);
    // The eigensolver reports the first kEigenShare of the step, k-means the rest.
    struct Share {
        const StepProgress* whole;
        double from;
        double width;
        static void report(double done, void* self) {
            const Share& s = *static_cast<const Share*>(self);
            (*s.whole)(s.from + s.width * done);
        }
    };
    Share eigenShare{&options.progress, 0.0, kEigenShare};
    Share kmeansShare{&options.progress, kEigenShare, 1.0 - kEigenShare};
    SpectralOptions eigenOptions = options;
    if (options.progress.report != nullptr) eigenOptions.progress = {&Share::report, &eigenShare};
    Mat<float> embedding = eigenEmbedding(kernel, k, eigenOptions);
    throwIfCancelled(options.cancel);
    normalize(embedding);
    StepProgress kmeansProgress;
    if (options.progress.report != nullptr) kmeansProgress = {&Share::report, &kmeansShare};
    kmeansOnPool(embedding, k, initialLabels, outputLabels, options.pool, options.cancel,
                 kmeansProgress);
}
