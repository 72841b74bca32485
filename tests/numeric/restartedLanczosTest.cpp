#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "numeric/ThreadPool.h"
#include "numeric/restartedLanczos.h"
#include "tools/prng.h"

namespace {

// Z = the rotations applied in order to the identity's columns (m x m, z[i * m + j]
// = Z(i, j)).
std::vector<double> rotationProduct(const std::vector<PlaneRotation>& rotations, std::size_t m) {
    std::vector<double> z(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) z[i * m + i] = 1.0;
    for (const PlaneRotation& g : rotations)
        for (std::size_t r = 0; r < m; ++r) g.apply(z[r * m + g.index], z[r * m + g.index + 1]);
    return z;
}

// The values and the rotations' product are an eigendecomposition: T Z = Z D
// and Z'Z = I, both to a few ulps of T's scale.
TEST(TridiagonalEigen, GivesTheDecompositionOfTheMatrix) {
    SplitMix64 rng(71);
    struct Case {
        const char* what;
        std::vector<double> d, e;
    };
    std::vector<Case> cases = {
        {"one value", {2.5}, {}},
        {"two", {1.0, -1.0}, {0.5}},
        {"diagonal already", {3.0, 3.0, 1.0, 3.0}, {0.0, 0.0, 0.0}},
        {"equal diagonal", std::vector<double>(9, 0.25), std::vector<double>(8, 1.0)},
        {"split in the middle", {1, 2, 3, 4, 5, 6}, {0.3, 0.2, 0.0, 0.7, 1e-30}},
        {"graded", {1e-8, 1e-4, 1.0, 1e4, 1e8}, {1e-6, 1e-2, 1e2, 1e6}},
    };
    for (std::size_t m : {7u, 60u, 300u}) {
        Case c{"random", std::vector<double>(m), std::vector<double>(m - 1)};
        for (double& x : c.d) x = rng.uniform(-1.0f, 1.0f);
        for (double& x : c.e) x = rng.uniform(-1.0f, 1.0f);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const std::size_t m = c.d.size();
        std::vector<double> values = c.d, off = c.e;
        std::vector<PlaneRotation> rotations;
        ASSERT_TRUE(tridiagonalEigen(values, off, rotations)) << c.what;
        const std::vector<double> z = rotationProduct(rotations, m);
        double scale = 0.0;
        for (double x : c.d) scale = std::max(scale, std::fabs(x));
        for (double x : c.e) scale = std::max(scale, std::fabs(x));
        const double tol = 1e-13 * static_cast<double>(m) * scale;
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t i = 0; i < m; ++i) {
                double tz = c.d[i] * z[i * m + j];
                if (i > 0) tz += c.e[i - 1] * z[(i - 1) * m + j];
                if (i + 1 < m) tz += c.e[i] * z[(i + 1) * m + j];
                ASSERT_NEAR(tz, values[j] * z[i * m + j], tol) << c.what << " column " << j;
            }
            for (std::size_t l = 0; l <= j; ++l) {
                double zz = 0.0;
                for (std::size_t i = 0; i < m; ++i) zz += z[i * m + j] * z[i * m + l];
                ASSERT_NEAR(zz, l == j ? 1.0 : 0.0, 1e-13 * static_cast<double>(m)) << c.what;
            }
        }
    }
}

// Repeated values: the Krylov space of one start vector holds one vector per
// distinct value, so the process breaks down and must draw fresh directions to
// find the copies. Each case: the diagonal matrix's values, k.
TEST(RestartedLanczos, FindsRepeatedValuesAfterBreakdowns) {
    struct {
        const char* what;
        std::vector<double> diagonal;
        std::size_t k;
    } cases[] = {
        {"three distinct values", {}, 6},
        {"a zero matrix", std::vector<double>(70, 0.0), 3},
    };
    for (int i = 0; i < 80; ++i) cases[0].diagonal.push_back(i < 5 ? 3.0 : i < 9 ? 2.0 : 1.0);
    for (const auto& c : cases) {
        const std::size_t n = c.diagonal.size();
        const SymmetricProduct product = [&](const double* x, double* y) {
            for (std::size_t i = 0; i < n; ++i) y[i] = c.diagonal[i] * x[i];
        };
        std::vector<double> sorted = c.diagonal;
        std::sort(sorted.rbegin(), sorted.rend());
        for (int lanes : {1, 3}) {
            ThreadPool pool(lanes);
            std::vector<double> values, vectors;
            ASSERT_TRUE(restartedLanczos(product, n, c.k, c.k + 20, 1e-10, &pool, values, vectors))
                << c.what;
            ASSERT_EQ(values.size(), c.k);
            for (std::size_t m = 0; m < c.k; ++m) {
                EXPECT_NEAR(values[m], sorted[m], 1e-9) << c.what << " value " << m;
                const double* v = vectors.data() + m * n;
                double length = 0.0, residual = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    length += v[i] * v[i];
                    residual =
                        std::max(residual, std::fabs(c.diagonal[i] * v[i] - values[m] * v[i]));
                }
                EXPECT_NEAR(length, 1.0, 1e-9) << c.what << " vector " << m;
                EXPECT_LT(residual, 1e-9) << c.what << " vector " << m;
                for (std::size_t l = 0; l < m; ++l) {
                    double dot = 0.0;
                    for (std::size_t i = 0; i < n; ++i) dot += v[i] * vectors[l * n + i];
                    EXPECT_NEAR(dot, 0.0, 1e-9) << c.what << " vectors " << l << ", " << m;
                }
            }
        }
    }
}

