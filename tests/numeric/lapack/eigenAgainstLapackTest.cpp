#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/galleryKernel.h"
#include "numeric/ThreadPool.h"
#include "numeric/eigenDecomposition.h"
#include "numeric/topKEigen.h"
#include "tools/prng.h"

// An independent check of both eigensolvers: LAPACK's divide and conquer
// (dsyevd) on the same matrix, in double.

namespace {

struct Reference {
    std::vector<double> values;   // descending
    std::vector<double> vectors;  // row m: the vector of values[m]
};

Reference lapackEigen(const std::vector<float>& a, int n) {
    std::vector<double> m(a.begin(), a.end());
    std::vector<double> w(n);
    EXPECT_EQ(LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'V', 'U', n, m.data(), n, w.data()), 0);
    Reference r{std::vector<double>(n), std::vector<double>(static_cast<std::size_t>(n) * n)};
    for (int c = 0; c < n; ++c) {  // ascending columns to descending rows
        const int k = n - 1 - c;
        r.values[k] = w[c];
        for (int j = 0; j < n; ++j) r.vectors[static_cast<std::size_t>(k) * n + j] = m[j * n + c];
    }
    return r;
}

// Values within tol; every vector a unit eigenvector (residual within tol);
// those of a value apart from its neighbours (gap above 100 tol) equal to
// LAPACK's up to sign. Equal or close values span a space, not a vector.
void expectAgree(const std::vector<float>& a, int n, int k, const std::vector<double>& values,
                 const std::vector<double>& vectors, double tol, const char* what) {
    const Reference ref = lapackEigen(a, n);
    for (int m = 0; m < k; ++m) {
        EXPECT_NEAR(values[m], ref.values[m], tol) << what << " n " << n << " value " << m;
        const double* v = vectors.data() + static_cast<std::size_t>(m) * n;
        double norm = 0.0, residual = 0.0;
        for (int i = 0; i < n; ++i) {
            double av = 0.0;
            for (int j = 0; j < n; ++j) av += double(a[i * n + j]) * v[j];
            residual = std::max(residual, std::fabs(av - values[m] * v[i]));
            norm += v[i] * v[i];
        }
        EXPECT_NEAR(norm, 1.0, tol) << what << " n " << n << " vector " << m;
        EXPECT_LT(residual, tol) << what << " n " << n << " vector " << m;
        const double below = m + 1 < n ? ref.values[m] - ref.values[m + 1] : 1.0;
        const double above = m > 0 ? ref.values[m - 1] - ref.values[m] : 1.0;
        if (std::min(below, above) < 100 * tol) continue;
        double dot = 0.0;
        for (int j = 0; j < n; ++j) dot += v[j] * ref.vectors[static_cast<std::size_t>(m) * n + j];
        EXPECT_NEAR(std::fabs(dot), 1.0, 10 * tol) << what << " n " << n << " vector " << m;
    }
}

// The Jacobi method at eps 1e-7, where its sweeps run to convergence. (At the
// eps 0.01 of spectral clustering a matrix of more than about a hundred rows
// gets one threshold level only and stops short of convergence: no check
// against a converged solver applies there.) Float outputs: tolerance 1e-4.
TEST(EigenAgainstLapack, JacobiAtFineAccuracy) {
    SplitMix64 rng(61);
    struct {
        const char* what;
        int n;
        std::vector<float> a;
    } cases[] = {
        {"random", 5, randomSymmetric(rng, 5)},
        {"random", 33, randomSymmetric(rng, 33)},
        {"random", 80, randomSymmetric(rng, 80)},
        {"gallery kernel", 60, normalisedGalleryKernel(rng, 60, 6, 0.45f, 0.78f)},
        {"gallery kernel", 150, normalisedGalleryKernel(rng, 150, 12, 0.4f, 0.72f)},
    };
    for (const auto& c : cases) {
        std::vector<float> in = c.a, vec(in.size()), val(c.n);
        ASSERT_EQ(eigenDecomposition(in.data(), vec.data(), val.data(), c.n, 1e-7f), 0);
        expectAgree(c.a, c.n, c.n, std::vector<double>(val.begin(), val.end()),
                    std::vector<double>(vec.begin(), vec.end()), 1e-4, c.what);
    }
}

