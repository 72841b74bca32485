#include "numeric/eigenDecomposition.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "numeric/ThreadPool.h"
#include "numeric/jacobiEigen.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

// How the literal cyclic Jacobi method is reorganised without changing a bit.
//
// Rotation (p, q) of the literal pairs every element i of line p of the
// symmetric matrix (r[i]) with element i of line q, except i = p and i = q,
// which it overwrites afterwards. Each element's sequence of updates is what
// fixes the result, so the updates may be regrouped as long as that sequence
// stays. Within one pivot row p:
//  - lane 0 walks q upwards, decides each rotation on the current r[q] and at
//    once applies it to the elements i > q (rows p and q, contiguous): that is
//    everything a later decision of this pivot row reads;
//  - the elements p < i < q_j (row i of the upper triangle, log order) follow
//    on lane 0 before the next pivot row, which reads those rows;
//  - the elements i < p (also row i) and V's rows p and q_j are deferred: no
//    later decision of the sweep reads them. Other lanes, or lane 0 when alone,
//    apply them in batches, each row of A and each column chunk of V taking a
//    batch's rotations in order while it is in cache. A sweep ends once they
//    have caught up, as the next one reads those rows again.
// The cell (q_j, q_k) shared by two rotations of one row gets rotation j first
// (with the elements i > q_j) and rotation k later (i < q_k), the literal's order.

