#include "numeric/restartedLanczos.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "numeric/ThreadPool.h"

namespace {

constexpr int kMaxRestarts = 1000;
// Fewer columns or rows than this per lane: not worth waking the lanes.
constexpr std::size_t kMinColumnsPerLane = 16;
constexpr std::size_t kMinRowsPerLane = 256;
// Rows of V combined at a time by one lane: a block of V stays in L2.
constexpr std::size_t kRowBlock = 64;
// Classical Gram-Schmidt is repeated when it removed more than this share of
// the vector's norm (the usual "twice is enough" test).
constexpr double kReorthogonalise = 0.7071067811865476;
// A new vector shorter than this share of A v spans nothing new: a fresh
// direction is drawn instead.
constexpr double kBreakdown = 1e-12;

// Four interleaved partial sums, then a fixed tree.
double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    double sum = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

double norm(const double* a, std::size_t n) { return std::sqrt(dot(a, a, n)); }

// out = x / length.
void divide(const double* x, double length, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] / length;
}

// A fixed stream of numbers in [-0.5, 0.5) (xorshift64*).
void randomVector(std::uint64_t seed, double* x, std::size_t n) {
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    for (std::size_t i = 0; i < n; ++i) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        x[i] = static_cast<double>((s * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53 - 0.5;
    }
}

void givens(double a, double b, double& c, double& s) {
    if (b == 0.0) {
        c = 1.0;
        s = 0.0;
    } else if (std::fabs(b) > std::fabs(a)) {
        const double t = -a / b;
        s = 1.0 / std::sqrt(1.0 + t * t);
        c = s * t;
    } else {
        const double t = -b / a;
        c = 1.0 / std::sqrt(1.0 + t * t);
        s = c * t;
    }
}

bool negligible(double e, double d0, double d1) {
    const double a = std::fabs(e);
    return a <= DBL_EPSILON * (std::fabs(d0) + std::fabs(d1)) || a < DBL_MIN;
}

// One implicit QR step with shift mu on rows and columns lo .. hi of the
// tridiagonal (d, e): the bulge is chased down with rotations, which are logged.
void implicitStep(std::vector<double>& d, std::vector<double>& e, std::size_t lo, std::size_t hi,
                  double mu, std::vector<PlaneRotation>& rotations) {
    double x = d[lo] - mu, z = e[lo];
    for (std::size_t k = lo; k < hi; ++k) {
        double c, s;
        givens(x, z, c, s);
        if (k > lo) e[k - 1] = c * x - s * z;
        const double dk = d[k], dk1 = d[k + 1], ek = e[k];
        // G' B G for the 2 x 2 block B at k, G = [c s; -s c].
        const double row0 = c * dk - s * ek, row01 = c * ek - s * dk1;
        const double row1 = s * dk + c * ek, row11 = s * ek + c * dk1;
        d[k] = c * row0 - s * row01;
        d[k + 1] = s * row1 + c * row11;
        e[k] = c * row1 - s * row11;
        if (k + 1 < hi) {
            x = e[k];
            z = -s * e[k + 1];
            e[k + 1] = c * e[k + 1];
        }
        rotations.push_back({k, c, s});
    }
}

// The largest lo such that lo .. hi is unreduced (off-diagonal lo - 1 zeroed).
std::size_t blockStart(std::vector<double>& d, std::vector<double>& e, std::size_t hi) {
    std::size_t lo = hi;
    while (lo > 0 && !negligible(e[lo - 1], d[lo - 1], d[lo])) --lo;
    if (lo > 0) e[lo - 1] = 0.0;
    return lo;
}

// Applies rotations[begin, end) to the columns of the column-major m x m
// matrix z, rows [r0, r1) only; rows from index + 2 + extraRows on are known
// to be zero in both columns and are skipped.
void rotateRows(const std::vector<PlaneRotation>& rotations, std::size_t begin, std::size_t end,
                std::size_t extraRows, double* z, std::size_t m, std::size_t r0, std::size_t r1) {
    for (std::size_t t = begin; t < end; ++t) {
        const PlaneRotation& g = rotations[t];
        double* a = z + g.index * m;
        double* b = a + m;
        const std::size_t stop = std::min(r1, g.index + 2 + extraRows);
        for (std::size_t r = r0; r < stop; ++r) g.apply(a[r], b[r]);
    }
}

// The m x m product of the identity and the rotations, column-major, by rows
// over the pool. ends splits the rotations into runs: with banded, run s
// leaves at most s + 1 subdiagonals (as s + 1 restart shifts do), whose
// known zeros are skipped; otherwise every row is rotated.
std::vector<double> rotationProduct(const std::vector<PlaneRotation>& rotations,
                                    const std::vector<std::size_t>& ends, bool banded,
                                    std::size_t m, ThreadPool* pool) {
    std::vector<double> z(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) z[i * m + i] = 1.0;
    forEachRange(pool, m, kMinColumnsPerLane, [&](std::size_t r0, std::size_t r1) {
        std::size_t begin = 0;
        for (std::size_t s = 0; s < ends.size(); ++s) {
            rotateRows(rotations, begin, ends[s], banded ? s : m, z.data(), m, r0, r1);
            begin = ends[s];
        }
    });
    return z;
}

// The solver's state: A V = V T + beta_m v_m e_m', V's m + 1 columns
// orthonormal, T tridiagonal with diagonal d and off-diagonal e[0 .. m - 2];
// e[m - 1] holds beta_m.
class Lanczos {
public:
    Lanczos(const SymmetricProduct& product, std::size_t n, std::size_t m, ThreadPool* pool,
            double productCost)
        : m_product(product),
          m_productCost(productCost),
          m_n(n),
          m_m(m),
          m_pool(pool),
          m_v(n * (m + 1)),
          m_w(n),
          m_h(m + 1),
          m_d(m),
          m_e(m) {}

    double* column(std::size_t j) { return m_v.data() + j * m_n; }

    void start() {
        randomVector(1, column(0), m_n);
        divide(column(0), norm(column(0), m_n), column(0), m_n);
    }

    // Lanczos steps from..m-1: columns from+1..m and T's entries up to them.
    void extend(std::size_t from) {
        for (std::size_t j = from; j < m_m; ++j) {
            double* v = column(j);
            double* w = m_w.data();
            m_product(v, w);
            const double productNorm = norm(w, m_n);
            m_scale = std::max(m_scale, productNorm);
            if (j > 0) {
                const double b = m_e[j - 1];
                const double* u = column(j - 1);
                for (std::size_t i = 0; i < m_n; ++i) w[i] -= b * u[i];
            }
            double alpha = dot(v, w, m_n);
            for (std::size_t i = 0; i < m_n; ++i) w[i] -= alpha * v[i];
            double before = norm(w, m_n), beta = before;
            m_work += m_productCost + 10.0 * static_cast<double>(m_n);
            for (int pass = 0; pass < 2; ++pass) {
                orthogonalise(w, j + 1);
                m_work += 4.0 * static_cast<double>(m_n) * static_cast<double>(j + 1);
                alpha += m_h[j];
                if (j > 0) m_e[j - 1] += m_h[j - 1];
                beta = norm(w, m_n);
                if (beta >= kReorthogonalise * before) break;
                before = beta;
            }
            m_d[j] = alpha;
            m_e[j] = setColumn(j + 1, w, beta, kBreakdown * productNorm);
        }
    }

    // Ritz values into values, and the rotations giving T's eigenvectors.
    bool ritz(std::vector<double>& values, std::vector<PlaneRotation>& rotations) const {
        values.assign(m_d.begin(), m_d.end());
        std::vector<double> off(m_e.begin(), m_e.end() - 1);
        return tridiagonalEigen(values, off, rotations);
    }

    double residualNorm() const { return m_e[m_m - 1]; }

    // Floating-point operations counted so far (products and basis work).
    double work() const { return m_work; }

    // Implicit restart keeping p vectors: the shifts are applied to T, V is
    // combined with their accumulated Q, and the p-th column continues.
    void restart(std::size_t p, const std::vector<double>& shifts) {
        std::vector<PlaneRotation> rotations;
        std::vector<std::size_t> shiftEnd;
        for (double mu : shifts) {
            std::size_t hi = m_m - 1;
            while (hi > 0) {
                const std::size_t lo = blockStart(m_d, m_e, hi);
                if (lo < hi) implicitStep(m_d, m_e, lo, hi, mu, rotations);
                hi = lo == 0 ? 0 : lo - 1;
            }
            shiftEnd.push_back(rotations.size());
        }
        const std::vector<double> q = rotationProduct(rotations, shiftEnd, true, m_m, m_pool);
        const double lastQ = q[(p - 1) * m_m + m_m - 1];
        combineInto(q.data(), p + 1, shifts.size(), m_v.data());  // in place
        m_work +=
            2.0 * static_cast<double>(m_n) * static_cast<double>(m_m) * static_cast<double>(p + 1);
        // f = V Q e_p T(p, p - 1) + beta_m v_m Q(m - 1, p - 1)
        double* f = m_w.data();
        const double* vp = column(p);
        const double* vm = column(m_m);
        const double a = m_e[p - 1], b = m_e[m_m - 1] * lastQ;
        for (std::size_t i = 0; i < m_n; ++i) f[i] = vp[i] * a + vm[i] * b;
        m_e[p - 1] = setColumn(p, f, norm(f, m_n), kBreakdown * m_scale);
        extend(p);
    }

    // vectors (k x n) = V Z(:, order[0..k)), Z = the rotations' product.
    void ritzVectors(const std::vector<PlaneRotation>& rotations,
                     const std::vector<std::size_t>& order, std::size_t k,
                     std::vector<double>& vectors) {
        std::vector<double> chosen(m_m * k);
        {
            const std::vector<double> z =
                rotationProduct(rotations, {rotations.size()}, false, m_m, m_pool);
            for (std::size_t c = 0; c < k; ++c)
                std::copy_n(z.data() + order[c] * m_m, m_m, chosen.data() + c * m_m);
        }
        vectors.assign(k * m_n, 0.0);
        combineInto(chosen.data(), k, m_m, vectors.data());
    }

private:
    // Column j becomes w / length and the coupling to it is length; when
    // length is not above tiny (w spans nothing new) it becomes a fresh
    // direction instead, coupled by 0.
    double setColumn(std::size_t j, const double* w, double length, double tiny) {
        if (!(length > 0.0) || length <= tiny) {
            freshDirection(j, column(j));
            return 0.0;
        }
        divide(w, length, column(j), m_n);
        return length;
    }

    // w -= V(:, 0..cols) h with h = V(:, 0..cols)' w, into m_h.
    void orthogonalise(double* w, std::size_t cols) {
        forEachRange(m_pool, cols, kMinColumnsPerLane, [&](std::size_t c0, std::size_t c1) {
            for (std::size_t c = c0; c < c1; ++c) m_h[c] = dot(column(c), w, m_n);
        });
        forEachRange(m_pool, m_n, kMinRowsPerLane, [&](std::size_t r0, std::size_t r1) {
            // Four columns per pass over w, each row's terms still in column order.
            std::size_t c = 0;
            for (; c + 4 <= cols; c += 4) {
                const double *v0 = column(c), *v1 = column(c + 1), *v2 = column(c + 2),
                             *v3 = column(c + 3);
                const double h0 = m_h[c], h1 = m_h[c + 1], h2 = m_h[c + 2], h3 = m_h[c + 3];
                for (std::size_t r = r0; r < r1; ++r)
                    w[r] = (((w[r] - v0[r] * h0) - v1[r] * h1) - v2[r] * h2) - v3[r] * h3;
            }
            for (; c < cols; ++c) {
                const double* v = column(c);
                const double h = m_h[c];
                for (std::size_t r = r0; r < r1; ++r) w[r] -= v[r] * h;
            }
        });
    }

    // A unit vector orthogonal to columns 0..cols-1, from the fixed stream.
    void freshDirection(std::size_t cols, double* out) {
        double* w = m_w.data();
        for (std::uint64_t attempt = 0;; ++attempt) {
            randomVector(2 + cols + attempt * 7919, w, m_n);
            const double start = norm(w, m_n);
            if (cols >= m_n) break;
            orthogonalise(w, cols);
            orthogonalise(w, cols);
            const double length = norm(w, m_n);
            if (length > 1e-8 * start) {
                divide(w, length, out, m_n);
                return;
            }
            if (attempt == 4) break;
        }
        std::fill(out, out + m_n, 0.0);  // nothing is orthogonal to a full basis
    }

    // Rows [r0, r0 + rows) of V(:, 0..m) C into block (rows x cols,
    // column-major), C column-major m x cols; C(i, j) is zero for i > j + band.
    // Columns go four at a time, each entry summed over i in ascending order up
    // to its group's limit (the extra terms are zeros), rows four at a time
    // then one: the same sums whatever the rows are.
    void multiplyBlock(const double* c, std::size_t cols, std::size_t band, std::size_t r0,
                       std::size_t rows, double* block) {
        double packed[4 * 1024];
        for (std::size_t j = 0; j < cols; j += 4) {
            const std::size_t width = std::min<std::size_t>(4, cols - j);
            const std::size_t limit = std::min(m_m, j + width - 1 + band + 1);
            for (std::size_t i0 = 0; i0 < limit; i0 += 1024) {
                const std::size_t i1 = std::min(limit, i0 + 1024);
                for (std::size_t i = i0; i < i1; ++i)
                    for (std::size_t t = 0; t < 4; ++t)
                        packed[(i - i0) * 4 + t] = t < width ? c[(j + t) * m_m + i] : 0.0;
                std::size_t r = 0;
                for (; r + 4 <= rows; r += 4)
                    accumulateRows<4>(packed, i0, i1, r0 + r, block, rows, r, j, width);
                for (; r < rows; ++r)
                    accumulateRows<1>(packed, i0, i1, r0 + r, block, rows, r, j, width);
            }
        }
    }

    // Rows row .. row + Rows - 1 of block columns j .. j + width - 1: terms
    // i0 .. i1 - 1 added to what earlier chunks left there.
    template <std::size_t Rows>
    void accumulateRows(const double* packed, std::size_t i0, std::size_t i1, std::size_t row,
                        double* block, std::size_t rows, std::size_t r, std::size_t j,
                        std::size_t width) {
        double acc[4][Rows];
        for (std::size_t t = 0; t < 4; ++t)
            for (std::size_t u = 0; u < Rows; ++u)
                acc[t][u] = i0 == 0 || t >= width ? 0.0 : block[(j + t) * rows + r + u];
        for (std::size_t i = i0; i < i1; ++i) {
            const double* v = column(i) + row;
            const double* x = packed + (i - i0) * 4;
            for (std::size_t t = 0; t < 4; ++t)
                for (std::size_t u = 0; u < Rows; ++u) acc[t][u] += v[u] * x[t];
        }
        for (std::size_t t = 0; t < width; ++t)
            for (std::size_t u = 0; u < Rows; ++u) block[(j + t) * rows + r + u] = acc[t][u];
    }

    // dest (n x cols, column-major) = V C, C as for multiplyBlock; by row
    // blocks over the pool. A block's rows are written only after they were
    // read, so dest may be V itself.
    void combineInto(const double* c, std::size_t cols, std::size_t band, double* dest) {
        forEachRange(m_pool, m_n, kMinRowsPerLane, [&](std::size_t r0, std::size_t r1) {
            std::vector<double> block(kRowBlock * cols);
            for (std::size_t b = r0; b < r1; b += kRowBlock) {
                const std::size_t rows = std::min(kRowBlock, r1 - b);
                multiplyBlock(c, cols, band, b, rows, block.data());
                for (std::size_t j = 0; j < cols; ++j)
                    std::copy_n(block.data() + j * rows, rows, dest + j * m_n + b);
            }
        });
    }

    const SymmetricProduct& m_product;
    double m_productCost;
    double m_work = 0.0;
    std::size_t m_n;
    std::size_t m_m;
    ThreadPool* m_pool;
    std::vector<double> m_v;  // n x (m + 1), column-major
    std::vector<double> m_w;
    std::vector<double> m_h;
    std::vector<double> m_d;
    std::vector<double> m_e;
    double m_scale = 0.0;  // the longest A v seen: the matrix's scale
};

}  // namespace

