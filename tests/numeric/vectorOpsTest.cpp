/*
 * Checks the float vector routines for distance, normalisation, mean, thresholding and random
 * permutation. Plain loops recompute the first three in a fixed order of operations and the
 * results are compared as bit patterns, since float addition is not associative and another order
 * can change the last bits. Small hand-worked cases cover zero, empty, tiny and NaN input, and one
 * pinned hash ties the results together across platforms. Each generator has a fixed seed, so the
 * order of the draws decides the data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "numeric/vectorOps.h"
#include "tools/prng.h"

namespace {

// Comparing bits tells +0.0 from -0.0, which == does not, and lets identical NaNs match.
uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Plain loops with the documented summation order: lanes 0..3 over the first
// 4*(n/4) elements, (s0 + s1) + (s2 + s3), then the tail in order.
float referenceSquaredDist(const Vec<float>& a, const Vec<float>& b) {
    const std::size_t n = a.size();
    // For n = 7 this is 4: elements 0 to 3 go to the lanes, 4 to 6 to the tail.
    const std::size_t body = n / 4 * 4;
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < body; ++i) {
        const float d = a[i] - b[i];
        lane[i % 4] += d * d;
    }
    float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (std::size_t i = body; i < n; ++i) {
        const float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

// Scales by the reciprocal, since x / n can round differently from x * (1 / n). A zero norm, also
// from an empty vector or squares that underflow, gives +0.0 throughout. If the sum overflows to
// infinity, r is 0 and each finite element becomes a zero that keeps its sign.
Vec<float> referenceNormalize(Vec<float> v) {
    const Vec<float> zeros(v.size(), 0.0f);  // x - 0 is exact, so this sums x * x
    const float n = std::sqrt(referenceSquaredDist(v, zeros));
    if (n == 0.0f) return zeros;
    const float r = 1.0f / n;
    for (float& x : v) x *= r;
    return v;
}

Vec<float> randomVector(SplitMix64& rng, std::size_t n, float scale) {
    Vec<float> v(n);
    for (float& x : v) x = rng.uniform(-scale, scale);
    return v;
}

TEST(VectorOps, SumsMatchPlainLoopsBitForBit) {
    SplitMix64 rng(20240601);
    const float scales[] = {1.0f, 1e-3f, 1e3f, 1e18f, 1e20f};  // the last overflows
    for (float scale : scales) {
        // Covers the empty vector, bodies without a tail and tails of 1 to 3 elements.
        for (std::size_t n = 0; n <= 70; ++n) {
            const Vec<float> a = randomVector(rng, n, scale);
            Vec<float> x = a;
            Vec<float> y = randomVector(rng, n + 2, scale);  // b may be longer than a
            ASSERT_EQ(bitsOf(squaredDist(x, y)), bitsOf(referenceSquaredDist(a, y)))
                << "n " << n << " scale " << scale;

            Vec<float> v = a;
            normalize(v);
            const Vec<float> expected = referenceNormalize(a);
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(bitsOf(v[i]), bitsOf(expected[i])) << "n " << n << " i " << i;
        }
    }
}

// FNV-1a over the bit patterns, to pin results across platforms.
uint64_t bitHash(const Vec<float>& v, uint64_t h) {
    for (float x : v) {
        const uint32_t b = bitsOf(x);
        for (int i = 0; i < 4; ++i) {
            // Shifting takes the low byte first whatever the machine's byte order, so the hash
            // depends on the values alone.
            h ^= (b >> (8 * i)) & 0xFFu;
            h *= 1099511628211ull;
        }
    }
    return h;
}

// The same bits on every platform: the value was recorded on x86-64 and must
// come out unchanged on 32-bit ARM.
TEST(VectorOps, ResultBitsArePinned) {
    // Seed, lengths, and the order of draws and hash calls are all part of the pinned value;
    // changing one changes the hash.
    SplitMix64 rng(77);
    uint64_t h = 1469598103934665603ull;
    for (std::size_t n = 1; n <= 40; ++n) {
        Vec<float> a = randomVector(rng, n, 3.0f);
        Vec<float> b = randomVector(rng, n, 3.0f);
        h = bitHash(Vec<float>{squaredDist(a, b)}, h);
        normalize(a);
        h = bitHash(a, h);
        // Here a is already normalised, so the mean mixes two unit rows with the raw b.
        Mat<float> m{a, b, a};
        h = bitHash(mean(m), h);
    }
    EXPECT_EQ(h, 13991479898720603767ull);
}

TEST(VectorOps, MeanMatchesPlainLoopBitForBit) {
    SplitMix64 rng(7);
    for (std::size_t rows = 1; rows <= 9; ++rows) {
        // Widths 1, 4, 7, 10 and 13 reach every remainder modulo 4.
        for (std::size_t cols = 1; cols <= 13; cols += 3) {
            Mat<float> m;
            for (std::size_t r = 0; r < rows; ++r) m.push_back(randomVector(rng, cols, 10.0f));
            // Kept to show that mean leaves its input unchanged.
            const Mat<float> before = m;
            const Vec<float> got = mean(m);
            ASSERT_EQ(got.size(), cols);
            const float inv = 1.0f / static_cast<float>(rows);
            for (std::size_t j = 0; j < cols; ++j) {
                float s = 0.0f;
                for (std::size_t r = 0; r < rows; ++r) s += m[r][j];
                ASSERT_EQ(bitsOf(got[j]), bitsOf(s * inv)) << rows << "x" << cols << " col " << j;
            }
            EXPECT_EQ(m, before);
        }
    }
}

TEST(VectorOps, MeanSmallCases) {
    Mat<float> one{{1.5f, -2.0f, 7.0f}};
    EXPECT_EQ(mean(one), (Vec<float>{1.5f, -2.0f, 7.0f}));
    Mat<float> two{{1.0f, 2.0f}, {3.0f, 4.0f}};
    EXPECT_EQ(mean(two), (Vec<float>{2.0f, 3.0f}));
}

// The tiny case squares to about 1e-60, below the smallest float, so its norm is 0 and zeros come
// out. In the five-element case the only nonzero value lies in the tail.
TEST(VectorOps, NormalizeVector) {
    const float tiny = 1e-30f;  // its square vanishes in single precision
    struct {
        Vec<float> in;
        Vec<float> out;
    } cases[] = {
        {{}, {}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {{3.0f, 4.0f}, {0.6f, 0.8f}},
        {{-2.0f}, {-1.0f}},
        {{tiny, -tiny, tiny}, {0.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, 0.0f, 0.0f, 5.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Vec<float> v = cases[i].in;
        normalize(v);
        ASSERT_EQ(v.size(), cases[i].out.size()) << "case " << i;
        for (std::size_t j = 0; j < v.size(); ++j) {
            EXPECT_FLOAT_EQ(v[j], cases[i].out[j]) << "case " << i << " element " << j;
            EXPECT_FALSE(std::isnan(v[j])) << "case " << i;
        }
    }
}

// Rows may differ in length and are scaled one by one.
TEST(VectorOps, NormalizeMatrixKeepsZeroRows) {
    Mat<float> m{{0.0f, 0.0f}, {3.0f, 4.0f}, {}, {0.0f, -7.0f}};
    normalize(m);
    EXPECT_EQ(m[0], (Vec<float>{0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(m[1][0], 0.6f);
    EXPECT_FLOAT_EQ(m[1][1], 0.8f);
    EXPECT_TRUE(m[2].empty());
    EXPECT_EQ(m[3], (Vec<float>{0.0f, -1.0f}));
}

// In the last case the four lanes give 4 and the tail adds 2.
TEST(VectorOps, SquaredDistSmallCases) {
    struct {
        Vec<float> a, b;
        float expected;
    } cases[] = {
        {{1.0f, 2.0f}, {4.0f, 6.0f}, 25.0f},
        {{}, {1.0f, 2.0f}, 0.0f},
        {{1.0f}, {3.0f, 100.0f}, 4.0f},  // only the length of a counts
        {{1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, 6.0f},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(squaredDist(cases[i].a, cases[i].b), cases[i].expected) << "case " << i;
}

// A value equal to the threshold stays and a smaller one becomes +0.0. NaN stays too, as it does
// not compare below 0.7; a test written as "keep if at least" would drop it.
TEST(VectorOps, ThresholdingIsStrict) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Mat<float> m{{0.7f, 0.69f, 1.0f}, {-0.5f, nan}, {}, {0.71f}};
    thresholding(m, 0.7f);
    EXPECT_EQ(m[0][0], 0.7f);
    EXPECT_EQ(m[0][1], 0.0f);
    EXPECT_EQ(m[0][2], 1.0f);
    EXPECT_EQ(bitsOf(m[1][0]), 0u) << "must be +0.0";
    EXPECT_TRUE(std::isnan(m[1][1]));
    EXPECT_TRUE(m[2].empty());
    EXPECT_EQ(m[3][0], 0.71f);
}

// Sorting must give 0 to n - 1, so each index occurs exactly once; the shuffled order itself is
// not checked.
TEST(VectorOps, RandPermIsAPermutation) {
    EXPECT_TRUE(randPerm(0).empty());
    EXPECT_TRUE(randPerm(-3).empty());
    EXPECT_EQ(randPerm(1), (Vec<int>{0}));
    for (int n : {2, 7, 100, 1000}) {
        Vec<int> p = randPerm(n);
        ASSERT_EQ(p.size(), static_cast<std::size_t>(n));
        std::sort(p.begin(), p.end());
        for (int i = 0; i < n; ++i) ASSERT_EQ(p[i], i) << "n " << n;
    }
}

}  // namespace
