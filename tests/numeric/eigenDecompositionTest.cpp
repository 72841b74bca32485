#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/Prng.h"
#include "numeric/eigenDecomposition.h"

namespace {

struct Eigen {
    std::vector<float> vectors;
    std::vector<float> values;
    int result;
};

Eigen decompose(std::vector<float> a, int n, float eps)
{
    const std::vector<float> before = a;
    Eigen out{std::vector<float>(a.size(), -99.0f), std::vector<float>(n, -99.0f), 0};
    out.result = eigenDecomposition(a.data(), out.vectors.data(), out.values.data(), n, eps);
    EXPECT_EQ(std::memcmp(a.data(), before.data(), a.size() * sizeof(float)), 0) << "input changed";
    return out;
}

std::vector<float> randomSymmetric(Prng& rng, int n)
{
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            a[i * n + j] = a[j * n + i] = rng.uniform(-1.0f, 1.0f);
    return a;
}

TEST(EigenDecomposition, SmallMatrices)
{
    const float h = 1.0f / std::sqrt(2.0f);
    struct {
        int n;
        std::vector<float> a;
        std::vector<float> values;
        std::vector<float> vectors;  // row k belongs to value k
    } cases[] = {
        {1, {5}, {5}, {1}},
        {2, {4, 0, 0, 9}, {9, 4}, {0, 1, 1, 0}},
        {2, {2, 1, 1, 2}, {3, 1}, {h, h, -h, h}},
        {2, {1, 2, 2, 1}, {3, -1}, {h, h, -h, h}},
        // Equal values keep their diagonal order: the 3 of row 0 stays before the 3 of row 2.
        {3, {3, 0, 0, 0, 7, 0, 0, 0, 3}, {7, 3, 3}, {0, 1, 0, 1, 0, 0, 0, 0, 1}},
        {3, {-2, 0, 0, 0, -1, 0, 0, 0, -5}, {-1, -2, -5}, {0, 1, 0, 1, 0, 0, 0, 0, 1}},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Eigen e = decompose(cases[c].a, cases[c].n, 1e-7f);
        EXPECT_EQ(e.result, 0) << "case " << c;
        for (std::size_t k = 0; k < e.values.size(); ++k)
            EXPECT_NEAR(e.values[k], cases[c].values[k], 1e-6) << "case " << c << " value " << k;
        for (std::size_t k = 0; k < e.vectors.size(); ++k)
            EXPECT_NEAR(e.vectors[k], cases[c].vectors[k], 1e-6) << "case " << c << " vector entry " << k;
    }
}

TEST(EigenDecomposition, EpsBelowFloorActsAsFloor)
{
    Prng rng(11);
    const std::vector<float> a = randomSymmetric(rng, 12);
    const Eigen floor = decompose(a, 12, 1e-7f);
    for (float eps : {0.0f, 1e-9f, -1.0f}) {
        const Eigen e = decompose(a, 12, eps);
        EXPECT_EQ(std::memcmp(e.values.data(), floor.values.data(), 12 * sizeof(float)), 0) << eps;
        EXPECT_EQ(std::memcmp(e.vectors.data(), floor.vectors.data(), 144 * sizeof(float)), 0) << eps;
    }
}

TEST(EigenDecomposition, NonPositiveOrderWritesNothing)
{
    for (int n : {0, -1, INT_MIN}) {
        float in = 1.0f, vec = -99.0f, val = -99.0f;
        EXPECT_EQ(eigenDecomposition(&in, &vec, &val, n, 0.01f), 0) << n;
        EXPECT_EQ(vec, -99.0f);
        EXPECT_EQ(val, -99.0f);
    }
}

TEST(EigenDecomposition, StorageThatCannotBeSizedFailsWithoutWriting)
{
    // INT_MAX^2 doubles exceed the address space on 32 and 64 bits alike.
    float in = 1.0f, vec = -99.0f, val = -99.0f;
    EXPECT_EQ(eigenDecomposition(&in, &vec, &val, INT_MAX, 0.01f), -1);
    EXPECT_EQ(vec, -99.0f);
    EXPECT_EQ(val, -99.0f);
}

// Eigen-pairs of random symmetric matrices: A v = lambda v, V orthonormal,
// values descending and summing to the trace.
TEST(EigenDecomposition, RandomSymmetricMatrices)
{
    Prng rng(42);
    for (int n : {2, 3, 5, 8, 13, 21, 34, 47, 60}) {
        const std::vector<float> a = randomSymmetric(rng, n);
        const Eigen e = decompose(a, n, 1e-7f);
        ASSERT_EQ(e.result, 0);

        double frob = 0.0, trace = 0.0, valueSum = 0.0;
        for (int i = 0; i < n; ++i) {
            trace += a[i * n + i];
            valueSum += e.values[i];
            for (int j = 0; j < n; ++j)
                frob += double(a[i * n + j]) * a[i * n + j];
        }
        frob = std::sqrt(frob);
        EXPECT_NEAR(valueSum, trace, 1e-5 * frob) << "n " << n;

        for (int k = 0; k < n; ++k) {
            if (k > 0) {
                EXPECT_GE(e.values[k - 1], e.values[k]) << "n " << n << " k " << k;
            }
            const float* v = &e.vectors[k * n];
            double residual = 0.0;
            for (int i = 0; i < n; ++i) {
                double av = 0.0;
                for (int j = 0; j < n; ++j)
                    av += double(a[i * n + j]) * v[j];
                const double r = av - double(e.values[k]) * v[i];
                residual += r * r;
            }
            EXPECT_LT(std::sqrt(residual), 1e-5 * frob) << "n " << n << " k " << k;
            for (int l = 0; l <= k; ++l) {
                double dot = 0.0;
                for (int i = 0; i < n; ++i)
                    dot += double(v[i]) * e.vectors[l * n + i];
                EXPECT_NEAR(dot, l == k ? 1.0 : 0.0, 1e-5) << "n " << n << " pair " << k << "," << l;
            }
        }
    }
}

// The accuracy the spectral embedding asks for still gives orthonormal vectors
// and an honest trace, and the rotations end.
TEST(EigenDecomposition, CoarseAccuracyStaysOrthonormal)
{
    Prng rng(5);
    const int n = 40;
    const std::vector<float> a = randomSymmetric(rng, n);
    const Eigen e = decompose(a, n, 0.01f);
    double trace = 0.0, valueSum = 0.0;
    for (int i = 0; i < n; ++i) {
        trace += a[i * n + i];
        valueSum += e.values[i];
    }
    EXPECT_NEAR(valueSum, trace, 1e-4);
    for (int k = 0; k < n; ++k)
        for (int l = 0; l <= k; ++l) {
            double dot = 0.0;
            for (int i = 0; i < n; ++i)
                dot += double(e.vectors[k * n + i]) * e.vectors[l * n + i];
            EXPECT_NEAR(dot, l == k ? 1.0 : 0.0, 1e-5) << k << "," << l;
        }
}

// A NaN or infinity anywhere must not keep the rotations going; the matrix is
// then left as it is: its diagonal in descending order with unit vectors.
TEST(EigenDecomposition, NonFiniteInputEndsUnrotated)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        std::size_t index;
        float value;
    } cases[] = {
        {0, nan},  // diagonal
        {1, nan},  // upper triangle only
        {3, nan},  // lower triangle only
        {5, inf},
        {4, -inf},
        {7, inf},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        std::vector<float> a = {2, 1, 0.5f, 1, 3, 0.25f, 0.5f, 0.25f, 1};
        a[cases[c].index] = cases[c].value;
        const Eigen e = decompose(a, 3, 0.01f);
        EXPECT_EQ(e.result, 0) << "case " << c;
        for (int k = 0; k < 3; ++k) {
            int one = -1;
            for (int i = 0; i < 3; ++i) {
                const float x = e.vectors[k * 3 + i];
                ASSERT_TRUE(x == 0.0f || x == 1.0f) << "case " << c << " row " << k;
                if (x == 1.0f)
                    one = i;
            }
            ASSERT_GE(one, 0) << "case " << c << " row " << k;
            const float diag = a[one * 3 + one];
            EXPECT_TRUE(e.values[k] == diag || (std::isnan(e.values[k]) && std::isnan(diag)))
                << "case " << c << " value " << k;
        }
    }
}

// FNV-1a over the bit patterns, to pin results across platforms.
uint64_t bitHash(const std::vector<float>& v, uint64_t h = 1469598103934665603ull)
{
    for (float x : v) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        for (int i = 0; i < 4; ++i) {
            h ^= (b >> (8 * i)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// The same bits on every platform: the values were recorded on x86-64 and
// must come out unchanged on 32-bit ARM.
TEST(EigenDecomposition, ResultBitsArePinned)
{
    struct {
        int n;
        float eps;
        uint64_t hash;
    } cases[] = {
        {9, 1e-7f, 10971404217870320884ull},
        {24, 0.01f, 3587684977925942312ull},
        {40, 1e-7f, 2080523880767026976ull},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        Prng rng(1000 + c);
        const Eigen e = decompose(randomSymmetric(rng, cases[c].n), cases[c].n, cases[c].eps);
        EXPECT_EQ(bitHash(e.vectors, bitHash(e.values)), cases[c].hash) << "case " << c;
    }
}

}  // namespace
