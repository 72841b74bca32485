#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/galleryKernel.h"
#include "numeric/ThreadPool.h"
#include "numeric/eigenDecomposition.h"
#include "numeric/jacobiEigen.h"
#include "tools/prng.h"

namespace {

// The literal twin: the implementation as first written, which follows the
// cyclic Jacobi method literally (the rotation order and the per-element
// arithmetic exactly as the method states them, updating only the upper
// triangle). It is kept here, unchanged, as the routine the optimised solver
// (regrouped updates, deferred V, lanes) is compared against bit for bit.

constexpr float kMinEps = 1e-7f;  // relative accuracy is never asked finer than this

// Backstop against rounding cycles: at most max(this, n) sweeps per threshold
// level. Finite inputs settle within a few dozen (about 20 at n = 1000), so the
// bound never changes their results.
constexpr std::size_t kMinSweepBound = 100;

// The working storage: A (n x n), V (n x n) and the diagonal (n), all double.
struct Workspace {
    double* a = nullptr;
    double* v = nullptr;
    double* e = nullptr;

    ~Workspace() {
        std::free(a);
        std::free(v);
        std::free(e);
    }

    bool allocate(std::size_t n) {
        // n * n * sizeof(double) must not wrap around (a real risk on 32 bits).
        if (n > SIZE_MAX / sizeof(double) / n) return false;
        a = static_cast<double*>(std::malloc(n * n * sizeof(double)));
        v = static_cast<double*>(std::malloc(n * n * sizeof(double)));
        e = static_cast<double*>(std::malloc(n * sizeof(double)));
        return a && v && e;
    }
};

bool allFinite(const float* m, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// (x, y) <- (x cs - y sn, y cs + x sn), both from the old values.
inline void rotatePair(double& x, double& y, double cs, double sn) {
    const double ox = x;
    const double oy = y;
    x = ox * cs - oy * sn;
    y = oy * cs + ox * sn;
}

// One Jacobi rotation annihilating A[p][q]; only the upper triangle of A is
// kept up to date. Rows p and q of V are rotated alongside.
void rotate(double* a, double* v, std::size_t n, std::size_t p, std::size_t q) {
    double* rowP = a + p * n;
    double* rowQ = a + q * n;
    const double apq = rowP[q];
    const double app = rowP[p];
    const double aqq = rowQ[q];

    const double y = 0.5 * (app - aqq);
    double x = -apq / std::sqrt(apq * apq + y * y);
    if (y < 0.0) x = -x;
    const double sn = x / std::sqrt(2.0 * (1.0 + std::sqrt(1.0 - x * x)));
    const double sn2 = sn * sn;
    const double cs = std::sqrt(1.0 - sn2);
    const double cs2 = cs * cs;
    const double rot = 2.0 * apq * cs * sn;

    for (std::size_t i = 0; i < p; ++i) rotatePair(a[i * n + p], a[i * n + q], cs, sn);
    for (std::size_t i = p; i < q; ++i) rotatePair(rowP[i], a[i * n + q], cs, sn);
    for (std::size_t i = q; i < n; ++i) rotatePair(rowP[i], rowQ[i], cs, sn);

    double* vP = v + p * n;
    double* vQ = v + q * n;
    for (std::size_t i = 0; i < n; ++i) rotatePair(vP[i], vQ[i], cs, sn);

    // These four overwrite what the line rotations above put there.
    rowP[p] = app * cs2 + aqq * sn2 - rot;
    rowQ[q] = app * sn2 + aqq * cs2 + rot;
    rowP[q] = 0.0;
    rowQ[p] = 0.0;
}

// Cyclic sweeps over the upper triangle, repeated until one rotates nothing.
void sweepUntilQuiet(double* a, double* v, std::size_t n, double threshold) {
    const std::size_t maxSweeps = n > kMinSweepBound ? n : kMinSweepBound;
    for (std::size_t sweep = 0; sweep < maxSweeps; ++sweep) {
        bool rotated = false;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                if (std::fabs(a[p * n + q]) < threshold) continue;
                rotate(a, v, n, p, q);
                rotated = true;
            }
        }
        if (!rotated) return;
    }
}