// A normalised kernel that falls apart into one large person group (100
// rows, large enough for Lanczos) and 30 small groups of 3 faces, block
// after block: the value 1 once per block, 31 times or more.
std::vector<float> largeAndSmallApart(SplitMix64& rng) {
    std::vector<std::vector<float>> blocks = {normalisedGalleryKernel(rng, 100, 8, 0.4f, 0.72f)};
    std::vector<int> sizes = {100};
    for (int b = 0; b < 30; ++b) {
        blocks.push_back(normalisedGalleryKernel(rng, 3, 3, 0.2f, 0.6f));
        sizes.push_back(3);
    }
    const int n = 190;
    std::vector<float> a(static_cast<std::size_t>(n) * n, 0.0f);
    for (std::size_t b = 0, at = 0; b < blocks.size();
         at += static_cast<std::size_t>(sizes[b]), ++b)
        for (int i = 0; i < sizes[b]; ++i)
            for (int j = 0; j < sizes[b]; ++j)
                a[(at + i) * n + at + j] = blocks[b][static_cast<std::size_t>(i * sizes[b] + j)];
    return a;
}

// The top-k solver on its paths (Lanczos for small k / n, dense otherwise,
// block by block for a matrix of small separate blocks): double outputs,
// tolerance 1e-8; and the same bits on any pool.
// Persons kept apart give the value 1 once per block, a cluster only float
// rounding (1e-7) spreads: any k of it are an answer, so that case is held to
// the spread.
TEST(EigenAgainstLapack, TopKOnBothPathsAndAnyPool) {
    SplitMix64 rng(62);
    struct {
        const char* what;
        int n;
        int k;
        std::vector<float> a;
        double tol = 1e-8;
    } cases[] = {
        {"gallery kernel, Lanczos", 300, 12, normalisedGalleryKernel(rng, 300, 12, 0.4f, 0.72f)},
        {"dense gallery kernel, Lanczos", 240, 3, normalisedGalleryKernel(rng, 240, 4, 0.6f, 0.8f)},
        {"random, Lanczos", 200, 20, randomSymmetric(rng, 200)},
        // Persons apart: a block per person, the value 1 once per block;
        // solved block by block.
        {"separate persons, by blocks", 240, 30, normalisedGalleryKernel(rng, 240, 3, 0.2f, 0.6f),
         1e-6},
        // A group large enough for Lanczos beside small ones: solved block by
        // block too (Lanczos over the whole missed copies of the value 1).
        {"a large group and small ones apart", 190, 40, largeAndSmallApart(rng), 1e-6},
        {"gallery kernel, dense", 200, 90, normalisedGalleryKernel(rng, 200, 12, 0.4f, 0.72f)},
        {"random, small", 7, 7, randomSymmetric(rng, 7)},
    };
    int sparseCases = 0;
    for (const auto& c : cases) {
        std::vector<double> values, vectors;
        topKEigen(c.a.data(), static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.k), nullptr,
                  nullptr, values, vectors);
        expectAgree(c.a, c.n, c.k, values, vectors, c.tol, c.what);
        for (int lanes : {2, 3}) {
            ThreadPool pool(lanes);
            std::vector<double> v2, x2;
            topKEigen(c.a.data(), static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.k),
                      &pool, nullptr, v2, x2);
            EXPECT_TRUE(v2 == values && x2 == vectors) << c.what << " lanes " << lanes;
        }
        // The matrix given as its nonzeros: the same bits, on every path.
        SparseSymmetric sparse;
        sparse.n = static_cast<std::size_t>(c.n);
        for (std::size_t i = 0; i < sparse.n; ++i) {
            sparse.start.push_back(sparse.column.size());
            for (std::size_t j = 0; j < sparse.n; ++j) {
                if (c.a[i * sparse.n + j] == 0.0f) continue;
                sparse.column.push_back(static_cast<std::uint32_t>(j));
                sparse.value.push_back(c.a[i * sparse.n + j]);
            }
        }
        sparse.start.push_back(sparse.column.size());
        if (sparse.value.size() * kTopKSparseShare > sparse.n * sparse.n) continue;
        ++sparseCases;
        ThreadPool pool(3);
        std::vector<double> v3, x3;
        topKEigen(sparse, static_cast<std::size_t>(c.k), &pool, nullptr, v3, x3);
        EXPECT_TRUE(v3 == values && x3 == vectors) << c.what << " given as its nonzeros";
    }
    EXPECT_GE(sparseCases, 2) << "the sparse form was compared on too few cases";
}

}  // namespace