namespace {

constexpr float kMinEps = 1e-7f;  // relative accuracy is never asked finer than this

// Backstop against rounding cycles: at most max(this, n) sweeps per threshold
// level. Finite inputs settle within a few dozen (about 20 at n = 1000), so the
// bound never changes their results.
constexpr std::size_t kMinSweepBound = 100;

// Progress is reported every this many pivot rows, as 1 - exp(-sweeps / this):
// gallery kernels take 15 to 50 sweeps.
constexpr std::size_t kProgressRows = 64;
constexpr double kProgressSweeps = 8.0;

// Buffers this large are offered large pages: fewer page faults and TLB misses.
constexpr std::size_t kLargePageBytes = std::size_t(2) << 20;

bool allFinite(const float* m, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// A plain malloc block whose whole large pages inside are offered as such:
// no alignment of the block itself, so it takes no more address space than
// asked for (a process memory limit counts address space).
void* allocateLarge(std::size_t bytes) {
    void* p = std::malloc(bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (p != nullptr && bytes >= 2 * kLargePageBytes) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t first =
            (start + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
        const std::uintptr_t last = (start + bytes) / kLargePageBytes * kLargePageBytes;
        if (last > first)
            madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint
    }
#endif
    return p;
}

// (x, y) <- (x cs - y sn, y cs + x sn), both from the old values.
inline void rotatePair(double& x, double& y, double cs, double sn) {
    const double ox = x;
    const double oy = y;
    x = ox * cs - oy * sn;
    y = oy * cs + ox * sn;
}

// First index q' >= q with !(|r[q']| < threshold), or n. Written as the
// literal's test (NaN counts as above) on four elements at a time.
std::size_t nextAbove(const double* r, std::size_t q, std::size_t n, double threshold) {
    for (; q + 4 <= n; q += 4) {
        const bool hit = !(std::fabs(r[q]) < threshold) | !(std::fabs(r[q + 1]) < threshold) |
                         !(std::fabs(r[q + 2]) < threshold) | !(std::fabs(r[q + 3]) < threshold);
        if (hit) break;
    }
    for (; q < n; ++q)
        if (!(std::fabs(r[q]) < threshold)) return q;
    return n;
}

void rotateTail(double* __restrict x, double* __restrict y, std::size_t from, std::size_t to,
                double cs, double sn) {
    for (std::size_t i = from; i < to; ++i) {
        const double ox = x[i];
        const double oy = y[i];
        x[i] = ox * cs - oy * sn;
        y[i] = oy * cs + ox * sn;
    }
}

// Row i's share of one pivot row's rotations: log entries first .. end, each
// pairing *x (the element of line p) with row[q].
struct RowTask {
    double* row;
    double* x;
    std::size_t first;
};

template <int K>
void applyToRowsFrom(RowTask* t, const JacobiEigen::Rotation* log, std::size_t from,
                     std::size_t to) {
    double x[K];
    for (int k = 0; k < K; ++k) x[k] = *t[k].x;
    for (std::size_t j = from; j < to; ++j) {
        const std::size_t q = log[j].q;
        const double cs = log[j].cs;
        const double sn = log[j].sn;
        for (int k = 0; k < K; ++k) rotatePair(x[k], t[k].row[q], cs, sn);
    }
    for (int k = 0; k < K; ++k) *t[k].x = x[k];
}

// Up to four rows whose first entries do not decrease: the log is cut where
// one more row joins, so that each row still sees its entries in order.
void applyToRows(RowTask* t, int count, const std::vector<JacobiEigen::Rotation>& log) {
    const std::size_t end = log.size();
    for (int k = 0; k < count; ++k) {
        const std::size_t to = k + 1 < count ? t[k + 1].first : end;
        switch (k + 1) {
            case 1:
                applyToRowsFrom<1>(t, log.data(), t[k].first, to);
                break;
            case 2:
                applyToRowsFrom<2>(t, log.data(), t[k].first, to);
                break;
            case 3:
                applyToRowsFrom<3>(t, log.data(), t[k].first, to);
                break;
            default:
                applyToRowsFrom<4>(t, log.data(), t[k].first, to);
                break;
        }
    }
}

// Progress words: (sweep << 32) | (closed << 31) | entries. closed: the sweep
// publishes no more.
constexpr std::uint64_t kClosed = std::uint64_t(1) << 31;

inline std::uint64_t stamp(std::uint64_t sweep, std::size_t count) {
    return (sweep << 32) | static_cast<std::uint64_t>(count);
}

// Rotations deferred before they are applied, per n: enough that each row of
// V is rotated several times while its chunk is in cache.
constexpr std::size_t kBatchPerRow = 16;

// Rotations logged but not yet applied by every lane, at most, per n (24
// bytes each): a sweep of a dense matrix rotates up to n^2 / 2 pairs.
constexpr std::size_t kLogBudgetPerRow = 64;

// V's rows are rotated in column chunks of about this many bytes (n rows), so
// that a chunk stays in L2 while a batch of rotations passes over it.
constexpr std::size_t kVChunkBytes = std::size_t(256) << 10;

}  // namespace

// What lanes share while one solve() runs. Lane 0 decides the rotations
// (phase 1) and applies them to the elements a later decision reads; it
// publishes each pivot row that rotated, and the other lanes apply its
// rotations to the rows of A before it and to V, trailing behind (or lane 0
// itself, in batches, when alone). A sweep ends once every lane has caught up.
struct JacobiEigen::Shared {
    explicit Shared(std::size_t n, int lanes)
        : logs(n), order(n), before(n + 1), consumed(static_cast<std::size_t>(lanes)) {}
    std::vector<std::vector<Rotation>> logs;  // by pivot row, this sweep
    std::vector<std::size_t> order;           // pivot rows that rotated, in order
    std::vector<std::size_t> before;          // rotations of the entries before each
    // (sweep << 32) | entries of order published; lanes' progress the same way.
    std::atomic<std::uint64_t> published{0};
    struct alignas(64) Progress {
        std::atomic<std::uint64_t> value{0};
    };
    std::vector<Progress> consumed;
    std::atomic<bool> done{false};
    bool cancelled = false;
};

JacobiEigen::~JacobiEigen() { release(); }

void JacobiEigen::release() {
    std::free(m_a);
    std::free(m_v);
    m_a = nullptr;
    m_v = nullptr;
    m_capacity = 0;
    m_n = 0;
}

bool JacobiEigen::reset(std::size_t n) {
    if (n > m_capacity) {
        release();
        // n * n * sizeof(double) must not wrap around (a real risk on 32 bits).
        if (n > SIZE_MAX / sizeof(double) / n) return false;
        const std::size_t packed = n * (n + 1) / 2;
        m_a = static_cast<double*>(allocateLarge(packed * sizeof(double)));
        m_v = static_cast<double*>(allocateLarge(n * n * sizeof(double)));
        if (!m_a || !m_v) {
            release();
            return false;
        }
        m_rows.resize(n);
        m_values.resize(n);
        m_order.resize(n);
        m_capacity = n;
    }
    m_n = n;
    // Row i starts at its diagonal; the pointer is shifted back by i so that
    // it is indexed by column (never before the start of the block).
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        m_rows[i] = m_a + (start - i);
        start += n - i;
    }
    m_rotations = 0;
    m_sweeps = 0;
    return true;
}

void JacobiEigen::solve(double lowerSquares, bool finite, float eps, ThreadPool* pool,
                        const std::atomic<bool>* cancel) {
    const std::size_t n = m_n;
    for (std::size_t i = 0; i < n; ++i) {
        double* row = m_v + i * n;
        for (std::size_t j = 0; j < n; ++j) row[j] = (i == j) ? 1.0 : 0.0;
    }
    m_rotations = 0;
    m_sweeps = 0;

    if (finite) {
        const double acc = static_cast<double>(eps >= kMinEps ? eps : kMinEps);
        const double anorm = std::sqrt(2.0 * lowerSquares);
        const double target = (anorm * acc) / static_cast<double>(n);
        const int lanes = pool ? pool->size() : 1;
        Shared s(n, lanes);
        if (lanes > 1) {
            pool->run([&](int lane) {
                if (lane != 0) {
                    follow(s, lane, lanes);
                    return;
                }
                try {
                    lead(s, anorm, target, lanes, cancel);
                } catch (...) {
                    // A log that cannot grow: the other lanes must not wait on.
                    s.done.store(true, std::memory_order_release);
                    throw;
                }
            });
        } else {
            lead(s, anorm, target, 1, cancel);
        }
        if (s.cancelled) throw RequestCancelled();
    }
    sortValues();
}

void JacobiEigen::lead(Shared& s, double anorm, double target, int lanes,
                       const std::atomic<bool>* cancel) {
    const std::size_t n = m_n;
    const double shrink = 1.0 / static_cast<double>(n);
    const std::size_t maxSweeps = n > kMinSweepBound ? n : kMinSweepBound;
    std::uint64_t sweepId = 0;
    const std::size_t batch = kBatchPerRow * n;
    const std::size_t budget = kLogBudgetPerRow * n;
    s.before[0] = 0;
    // Divided by n before a level's sweeps: an element below anorm / n holds at
    // most 1/n^2 of the off-diagonal norm squared and is left for a finer level.
    // Divided again after them: the loop test then sees the next level's bound,
    // so the schedule stops once that reaches the target (for eps 0.01 and
    // n >= 100, after one level: the result is then not fully converged).
    double threshold = anorm;
    while (target < threshold && !s.cancelled) {
        threshold = threshold * shrink;
        for (std::size_t sweep = 0; sweep < maxSweeps; ++sweep) {
            ++m_sweeps;
            ++sweepId;
            std::size_t count = 0;
            std::size_t applied = 0;  // entries whose deferred work is done
            s.published.store(stamp(sweepId, 0), std::memory_order_release);
            for (std::size_t p = 0; p + 1 < n; ++p) {
                if (p % kProgressRows == 0 && m_progress.report != nullptr) {
                    const double sweeps = static_cast<double>(m_sweeps - 1) +
                                          static_cast<double>(p) / static_cast<double>(n);
                    m_progress(1.0 - std::exp(-sweeps / kProgressSweeps));
                }
                std::vector<Rotation>& log = s.logs[p];
                decide(p, threshold, log);
                if (log.empty()) continue;
                m_rotations += static_cast<long long>(log.size());
                applyNear(p, log);
                s.before[count + 1] = s.before[count] + log.size();
                s.order[count++] = p;
                s.published.store(stamp(sweepId, count), std::memory_order_release);
                if (lanes == 1 && s.before[count] - s.before[applied] >= batch) {
                    applyDeferred(s, applied, count, 0, 1);
                    releaseLogs(s, applied, count);
                    applied = count;
                } else if (lanes > 1) {
                    // The logs wait for the slowest lane; past the budget lane 0
                    // waits too, so that they never hold more than that.
                    for (int spin = 0;; ++spin) {
                        const std::size_t done = slowestLane(s, sweepId, lanes);
                        releaseLogs(s, applied, done);
                        applied = done > applied ? done : applied;
                        if (s.before[count] - s.before[applied] <= budget) break;
                        if (spin > 2000) std::this_thread::yield();
                    }
                }
                if (cancel && cancel->load(std::memory_order_relaxed)) {
                    s.cancelled = true;
                    break;
                }
            }
            if (lanes == 1) {
                applyDeferred(s, applied, count, 0, 1);
                releaseLogs(s, applied, count);
            } else {
                const std::uint64_t all = stamp(sweepId, count) | kClosed;
                s.published.store(all, std::memory_order_release);
                for (int lane = 1; lane < lanes; ++lane) {
                    std::atomic<std::uint64_t>& c =
                        s.consumed[static_cast<std::size_t>(lane)].value;
                    for (int spin = 0; c.load(std::memory_order_acquire) != all; ++spin)
                        if (spin > 2000) std::this_thread::yield();
                }
                releaseLogs(s, applied, count);
            }
            // Another sweep only if this one rotated something.
            if (count == 0 || s.cancelled) break;
        }
        threshold = threshold * shrink;
    }
    s.done.store(true, std::memory_order_release);
}

std::size_t JacobiEigen::slowestLane(Shared& s, std::uint64_t sweepId, int lanes) {
    std::size_t slowest = SIZE_MAX;
    for (int lane = 1; lane < lanes; ++lane) {
        const std::uint64_t c =
            s.consumed[static_cast<std::size_t>(lane)].value.load(std::memory_order_acquire);
        const std::size_t count =
            (c >> 32) == sweepId ? static_cast<std::size_t>(c & (kClosed - 1)) : 0;
        slowest = count < slowest ? count : slowest;
    }
    return slowest;
}

void JacobiEigen::releaseLogs(Shared& s, std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) std::vector<Rotation>().swap(s.logs[s.order[t]]);
}