int referenceEigen(float* input, float* eigenvectors, float* eigenvalues, int n, float eps) {
    if (n <= 0) return 0;
    const std::size_t un = static_cast<std::size_t>(n);
    Workspace ws;
    if (!ws.allocate(un)) return -1;
    double* a = ws.a;
    double* v = ws.v;
    double* e = ws.e;

    for (std::size_t i = 0; i < un * un; ++i) a[i] = static_cast<double>(input[i]);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = 0; j < un; ++j) v[i * un + j] = (i == j) ? 1.0 : 0.0;

    const double acc = static_cast<double>(eps >= kMinEps ? eps : kMinEps);

    // A NaN or infinity would make the rotations produce NaN elements that never
    // fall below the threshold; such a matrix is left unrotated, as the loop
    // below already does when the NaN or infinity lies in the lower triangle.
    if (allFinite(input, un * un)) {
        double off = 0.0;
        for (std::size_t i = 1; i < un; ++i)
            for (std::size_t j = 0; j < i; ++j) off += a[i * un + j] * a[i * un + j];
        const double anorm = std::sqrt(2.0 * off);
        const double target = (anorm * acc) / static_cast<double>(n);
        const double shrink = 1.0 / static_cast<double>(n);
        double threshold = anorm;
        while (target < threshold) {
            threshold = threshold * shrink;
            sweepUntilQuiet(a, v, un, threshold);
            threshold = threshold * shrink;
        }
    }

    for (std::size_t k = 0; k < un; ++k) e[k] = a[k * un + k];

    // Selection by signed value, largest first; strict > keeps the first of equals.
    for (std::size_t i = 0; i < un; ++i) {
        std::size_t m = i;
        for (std::size_t j = i + 1; j < un; ++j)
            if (e[j] > e[m]) m = j;
        if (m == i) continue;
        const double t = e[i];
        e[i] = e[m];
        e[m] = t;
        double* vi = v + i * un;
        double* vm = v + m * un;
        for (std::size_t j = 0; j < un; ++j) {
            const double s = vi[j];
            vi[j] = vm[j];
            vm[j] = s;
        }
    }

    for (std::size_t i = 0; i < un * un; ++i) eigenvectors[i] = static_cast<float>(v[i]);
    for (std::size_t k = 0; k < un; ++k) eigenvalues[k] = static_cast<float>(e[k]);
    return 0;
}

struct Eigen {
    std::vector<float> vectors;
    std::vector<float> values;
    int result;
};

Eigen decompose(std::vector<float> a, int n, float eps) {
    const std::vector<float> before = a;
    Eigen out{std::vector<float>(a.size(), -99.0f), std::vector<float>(n, -99.0f), 0};
    out.result = eigenDecomposition(a.data(), out.vectors.data(), out.values.data(), n, eps);
    EXPECT_EQ(std::memcmp(a.data(), before.data(), a.size() * sizeof(float)), 0) << "input changed";
    return out;
}

TEST(EigenDecomposition, SmallMatrices) {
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
            EXPECT_NEAR(e.vectors[k], cases[c].vectors[k], 1e-6)
                << "case " << c << " vector entry " << k;
    }
}

TEST(EigenDecomposition, EpsBelowFloorActsAsFloor) {
    SplitMix64 rng(11);
    const std::vector<float> a = randomSymmetric(rng, 12);
    const Eigen floor = decompose(a, 12, 1e-7f);
    for (float eps : {0.0f, 1e-9f, -1.0f}) {
        const Eigen e = decompose(a, 12, eps);
        EXPECT_EQ(std::memcmp(e.values.data(), floor.values.data(), 12 * sizeof(float)), 0) << eps;
        EXPECT_EQ(std::memcmp(e.vectors.data(), floor.vectors.data(), 144 * sizeof(float)), 0)
            << eps;
    }
}

TEST(EigenDecomposition, NonPositiveOrderWritesNothing) {
    for (int n : {0, -1, INT_MIN}) {
        float in = 1.0f, vec = -99.0f, val = -99.0f;
        EXPECT_EQ(eigenDecomposition(&in, &vec, &val, n, 0.01f), 0) << n;
        EXPECT_EQ(vec, -99.0f);
        EXPECT_EQ(val, -99.0f);
    }
}

