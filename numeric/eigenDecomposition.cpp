#include "numeric/eigenDecomposition.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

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

}  // namespace

int eigenDecomposition(float* input, float* eigenvectors, float* eigenvalues, int n, float eps) {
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