void JacobiEigen::follow(Shared& s, int lane, int lanes) {
    std::atomic<std::uint64_t>& mine = s.consumed[static_cast<std::size_t>(lane)].value;
    const std::size_t batch = kBatchPerRow * m_n;
    std::uint64_t sweepId = 0;
    std::size_t next = 0;
    for (int spin = 0;; ++spin) {
        const std::uint64_t pub = s.published.load(std::memory_order_acquire);
        if ((pub >> 32) != sweepId) {
            sweepId = pub >> 32;
            next = 0;
        }
        const bool closed = (pub & kClosed) != 0;
        const std::size_t count = static_cast<std::size_t>(pub & (kClosed - 1));
        if (next < count && (closed || s.before[count] - s.before[next] >= batch)) {
            applyDeferred(s, next, count, lane - 1, lanes - 1);
            next = count;
            mine.store(stamp(sweepId, next), std::memory_order_release);
            spin = 0;
        }
        if (closed && next == count) {
            if (mine.load(std::memory_order_relaxed) != pub)
                mine.store(pub, std::memory_order_release);
        }
        if (s.done.load(std::memory_order_acquire)) return;
        if (spin > 2000) std::this_thread::yield();
    }
}

void JacobiEigen::decide(std::size_t p, double threshold, std::vector<Rotation>& log) {
    const std::size_t n = m_n;
    double* const* rows = m_rows.data();
    double* rp = rows[p];
    log.clear();
    for (std::size_t q = nextAbove(rp, p + 1, n, threshold); q < n;
         q = nextAbove(rp, q + 1, n, threshold)) {
        double* rq = rows[q];
        const double apq = rp[q];
        const double app = rp[p];
        const double aqq = rq[q];

        // The angle that zeroes A[p][q]: x = sin(2 theta) for tan(2 theta) =
        // -2 apq / (app - aqq) with cos(2 theta) >= 0, so |theta| <= pi/4 (the
        // smaller rotation); sn = sin(theta) = x / (2 cos(theta)) by the half-angle
        // formula, free of cancellation; cs from sn.
        const double y = 0.5 * (app - aqq);
        double x = -apq / std::sqrt(apq * apq + y * y);
        if (y < 0.0) x = -x;
        const double sn = x / std::sqrt(2.0 * (1.0 + std::sqrt(1.0 - x * x)));
        const double sn2 = sn * sn;
        const double cs = std::sqrt(1.0 - sn2);
        const double cs2 = cs * cs;
        const double rot = 2.0 * apq * cs * sn;

        rotateTail(rp, rq, q + 1, n, cs, sn);
        rp[p] = app * cs2 + aqq * sn2 - rot;
        rq[q] = app * sn2 + aqq * cs2 + rot;
        rp[q] = 0.0;
        log.push_back(Rotation{q, cs, sn});
    }
}