TEST(EigenDecomposition, StorageThatCannotBeSizedFailsWithoutWriting) {
    // INT_MAX^2 doubles exceed the address space on 32 and 64 bits alike.
    float in = 1.0f, vec = -99.0f, val = -99.0f;
    EXPECT_EQ(eigenDecomposition(&in, &vec, &val, INT_MAX, 0.01f), -1);
    EXPECT_EQ(vec, -99.0f);
    EXPECT_EQ(val, -99.0f);
}

// Eigen-pairs of random symmetric matrices: A v = lambda v, V orthonormal,
// values descending and summing to the trace.
TEST(EigenDecomposition, RandomSymmetricMatrices) {
    SplitMix64 rng(42);
    for (int n : {2, 3, 5, 8, 13, 21, 34, 47, 60}) {
        const std::vector<float> a = randomSymmetric(rng, n);
        const Eigen e = decompose(a, n, 1e-7f);
        ASSERT_EQ(e.result, 0);

        double frob = 0.0, trace = 0.0, valueSum = 0.0;
        for (int i = 0; i < n; ++i) {
            trace += a[i * n + i];
            valueSum += e.values[i];
            for (int j = 0; j < n; ++j) frob += double(a[i * n + j]) * a[i * n + j];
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
                for (int j = 0; j < n; ++j) av += double(a[i * n + j]) * v[j];
                const double r = av - double(e.values[k]) * v[i];
                residual += r * r;
            }
            EXPECT_LT(std::sqrt(residual), 1e-5 * frob) << "n " << n << " k " << k;
            for (int l = 0; l <= k; ++l) {
                double dot = 0.0;
                for (int i = 0; i < n; ++i) dot += double(v[i]) * e.vectors[l * n + i];
                EXPECT_NEAR(dot, l == k ? 1.0 : 0.0, 1e-5)
                    << "n " << n << " pair " << k << "," << l;
            }
        }
    }
}

// The accuracy the spectral embedding asks for still gives orthonormal vectors
// and an honest trace, and the rotations end.
TEST(EigenDecomposition, CoarseAccuracyStaysOrthonormal) {
    SplitMix64 rng(5);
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
            for (int i = 0; i < n; ++i) dot += double(e.vectors[k * n + i]) * e.vectors[l * n + i];
            EXPECT_NEAR(dot, l == k ? 1.0 : 0.0, 1e-5) << k << "," << l;
        }
}

// A NaN or infinity anywhere must not keep the rotations going; the matrix is
// then left as it is: its diagonal in descending order with unit vectors.
TEST(EigenDecomposition, NonFiniteInputEndsUnrotated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        std::size_t index;
        float value;
    } cases[] = {
        {0, nan},  // diagonal
        {1, nan},  // upper triangle only
        {3, nan},  // lower triangle only
        {5, inf}, {4, -inf}, {7, inf},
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
                if (x == 1.0f) one = i;
            }
            ASSERT_GE(one, 0) << "case " << c << " row " << k;
            const float diag = a[one * 3 + one];
            EXPECT_TRUE(e.values[k] == diag || (std::isnan(e.values[k]) && std::isnan(diag)))
                << "case " << c << " value " << k;
        }
    }
}

// FNV-1a over the bit patterns, to pin results across platforms.
uint64_t bitHash(const std::vector<float>& v, uint64_t h = 1469598103934665603ull) {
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
TEST(EigenDecomposition, ResultBitsArePinned) {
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
        SplitMix64 rng(1000 + c);
        const Eigen e = decompose(randomSymmetric(rng, cases[c].n), cases[c].n, cases[c].eps);
        EXPECT_EQ(bitHash(e.vectors, bitHash(e.values)), cases[c].hash) << "case " << c;
    }
}

// Both routines on the same input: the outputs must agree in every bit, and
// so must the result code.
void expectSameBits(const std::vector<float>& a, int n, float eps, const char* what) {
    std::vector<float> in = a;
    std::vector<float> refIn = a;
    std::vector<float> vec(a.size(), -99.0f), refVec(a.size(), -99.0f);
    std::vector<float> val(n, -99.0f), refVal(n, -99.0f);
    const int r = eigenDecomposition(in.data(), vec.data(), val.data(), n, eps);
    const int refR = referenceEigen(refIn.data(), refVec.data(), refVal.data(), n, eps);
    EXPECT_EQ(r, refR) << what << " n " << n << " eps " << eps;
    EXPECT_EQ(std::memcmp(in.data(), a.data(), a.size() * sizeof(float)), 0)
        << what << " input changed";
    EXPECT_EQ(std::memcmp(val.data(), refVal.data(), val.size() * sizeof(float)), 0)
        << what << " values differ, n " << n << " eps " << eps;
    EXPECT_EQ(std::memcmp(vec.data(), refVec.data(), vec.size() * sizeof(float)), 0)
        << what << " vectors differ, n " << n << " eps " << eps;
}