// y = A x for the matrix of a kernel that falls apart into blocks of ones (as
// in a request's second pass over persons kept apart), degree-normalised:
// `blocks` blocks of `size` rows, row i in block i % blocks. Its value 1 is
// repeated once per block, all others are 0.
SymmetricProduct blockOnesProduct(std::size_t blocks, std::size_t size, int* products) {
    return [=](const double* x, double* y) {
        ++*products;
        for (std::size_t b = 0; b < blocks; ++b) {
            double sum = 0.0;
            for (std::size_t i = 0; i < size; ++i) sum += x[i * blocks + b];
            for (std::size_t i = 0; i < size; ++i)
                y[i * blocks + b] = sum / static_cast<double>(size);
        }
    };
}

// Asked for as many values as there are blocks with a basis of 1.5 k, the
// restarts keep the value 0's copies among the wanted and never find the last
// copies of 1: the solve must notice it stalls, or pass its work bound, and
// give up, instead of running its 1000 restarts. Each case: the limits, and
// the most products the solve may make.
TEST(RestartedLanczos, GivesUpWhenItStallsOrPassesItsWork) {
    const std::size_t blocks = 40, size = 5, n = blocks * size, k = blocks;
    const std::size_t ncv = k + k / 2 + 1;
    LanczosLimits stall;  // stall detection only
    stall.stallRestarts = 8;
    LanczosLimits work;
    work.stallRestarts = 1 << 30;
    work.productCost = 2.0 * static_cast<double>(n);
    work.maxWork = 30.0 * static_cast<double>(n * ncv * ncv);
    const struct {
        const char* what;
        LanczosLimits limits;
        int mostProducts;  // the first basis, then ncv / 2 per restart at most
    } cases[] = {
        {"stall", stall, static_cast<int>(ncv) * (8 + 2)},
        {"work bound", work, static_cast<int>(ncv) * 40},
    };
    for (const auto& c : cases) {
        for (int lanes : {1, 3}) {
            ThreadPool pool(lanes);
            int products = 0;
            std::vector<double> values, vectors;
            double counted = 0.0;
            EXPECT_FALSE(restartedLanczos(blockOnesProduct(blocks, size, &products), n, k, ncv,
                                          1e-10, &pool, values, vectors, c.limits, &counted))
                << c.what;
            EXPECT_LE(products, c.mostProducts) << c.what << ", " << lanes << " lanes";
            EXPECT_GT(counted, 0.0) << c.what;
            if (c.limits.maxWork < HUGE_VAL) {
                EXPECT_LE(counted, 2.0 * c.limits.maxWork) << c.what;
            }
        }
    }
}

// Where the solve converges, the limits change nothing: the same bits as a
// solve without them.
TEST(RestartedLanczos, LimitsLeaveAConvergingSolveAlone) {
    SplitMix64 rng(73);
    const std::size_t n = 200, k = 20;
    std::vector<double> a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = rng.uniform(-1.0f, 1.0f);
    const SymmetricProduct product = [&](const double* x, double* y) {
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (std::size_t j = 0; j < n; ++j) sum += a[i * n + j] * x[j];
            y[i] = sum;
        }
    };
    LanczosLimits none;
    none.stallRestarts = 1 << 30;
    std::vector<double> values, vectors, boundedValues, boundedVectors;
    ASSERT_TRUE(restartedLanczos(product, n, k, k + 20, 1e-10, nullptr, values, vectors, none));
    ASSERT_TRUE(
        restartedLanczos(product, n, k, k + 20, 1e-10, nullptr, boundedValues, boundedVectors));
    EXPECT_TRUE(values == boundedValues && vectors == boundedVectors);
}

}  // namespace