void JacobiEigen::applyNear(std::size_t p, const std::vector<Rotation>& log) {
    // Rows p < i < q_j: the next pivot row reads them. Four at a time so that
    // their chains of updates overlap.
    double* const* rows = m_rows.data();
    double* rp = rows[p];
    const std::size_t lastQ = log.back().q;
    RowTask group[4];
    int grouped = 0;
    std::size_t first = 0;  // first rotation with q > i
    for (std::size_t i = p + 1; i < lastQ; ++i) {
        while (log[first].q <= i) ++first;
        group[grouped++] = RowTask{rows[i], &rp[i], first};
        if (grouped == 4) {
            applyToRows(group, grouped, log);
            grouped = 0;
        }
    }
    applyToRows(group, grouped, log);
}

void JacobiEigen::applyDeferred(Shared& s, std::size_t begin, std::size_t end, int worker,
                                int workers) {
    if (begin >= end) return;
    const std::size_t n = m_n;
    double* const* rows = m_rows.data();
    const std::size_t w = static_cast<std::size_t>(worker);
    const std::size_t ws = static_cast<std::size_t>(workers);

    // Rows i < p of A, this worker's share (round-robin), each row taking the
    // batch's pivot rows in order while it stays in cache.
    const std::size_t lastPivot = s.order[end - 1];
    for (std::size_t i0 = w; i0 < lastPivot; i0 += 4 * ws) {
        // Four rows at a time; an entry goes to the rows before its pivot row,
        // which are a prefix of the four.
        RowTask group[4];
        std::size_t t = begin;
        for (int k = 0; k < 4; ++k) group[k].row = i0 + k * ws < n ? rows[i0 + k * ws] : nullptr;
        while (s.order[t] <= i0) ++t;
        for (; t < end; ++t) {
            const std::size_t p = s.order[t];
            int take = 0;
            while (take < 4 && i0 + static_cast<std::size_t>(take) * ws < p) {
                group[take].x = &group[take].row[p];
                group[take].first = 0;
                ++take;
            }
            const std::vector<Rotation>& log = s.logs[p];
            switch (take) {
                case 1:
                    applyToRowsFrom<1>(group, log.data(), 0, log.size());
                    break;
                case 2:
                    applyToRowsFrom<2>(group, log.data(), 0, log.size());
                    break;
                case 3:
                    applyToRowsFrom<3>(group, log.data(), 0, log.size());
                    break;
                default:
                    applyToRowsFrom<4>(group, log.data(), 0, log.size());
                    break;
            }
        }
    }

    // V: rows p and q_j, by column chunks of this worker's range.
    const std::size_t c0 = n * w / ws;
    const std::size_t c1 = n * (w + 1) / ws;
    std::size_t chunk = kVChunkBytes / sizeof(double) / n;
    chunk = chunk < 8 ? 8 : chunk / 8 * 8;
    for (std::size_t c = c0; c < c1; c += chunk) {
        const std::size_t ce = c + chunk < c1 ? c + chunk : c1;
        for (std::size_t t = begin; t < end; ++t) {
            const std::size_t p = s.order[t];
            double* vp = m_v + p * n;
            const std::vector<Rotation>& log = s.logs[p];
            for (std::size_t j = 0; j < log.size(); ++j) {
                // Rows q are scattered: ask for the next one's chunk early.
                if (j + 2 < log.size()) __builtin_prefetch(m_v + log[j + 2].q * n + c, 1);
                rotateTail(vp, m_v + log[j].q * n, c, ce, log[j].cs, log[j].sn);
            }
        }
    }
}