// Q diag(d) Q with the Householder reflection Q = I - 2 u u^T / (u^T u),
// rounded to float and made exactly symmetric.
std::vector<float> reflectedDiagonal(SplitMix64& rng, const std::vector<double>& d) {
    const int n = static_cast<int>(d.size());
    std::vector<double> u(n);
    double uu = 0.0;
    for (double& x : u) {
        x = rng.uniform(-1.0f, 1.0f);
        uu += x * x;
    }
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) {
                const double qik = (i == k ? 1.0 : 0.0) - 2.0 * u[i] * u[k] / uu;
                const double qjk = (j == k ? 1.0 : 0.0) - 2.0 * u[j] * u[k] / uu;
                sum += qik * d[k] * qjk;
            }
            a[i * n + j] = a[j * n + i] = static_cast<float>(sum);
        }
    return a;
}

TEST(EigenDecompositionBits, RandomSymmetricMatchTheLiteralRotationOrder) {
    SplitMix64 rng(2024);
    for (int n = 1; n <= 80; ++n) {
        const std::vector<float> a = randomSymmetric(rng, n);
        expectSameBits(a, n, 0.01f, "random");
        expectSameBits(a, n, 1e-7f, "random");
    }
}

TEST(EigenDecompositionBits, NormalisedBlockKernelsMatchTheLiteralRotationOrder) {
    SplitMix64 rng(77);
    for (int n : {2, 3, 7, 16, 31, 32, 33, 50, 64, 65, 97, 128, 150, 203})
        expectSameBits(normalisedGalleryKernel(rng, n, 9, 0.45f, 0.78f), n, 0.01f, "block kernel");
    for (int n : {12, 45, 80})
        expectSameBits(normalisedGalleryKernel(rng, n, 9, 0.45f, 0.78f), n, 1e-7f, "block kernel");
}

TEST(EigenDecompositionBits, RepeatedEigenvaluesMatchTheLiteralRotationOrder) {
    SplitMix64 rng(8);
    for (int n : {2, 3, 6, 17, 40, 71}) {
        std::vector<double> twoValues(n), threeValues(n);
        for (int k = 0; k < n; ++k) {
            twoValues[k] = k % 2 == 0 ? 1.0 : -0.5;
            threeValues[k] = static_cast<double>(k % 3);
        }
        expectSameBits(reflectedDiagonal(rng, twoValues), n, 0.01f, "two values");
        expectSameBits(reflectedDiagonal(rng, threeValues), n, 1e-7f, "three values");

        // All ones: one eigenvalue n, the others 0.
        expectSameBits(std::vector<float>(static_cast<std::size_t>(n) * n, 1.0f), n, 1e-7f, "ones");

        // Identical 2 x 2 blocks down the diagonal.
        std::vector<float> blocks(static_cast<std::size_t>(n) * n, 0.0f);
        for (int i = 0; i + 1 < n; i += 2) {
            blocks[i * n + i] = blocks[(i + 1) * n + i + 1] = 2.0f;
            blocks[i * n + i + 1] = blocks[(i + 1) * n + i] = 1.0f;
        }
        expectSameBits(blocks, n, 0.01f, "blocks");
    }
}