bool tridiagonalEigen(std::vector<double>& d, std::vector<double>& e,
                      std::vector<PlaneRotation>& rotations) {
    rotations.clear();
    const std::size_t m = d.size();
    if (m < 2) return true;
    std::size_t budget = 30 * m;
    std::size_t hi = m - 1;
    while (hi > 0) {
        if (negligible(e[hi - 1], d[hi - 1], d[hi])) {
            e[hi - 1] = 0.0;
            --hi;
            continue;
        }
        if (budget-- == 0) return false;
        const std::size_t lo = blockStart(d, e, hi);
        // Wilkinson's shift: the eigenvalue of the trailing 2 x 2 nearer its end.
        const double a = d[hi - 1], b = e[hi - 1], c = d[hi];
        const double delta = 0.5 * (a - c);
        // sqrt, not hypot: sqrt is correctly rounded on every platform (the
        // scale keeps the squares in range).
        const double scale = std::max(std::fabs(delta), std::fabs(b));
        const double dn = delta / scale, bn = b / scale;
        const double radius = scale * std::sqrt(dn * dn + bn * bn);
        const double mu = c - b * (b / (delta + std::copysign(radius, delta)));
        implicitStep(d, e, lo, hi, mu, rotations);
    }
    return true;
}

bool restartedLanczos(const SymmetricProduct& product, std::size_t n, std::size_t k,
                      std::size_t ncv, double tol, ThreadPool* pool, std::vector<double>& values,
                      std::vector<double>& vectors, const LanczosLimits& limits, double* work) {
    const std::size_t m = ncv;
    Lanczos lanczos(product, n, m, pool, limits.productCost);
    // *work is set on every way out, exceptions included.
    struct WorkReport {
        const Lanczos& lanczos;
        double* out;
        ~WorkReport() {
            if (out) *out = lanczos.work();
        }
    } report{lanczos, work};
    lanczos.start();
    lanczos.extend(0);
    std::size_t mostConverged = 0;
    int sinceMost = 0;
    const double eps23 = 3.666852862501036e-11;  // DBL_EPSILON^(2/3), without libm's pow
    std::vector<double> theta;
    std::vector<PlaneRotation> rotations;
    std::vector<std::size_t> order(m);
    std::vector<double> last(m);
    for (int restart = 0; restart <= kMaxRestarts; ++restart) {
        if (!lanczos.ritz(theta, rotations)) return false;
        // Row m - 1 of T's eigenvectors: the residual of each Ritz pair.
        std::fill(last.begin(), last.end(), 0.0);
        last[m - 1] = 1.0;
        for (const PlaneRotation& g : rotations) g.apply(last[g.index], last[g.index + 1]);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return theta[a] > theta[b]; });
        std::size_t converged = 0;
        for (std::size_t r = 0; r < k; ++r) {
            const std::size_t i = order[r];
            const double residual = std::fabs(lanczos.residualNorm() * last[i]);
            converged += residual <= tol * std::max(eps23, std::fabs(theta[i]));
        }
        if (converged >= k) {
            values.resize(k);
            for (std::size_t r = 0; r < k; ++r) values[r] = theta[order[r]];
            lanczos.ritzVectors(rotations, order, k, vectors);
            return true;
        }
        if (restart == kMaxRestarts || lanczos.work() > limits.maxWork) break;
        // Stalled: the converged count no longer rises. (It may fall and rise
        // again while the basis settles, so only a new most counts.) With a
        // value repeated across the k-th place, the exact shifts at its copies
        // take wanted directions out again at every restart.
        if (converged > mostConverged) {
            mostConverged = converged;
            sinceMost = 0;
        } else if (++sinceMost >= limits.stallRestarts) {
            break;
        }
        // Keep the wanted pairs and half the room left (more as they converge).
        std::size_t p = k + std::min(converged, (m - k) / 2);
        if (p == 1 && m >= 6)
            p = m / 2;
        else if (p == 1 && m > 2)
            p = 2;
        p = std::min(p, m - 1);
        std::vector<double> shifts;
        for (std::size_t r = p; r < m; ++r) shifts.push_back(theta[order[r]]);
        std::stable_sort(shifts.begin(), shifts.end(),
                         [](double a, double b) { return std::fabs(a) > std::fabs(b); });
        lanczos.restart(p, shifts);
    }
    return false;
}