void JacobiEigen::sortValues() {
    const std::size_t n = m_n;
    for (std::size_t k = 0; k < n; ++k) {
        m_values[k] = m_rows[k][k];
        m_order[k] = k;
    }
    // Selection by signed value, largest first; strict > keeps the first of equals.
    // The swaps act on an index, as the literal's swaps of V's rows would.
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t m = i;
        for (std::size_t j = i + 1; j < n; ++j)
            if (m_values[j] > m_values[m]) m = j;
        if (m == i) continue;
        const double t = m_values[i];
        m_values[i] = m_values[m];
        m_values[m] = t;
        const std::size_t o = m_order[i];
        m_order[i] = m_order[m];
        m_order[m] = o;
    }
}

int eigenDecomposition(float* input, float* eigenvectors, float* eigenvalues, int n, float eps) {
    if (n <= 0) return 0;
    const std::size_t un = static_cast<std::size_t>(n);
    JacobiEigen jacobi;
    if (!jacobi.reset(un)) return -1;

    for (std::size_t i = 0; i < un; ++i) {
        double* row = jacobi.upperRow(i);
        const float* in = input + i * un;
        for (std::size_t j = i; j < un; ++j) row[j] = static_cast<double>(in[j]);
    }
    double off = 0.0;
    for (std::size_t i = 1; i < un; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const double x = static_cast<double>(input[i * un + j]);
            off += x * x;
        }
    // A NaN or infinity would make the rotations produce NaN elements that never
    // fall below the threshold; such a matrix is left unrotated, as the literal
    // loop already does when the NaN or infinity lies in the lower triangle.
    jacobi.solve(off, allFinite(input, un * un), eps, nullptr, nullptr);

    for (std::size_t k = 0; k < un; ++k) {
        const double* v = jacobi.vector(k);
        float* out = eigenvectors + k * un;
        for (std::size_t j = 0; j < un; ++j) out[j] = static_cast<float>(v[j]);
        eigenvalues[k] = static_cast<float>(jacobi.value(k));
    }
    return 0;
}