TEST(EigenDecompositionBits, DiagonalAndSparseMatchTheLiteralRotationOrder) {
    SplitMix64 rng(9);
    for (int n : {1, 2, 5, 30, 66}) {
        std::vector<float> diag(static_cast<std::size_t>(n) * n, 0.0f);
        for (int i = 0; i < n; ++i)
            diag[i * n + i] = static_cast<float>(static_cast<int>(rng.below(5)) - 2);
        expectSameBits(diag, n, 0.01f, "diagonal");
        expectSameBits(std::vector<float>(static_cast<std::size_t>(n) * n, 0.0f), n, 0.01f, "zero");

        // A few off-diagonal pairs, most of them below every threshold level.
        std::vector<float> sparse = diag;
        for (int k = 0; k < n; ++k) {
            const int i = static_cast<int>(rng.below(n)), j = static_cast<int>(rng.below(n));
            const float x = k % 3 == 0 ? rng.uniform(-1.0f, 1.0f) : rng.uniform(-1e-6f, 1e-6f);
            sparse[i * n + j] = sparse[j * n + i] = i == j ? sparse[i * n + i] : x;
        }
        expectSameBits(sparse, n, 1e-7f, "sparse");
    }
}

TEST(EigenDecompositionBits, ScaledAndNonSymmetricMatchTheLiteralRotationOrder) {
    SplitMix64 rng(10);
    for (int n : {3, 19, 44}) {
        for (float scale : {1e-30f, 1e-3f, 1e30f}) {
            std::vector<float> a = randomSymmetric(rng, n);
            for (float& x : a) x *= scale;
            expectSameBits(a, n, 0.01f, "scaled");
        }
        // Upper and lower triangles differ: the norm comes from the lower, the
        // rotations from the upper one.
        std::vector<float> a(static_cast<std::size_t>(n) * n);
        for (float& x : a) x = rng.uniform(-1.0f, 1.0f);
        expectSameBits(a, n, 0.01f, "non-symmetric");
        expectSameBits(a, n, 1e-7f, "non-symmetric");
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j) a[i * n + j] = 0.0f;
        expectSameBits(a, n, 0.01f, "upper only");
    }
}

TEST(EigenDecompositionBits, NonFiniteMatchTheLiteralRotationOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    SplitMix64 rng(12);
    for (int n : {1, 2, 9, 40}) {
        for (float bad : {nan, inf, -inf}) {
            for (int trial = 0; trial < 3; ++trial) {
                std::vector<float> a = randomSymmetric(rng, n);
                a[rng.below(static_cast<uint32_t>(n * n))] = bad;
                expectSameBits(a, n, 0.01f, "non-finite");
            }
        }
    }
}

// The solver filled as spectral clustering fills it (upper triangle, the lower
// triangle's squares for the norm, a NaN or infinity left unrotated) and run
// on pool for the `wanted` leading vectors; its values and those vectors
// rounded to float as eigenDecomposition rounds them (the rest left 0).
Eigen solveOnPool(JacobiEigen& jacobi, const std::vector<float>& a, int n, float eps,
                  ThreadPool* pool, std::size_t wanted = SIZE_MAX) {
    const std::size_t un = static_cast<std::size_t>(n);
    double off = 0.0;
    bool finite = true;
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = 0; j < un; ++j) {
            finite = finite && std::isfinite(a[i * un + j]);
            if (j < i) off += double(a[i * un + j]) * double(a[i * un + j]);
        }
    Eigen out{std::vector<float>(a.size()), std::vector<float>(un), 0};
    if (!jacobi.reset(un, wanted)) {
        out.result = -1;
        return out;
    }
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = i; j < un; ++j) jacobi.upperRow(i)[j] = a[i * un + j];
    jacobi.solve(off, finite, eps, pool, nullptr);
    for (std::size_t k = 0; k < un; ++k) {
        out.values[k] = static_cast<float>(jacobi.value(k));
        if (k < wanted) jacobi.copyVector(k, &out.vectors[k * un]);
    }
    return out;
}

Eigen reference(const std::vector<float>& a, int n, float eps) {
    std::vector<float> in = a;
    Eigen out{std::vector<float>(a.size()), std::vector<float>(static_cast<std::size_t>(n)), 0};
    out.result = referenceEigen(in.data(), out.vectors.data(), out.values.data(), n, eps);
    return out;
}

bool sameBits(const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

void expectTwinBits(const Eigen& e, const Eigen& twin, const std::string& what) {
    EXPECT_TRUE(sameBits(e.values, twin.values)) << what << ": values differ";
    EXPECT_TRUE(sameBits(e.vectors, twin.vectors)) << what << ": vectors differ";
}

struct SolverCase {
    const char* what;
    int n;
    float eps;
    std::vector<float> a;
};

// The solver behind spectral clustering, filled as a caller fills it, on pools
// of several sizes: every value and vector bit as the literal twin gives them.
// Kernel-like matrices of a few hundred rows need thousands of rotations over
// a dozen sweeps, so the deferred work is cut into many batches; a random
// matrix's sweeps rotate nearly every pair, so lane 0 must wait for the others.
TEST(EigenDecompositionBits, SolverOnAnyPoolMatchesTheLiteralTwin) {
    SplitMix64 rng(31);
    const SolverCase cases[] = {
        {"gallery kernel", 64, 0.01f, normalisedGalleryKernel(rng, 64, 9, 0.45f, 0.78f)},
        {"gallery kernel", 203, 0.01f, normalisedGalleryKernel(rng, 203, 12, 0.4f, 0.72f)},
        {"gallery kernel", 420, 0.01f, normalisedGalleryKernel(rng, 420, 12, 0.4f, 0.72f)},
        {"dense gallery kernel", 150, 0.01f, normalisedGalleryKernel(rng, 150, 4, 0.6f, 0.8f)},
        {"random", 90, 1e-7f, randomSymmetric(rng, 90)},
        // Its first sweeps rotate more pairs than the lanes may leave pending.
        {"random, dense sweeps", 200, 1e-7f, randomSymmetric(rng, 200)},
        {"random", 1, 0.01f, randomSymmetric(rng, 1)},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const int n = cases[c].n;
        const Eigen ref = reference(cases[c].a, n, cases[c].eps);
        ASSERT_EQ(ref.result, 0);
        JacobiEigen jacobi;        // reused across pools: storage kept, results fresh
        jacobi.setRowsPerLane(1);  // every lane of the pool, however small the matrix
        for (int lanes : {1, 2, 3, 5}) {
            ThreadPool pool(lanes);
            const Eigen e = solveOnPool(jacobi, cases[c].a, n, cases[c].eps, &pool);
            expectTwinBits(
                e, ref,
                cases[c].what + (" n " + std::to_string(n)) + " lanes " + std::to_string(lanes));
            if (n > 1) {
                EXPECT_GT(jacobi.rotations(), 0) << cases[c].what << " n " << n;
            }
            EXPECT_GE(jacobi.sweeps(), n > 1 ? 2 : 0) << cases[c].what << " n " << n;
        }
    }
}

// The lanes' schedule (near work in row blocks of 32 dealt round-robin, V in
// column chunks of a cache line, A's rows in groups of 4): sizes on either side
// of those edges, more lanes than blocks and more blocks than lanes, kernels
// of galleries shaped like two face models' scores and heavier block kernels,
// and storage reused at smaller sizes (V's rows keep the first size's stride).
TEST(EigenDecompositionBits, LaneScheduleMatchesTheLiteralTwinAtBlockEdges) {
    SplitMix64 rng(47);
    const SolverCase cases[] = {
        {"separated-model gallery", 300, 0.01f, modelGalleryKernel(300, GalleryModel::Separated)},
        {"dense-model gallery", 97, 0.01f, modelGalleryKernel(97, GalleryModel::Dense)},
        {"dense-model gallery", 256, 0.01f, modelGalleryKernel(256, GalleryModel::Dense)},
        {"block kernel", 31, 0.01f, normalisedGalleryKernel(rng, 31, 6, 0.5f, 0.76f)},
        {"block kernel", 32, 0.01f, normalisedGalleryKernel(rng, 32, 14, 0.35f, 0.72f)},
        {"block kernel", 33, 0.01f, normalisedGalleryKernel(rng, 33, 6, 0.5f, 0.76f)},
        {"block kernel", 65, 0.01f, normalisedGalleryKernel(rng, 65, 14, 0.35f, 0.72f)},
        {"block kernel", 95, 0.01f, normalisedGalleryKernel(rng, 95, 6, 0.5f, 0.76f)},
        {"block kernel", 129, 0.01f, normalisedGalleryKernel(rng, 129, 14, 0.35f, 0.72f)},
        {"block kernel", 257, 0.01f, normalisedGalleryKernel(rng, 257, 6, 0.5f, 0.76f)},
        {"random", 7, 1e-7f, randomSymmetric(rng, 7)},
        {"random", 97, 1e-7f, randomSymmetric(rng, 97)},
        {"random", 2, 0.01f, randomSymmetric(rng, 2)},
    };
    for (int lanes : {2, 3, 4, 8}) {
        ThreadPool pool(lanes);
        JacobiEigen jacobi;  // sized by the largest case first, then reused
        jacobi.setRowsPerLane(1);
        ASSERT_TRUE(jacobi.reset(300));
        for (std::size_t c = 0; c < std::size(cases); ++c) {
            const int n = cases[c].n;
            const Eigen ref = reference(cases[c].a, n, cases[c].eps);
            const Eigen e = solveOnPool(jacobi, cases[c].a, n, cases[c].eps, &pool);
            expectTwinBits(e, ref,
                           "case " + std::to_string(c) + " " + cases[c].what + " n " +
                               std::to_string(n) + " lanes " + std::to_string(lanes));
        }
    }
}

// Fewer vectors than n: the rotations are logged and replayed for the wanted
// vectors alone, unless the log outgrows its room (about n^2 bytes), when V is
// built from it mid-solve. Either way the values and wanted vectors are the
// twin's bits, on one lane and on several.
TEST(EigenDecompositionBits, WantedVectorsFromTheLogMatchTheLiteralTwin) {
    SplitMix64 rng(53);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withNan = normalisedGalleryKernel(rng, 40, 6, 0.5f, 0.76f);
    withNan[3 * 40 + 7] = nan;
    const struct {
        SolverCase solver;
        bool logged;  // the whole solve fits in the log
    } cases[] = {
        {{"separated-model gallery", 300, 0.01f, modelGalleryKernel(300, GalleryModel::Separated)},
         true},
        {{"dense-model gallery", 256, 0.01f, modelGalleryKernel(256, GalleryModel::Dense)}, true},
        {{"block kernel", 203, 0.01f, normalisedGalleryKernel(rng, 203, 12, 0.4f, 0.72f)}, true},
        // Dense sweeps: the log fills within the first one, between two
        // batches of deferred work.
        {{"random", 120, 1e-7f, randomSymmetric(rng, 120)}, false},
        {{"non-finite", 40, 0.01f, withNan}, true},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const SolverCase& sc = cases[c].solver;
        const std::size_t n = static_cast<std::size_t>(sc.n);
        const Eigen ref = reference(sc.a, sc.n, sc.eps);
        for (int lanes : {1, 2, 4}) {
            ThreadPool pool(lanes);
            JacobiEigen jacobi;
            jacobi.setRowsPerLane(1);
            for (std::size_t wanted : {std::size_t{1}, n / 4, n - 1}) {
                const std::string what = "case " + std::to_string(c) + " " + sc.what + " lanes " +
                                         std::to_string(lanes) + " wanted " +
                                         std::to_string(wanted);
                const Eigen e = solveOnPool(jacobi, sc.a, sc.n, sc.eps, &pool, wanted);
                ASSERT_EQ(e.result, 0) << what;
                EXPECT_EQ(jacobi.logged(), cases[c].logged) << what;
                EXPECT_TRUE(sameBits(e.values, ref.values)) << what;
                EXPECT_EQ(
                    std::memcmp(e.vectors.data(), ref.vectors.data(), wanted * n * sizeof(float)),
                    0)
                    << what;
            }
        }
    }
}

// A set cancel flag ends the solve with RequestCancelled on any pool, with no
// lane left waiting.
TEST(EigenDecomposition, SolverCancelThrowsOnAnyPool) {
    SplitMix64 rng(5);
    const std::size_t n = 120;
    const std::vector<float> a = randomSymmetric(rng, static_cast<int>(n));
    const std::atomic<bool> cancel{true};
    for (int lanes : {1, 4}) {
        ThreadPool pool(lanes);
        JacobiEigen jacobi;
        jacobi.setRowsPerLane(1);
        ASSERT_TRUE(jacobi.reset(n));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i; j < n; ++j) jacobi.upperRow(i)[j] = a[i * n + j];
        EXPECT_THROW(jacobi.solve(1.0, true, 0.01f, &pool, &cancel), RequestCancelled)
            << "lanes " << lanes;
    }
}

}  // namespace
