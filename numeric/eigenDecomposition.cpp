#include "numeric/eigenDecomposition.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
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
//  - the elements p < i < q_j (row i of the upper triangle, log order) come
//    next ("near" work); a later pivot row reads those rows;
//  - the elements i < p (also row i) and V's rows p and q_j are deferred: no
//    later decision of the sweep reads them. They are applied in batches, each
//    row of A and each column chunk of V taking a batch's rotations in order
//    while it is in cache. A sweep ends once they have caught up, as the next
//    one reads those rows again.
// Alone, lane 0 does all of it in that order. On a pool, the near work of a
// pivot row is split by blocks of rows: each row's updates come from the pivot
// rows in order whichever lane applies them, and lane 0 decides pivot row p'
// only once the blocks holding the rows it reads (p' and each partner q) have
// the near work of every earlier pivot row; no decision reads a row a lane is
// still rotating, and no lane rotates a row lane 0 is reading.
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

// V's rows start on a cache line: their length is rounded up to this many doubles.
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kLineDoubles = kCacheLine / sizeof(double);

bool allFinite(const float* m, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// A block aligned to a cache line (so that lanes writing neighbouring chunks
// of its rows never share a line) whose whole large pages inside are offered
// as such; no alignment to a large page, so it takes no more address space
// than asked for (a process memory limit counts address space).
void* allocateLarge(std::size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, kCacheLine, bytes) != 0) return nullptr;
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

// cos(theta) of a rotation from its sin: decided this way, and recomputed so
// from the logged sin when V is rebuilt from the log.
inline double cosFromSin(double sn) { return std::sqrt(1.0 - sn * sn); }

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

inline std::uint64_t stamp(std::uint64_t sweep, std::size_t count) {
    return (sweep << 32) | static_cast<std::uint64_t>(count);
}

// Rotations deferred before they are applied, per n: enough that each row of
// V is rotated several times while its chunk is in cache. On lanes a sweep's
// deferred work is cut finer, so that the other lanes start on it early.
constexpr std::size_t kBatchPerRow = 16;
constexpr std::size_t kLaneBatchPerRow = 4;

// Rotations logged but not yet applied by every lane, at most, per n (24
// bytes each): a sweep of a dense matrix rotates up to n^2 / 2 pairs.
constexpr std::size_t kLogBudgetPerRow = 64;

// V's rows are rotated in column chunks of about this many bytes (n rows), so
// that a chunk stays in L2 while a batch of rotations passes over it.
constexpr std::size_t kVChunkBytes = std::size_t(256) << 10;

// The rotation log's room when V is not kept: this many bytes per n^2 (V would
// take 8; a gallery's solve logs up to about 1.9), and this many pivot rows
// per n. Partners are logged in 16 bits: larger orders keep V.
constexpr std::size_t kLogBytesPerSquare = 2;
constexpr std::size_t kLogRotationBytes = sizeof(std::uint16_t) + sizeof(double);
constexpr std::size_t kMaxLoggedOrder = std::size_t(1) << 16;
constexpr std::size_t kLogEntriesPerRow = 64;
constexpr std::size_t kMinLogRotations = 4096;

// The wanted vectors are rebuilt from the log by column chunks of about this
// many bytes (n rows), one per lane at a time.
constexpr std::size_t kReplayChunkBytes = std::size_t(512) << 10;

std::size_t strideFor(std::size_t n) {
    return (n + kLineDoubles - 1) / kLineDoubles * kLineDoubles;
}

// Rows i < p of A are rotated in groups of this many, each group one task.
constexpr std::size_t kRowsPerTask = 4;

// A pivot row's near work (rows p < i < q) is split into blocks of this many
// rows, dealt to the lanes round-robin.
constexpr std::size_t kNearBlockRows = 32;

// A lane inside a deferred task looks for near work after about this many
// rotations: the pivot rows that lane 0 decides next wait for it.
constexpr std::size_t kServiceRotations = 256;

std::size_t vChunkColumns(std::size_t n) {
    const std::size_t chunk = kVChunkBytes / sizeof(double) / n;
    return chunk < 8 ? 8 : chunk / 8 * 8;
}

// One step of a wait: a pause, and after a while the core is offered to others.
inline void backOff(int& spin) {
    if (++spin > 2000)
        std::this_thread::yield();
    else
        cpuRelax();
}

}  // namespace

// What lanes share while one solve() runs on a pool. Lane 0 decides the
// rotations of each pivot row in turn; each pivot row that rotated is an entry
// of `order`. Its near work (rows p < i < q) is cut into blocks of rows: lanes
// 1 .. lanes-1 keep the blocks dealt to them up to date with every entry
// published; lane 0 does each entry's first block (the next pivot row reads it
// at once) and takes over any block it is about to read that is behind, so
// that a lane off its core never holds the decisions up. The deferred work
// (rows i < p and V) is cut into batches of entries whose near work every lane
// has done, each batch into tasks (a group of rows of A, a column chunk of V)
// that any lane claims; a lane inside a task still keeps its blocks up to date.
struct JacobiEigen::Shared {
    Shared(JacobiEigen& owner_, std::size_t n, int lanes_)
        : owner(owner_),
          logs(n),
          order(n),
          before(n + 1),
          lanes(static_cast<std::size_t>(lanes_)),
          blocks((n + kNearBlockRows - 1) / kNearBlockRows),
          lane(static_cast<std::size_t>(lanes_)),
          block(blocks) {}

    void releaseLogs(std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) std::vector<Rotation>().swap(logs[order[t]]);
    }

    JacobiEigen& owner;
    std::vector<std::vector<Rotation>> logs;  // by pivot row, this sweep
    std::vector<std::size_t> order;           // pivot rows that rotated, in order
    std::vector<std::size_t> before;          // rotations of the entries before each
    std::size_t lanes;
    std::size_t blocks;  // near blocks of n rows
    // (sweep << 32) | entries decided and published.
    alignas(64) std::atomic<std::uint64_t> decided{0};
    struct alignas(64) Lane {
        // Entries whose near work on the lane's blocks is done, this sweep.
        std::atomic<std::uint64_t> nearDone{0};
        // The lane's own: its next entry and the sweep it belongs to.
        std::size_t next = 0;
        std::uint64_t sweep = 0;
    };
    std::vector<Lane> lane;
    // (entries applied << 1) | busy: the lane that set busy applies the next
    // entries to the block. Lanes 1 .. lanes-1 keep the blocks dealt to them
    // up to date; lane 0 takes over a block it needs that is behind.
    struct alignas(64) Block {
        std::atomic<std::uint64_t> state{0};
    };
    std::vector<Block> block;
    // Entries whose near work every lane has done.
    std::size_t nearComplete() const {
        std::size_t all = SIZE_MAX;
        for (const Lane& l : lane) {
            const std::size_t c =
                static_cast<std::size_t>(l.nearDone.load(std::memory_order_acquire));
            all = c < all ? c : all;
        }
        return all;
    }

    // Opens the next batch of deferred work when enough is ready (anything
    // ready when flush). The caller holds the batch token.
    bool openBatch(bool flush) {
        const std::size_t from = deferred.load(std::memory_order_relaxed);
        const std::size_t ready = nearComplete();
        if (ready <= from || (!flush && before[ready] - before[from] < batchRotations))
            return false;
        // Without V the batch's rotations join the log; one that does not fit
        // waits for lane 0 to build V.
        if (owner.logged() && !owner.logBatch(*this, from, ready)) {
            needV = true;
            return false;
        }
        batchBegin = from;
        batchEnd = ready;
        rowTasks = (order[ready - 1] + kRowsPerTask - 1) / kRowsPerTask;
        columnTasks = owner.logged() ? 0 : vChunks;
        if (rowTasks + columnTasks == 0) {
            // Nothing to apply (pivot row 0 alone, V not kept): done at once.
            releaseLogs(from, ready);
            deferred.store(ready, std::memory_order_release);
            return false;
        }
        finished.store(0, std::memory_order_relaxed);
        claim.store(static_cast<std::uint64_t>(rowTasks + columnTasks) << 32,
                    std::memory_order_release);
        return true;
    }

    // Lane 0: opens a batch when none is open.
    void pump(bool flush) {
        if (batchOpen.load(std::memory_order_acquire)) return;
        // Taken before the tasks are published: the lane that finishes the
        // batch's last task hands the token back.
        batchOpen.store(true, std::memory_order_relaxed);
        if (needV) {
            owner.keepV();
            needV = false;
        }
        if (!openBatch(flush)) batchOpen.store(false, std::memory_order_relaxed);
    }

    // The deferred work: a batch of entries at a time, cut into tasks (row
    // groups of A, then column chunks of V) that any lane claims. The claim
    // word is (tasks << 32) | next task. The token (batchOpen) is held by
    // lane 0 while it opens a batch and by the batch until the lane finishing
    // its last task closes it and opens the next or hands the token back; the
    // fields below change only under the token, while no task is outstanding.
    alignas(64) std::atomic<std::uint64_t> claim{0};
    alignas(64) std::atomic<std::size_t> finished{0};
    std::atomic<bool> batchOpen{false};
    std::atomic<std::size_t> deferred{0};  // entries whose deferred work is done
    std::size_t batchBegin = 0;
    std::size_t batchEnd = 0;
    std::size_t rowTasks = 0;
    std::size_t columnTasks = 0;
    std::size_t vChunks = 0;  // column chunks of V
    std::size_t batchRotations = 0;
    bool needV = false;  // the log is full: lane 0 builds V before the next batch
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
    std::vector<LogEntry>().swap(m_logEntries);
    std::vector<std::uint16_t>().swap(m_logQ);
    std::vector<double>().swap(m_logSn);
    std::vector<float>().swap(m_vectors);
}

bool JacobiEigen::reset(std::size_t n, std::size_t vectors) {
    if (n > m_capacity) {
        release();
        // n * n * sizeof(double) must not wrap around (a real risk on 32 bits).
        const std::size_t stride = strideFor(n);
        if (stride < n || stride > SIZE_MAX / sizeof(double) / n) return false;
        const std::size_t packed = n * (n + 1) / 2;
        m_a = static_cast<double*>(allocateLarge(packed * sizeof(double)));
        if (!m_a) return false;
        m_rows.resize(n);
        m_values.resize(n);
        m_order.resize(n);
        m_capacity = n;
    }
    m_n = n;
    m_stride = strideFor(n);
    m_wanted = vectors < n && n <= kMaxLoggedOrder ? vectors : n;
    std::vector<float>().swap(m_vectors);
    if (m_wanted == n) {
        std::vector<LogEntry>().swap(m_logEntries);
        std::vector<std::uint16_t>().swap(m_logQ);
        std::vector<double>().swap(m_logSn);
        if (!m_v)
            m_v = static_cast<double*>(
                allocateLarge(m_capacity * strideFor(m_capacity) * sizeof(double)));
        if (!m_v) {
            release();
            return false;
        }
    } else {
        std::free(m_v);
        m_v = nullptr;
        std::size_t rotations = kLogBytesPerSquare * n * n / kLogRotationBytes;
        rotations = rotations > kMinLogRotations ? rotations : kMinLogRotations;
        try {
            m_logEntries.clear();
            m_logQ.clear();
            m_logSn.clear();
            m_logEntries.reserve(kLogEntriesPerRow * n);
            m_logQ.reserve(rotations);
            m_logSn.reserve(rotations);
        } catch (const std::bad_alloc&) {
            release();
            return false;
        }
    }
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
    if (m_v) {
        for (std::size_t i = 0; i < n; ++i) {
            double* row = m_v + i * m_stride;
            for (std::size_t j = 0; j < n; ++j) row[j] = (i == j) ? 1.0 : 0.0;
        }
    }
    m_logEntries.clear();
    m_logQ.clear();
    m_logSn.clear();
    m_rotations = 0;
    m_sweeps = 0;
    if (!finite) {
        sortValues();
        if (!m_v) replayWanted(pool);
        return;
    }

    const double acc = static_cast<double>(eps >= kMinEps ? eps : kMinEps);
    const double anorm = std::sqrt(2.0 * lowerSquares);
    const double target = (anorm * acc) / static_cast<double>(n);
    const double shrink = 1.0 / static_cast<double>(n);
    const std::size_t maxSweeps = n > kMinSweepBound ? n : kMinSweepBound;
    // Each lane needs a few blocks of rows to pay for its hand-overs.
    const std::size_t useful = n / m_rowsPerLane > 1 ? n / m_rowsPerLane : 1;
    const std::size_t poolLanes = pool ? static_cast<std::size_t>(pool->size()) : 1;
    const int lanes = static_cast<int>(poolLanes < useful ? poolLanes : useful);
    Shared s(*this, n, lanes);
    // Divided by n before a level's sweeps: an element below anorm / n holds at
    // most 1/n^2 of the off-diagonal norm squared and is left for a finer level.
    // Divided again after them: the loop test then sees the next level's bound,
    // so the schedule stops once that reaches the target (for eps 0.01 and
    // n >= 100, after one level: the result is then not fully converged).
    auto levels = [&] {
        double threshold = anorm;
        while (target < threshold && !s.cancelled) {
            threshold = threshold * shrink;
            for (std::size_t sweep = 0; sweep < maxSweeps; ++sweep) {
                ++m_sweeps;
                const std::size_t count =
                    lanes > 1 ? sweepLanes(s, threshold, cancel) : sweepAlone(s, threshold, cancel);
                // Another sweep only if this one rotated something.
                if (count == 0 || s.cancelled) break;
            }
            threshold = threshold * shrink;
        }
        s.done.store(true, std::memory_order_release);
    };
    if (lanes > 1) {
        pool->run([&](int lane) {
            if (lane >= lanes) return;
            if (lane != 0) {
                follow(s, lane);
                return;
            }
            try {
                levels();
            } catch (...) {
                // A log that cannot grow: the other lanes must not wait on.
                s.done.store(true, std::memory_order_release);
                throw;
            }
        });
    } else {
        levels();
    }
    if (s.cancelled) throw RequestCancelled();
    sortValues();
    if (!m_v) replayWanted(pool);
}

bool JacobiEigen::logBatch(const Shared& s, std::size_t begin, std::size_t end) {
    const std::size_t rotations = s.before[end] - s.before[begin];
    if (m_logEntries.size() + (end - begin) > m_logEntries.capacity() ||
        m_logQ.size() + rotations > m_logQ.capacity())
        return false;
    // Within the reserved room: no allocation, whichever lane logs.
    for (std::size_t t = begin; t < end; ++t) {
        const std::vector<Rotation>& log = s.logs[s.order[t]];
        m_logEntries.push_back(LogEntry{static_cast<std::uint32_t>(s.order[t]),
                                        static_cast<std::uint32_t>(log.size())});
        for (const Rotation& r : log) {
            m_logQ.push_back(static_cast<std::uint16_t>(r.q));
            m_logSn.push_back(r.sn);
        }
    }
    return true;
}

void JacobiEigen::replayLog(double* rows, std::size_t stride, std::size_t c0,
                            std::size_t c1) const {
    std::size_t r = 0;
    for (const LogEntry& e : m_logEntries) {
        double* vp = rows + e.p * stride;
        for (std::size_t j = 0; j < e.count; ++j, ++r) {
            const double sn = m_logSn[r];
            rotateTail(vp, rows + m_logQ[r] * stride, c0, c1, cosFromSin(sn), sn);
        }
    }
}

void JacobiEigen::keepV() {
    const std::size_t n = m_n;
    double* v =
        static_cast<double*>(allocateLarge(m_capacity * strideFor(m_capacity) * sizeof(double)));
    if (!v) throw std::bad_alloc();
    for (std::size_t i = 0; i < n; ++i) {
        double* row = v + i * m_stride;
        for (std::size_t j = 0; j < n; ++j) row[j] = (i == j) ? 1.0 : 0.0;
    }
    const std::size_t chunk = vChunkColumns(n);
    for (std::size_t c = 0; c < n; c += chunk)
        replayLog(v, m_stride, c, c + chunk < n ? c + chunk : n);
    m_v = v;
    std::vector<LogEntry>().swap(m_logEntries);
    std::vector<std::uint16_t>().swap(m_logQ);
    std::vector<double>().swap(m_logSn);
}

void JacobiEigen::replayWanted(ThreadPool* pool) {
    const std::size_t n = m_n;
    const std::size_t wanted = m_wanted;
    m_vectors.assign(wanted * n, 0.0f);
    if (wanted == 0) return;
    std::size_t width = kReplayChunkBytes / sizeof(double) / n;
    width = width < kLineDoubles ? kLineDoubles : width / kLineDoubles * kLineDoubles;
    const std::size_t chunks = (n + width - 1) / width;
    const std::size_t lanes = pool ? static_cast<std::size_t>(pool->size()) : 1;
    const std::size_t used = lanes < chunks ? lanes : chunks;
    std::vector<double> buffers(used * n * width);
    // Column c of V, from the unit vector e_c, takes every rotation in order:
    // row m of a chunk holds V's row m over the chunk's columns.
    std::atomic<std::size_t> nextChunk{0};  // claimed in turn: a slow lane holds up one chunk
    auto replayChunks = [&](std::size_t lane) {
        double* rows = buffers.data() + lane * n * width;
        for (std::size_t k = nextChunk++; k < chunks; k = nextChunk++) {
            const std::size_t c0 = k * width;
            const std::size_t w = c0 + width < n ? width : n - c0;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < w; ++j) rows[i * width + j] = i == c0 + j ? 1.0 : 0.0;
            replayLog(rows, width, 0, w);
            for (std::size_t m = 0; m < wanted; ++m) {
                const double* row = rows + m_order[m] * width;
                float* out = m_vectors.data() + m * n + c0;
                for (std::size_t j = 0; j < w; ++j) out[j] = static_cast<float>(row[j]);
            }
        }
    };
    if (used > 1) {
        pool->run([&](int lane) {
            if (static_cast<std::size_t>(lane) < used) replayChunks(static_cast<std::size_t>(lane));
        });
    } else {
        replayChunks(0);
    }
    std::vector<double>().swap(buffers);
}

void JacobiEigen::copyVector(std::size_t k, float* out) const {
    const std::size_t n = m_n;
    if (m_v) {
        const double* v = m_v + m_order[k] * m_stride;
        for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(v[j]);
    } else {
        const float* v = m_vectors.data() + k * n;
        for (std::size_t j = 0; j < n; ++j) out[j] = v[j];
    }
}

void JacobiEigen::reportProgress(std::size_t p) {
    if (p % kProgressRows != 0 || m_progress.report == nullptr) return;
    const double sweeps =
        static_cast<double>(m_sweeps - 1) + static_cast<double>(p) / static_cast<double>(m_n);
    m_progress(1.0 - std::exp(-sweeps / kProgressSweeps));
}

std::size_t JacobiEigen::sweepAlone(Shared& s, double threshold, const std::atomic<bool>* cancel) {
    const std::size_t n = m_n;
    const std::size_t batch = kBatchPerRow * n;
    const std::size_t chunk = vChunkColumns(n);
    s.before[0] = 0;
    std::size_t count = 0;
    std::size_t applied = 0;  // entries whose deferred work is done
    auto applyDeferred = [&](std::size_t end) {
        if (applied == end) return;
        for (std::size_t i0 = 0; i0 < s.order[end - 1]; i0 += kRowsPerTask)
            applyDeferredRows(s, applied, end, i0, 0);
        if (!m_v && !logBatch(s, applied, end)) keepV();
        for (std::size_t c = 0; m_v && c < n; c += chunk)
            applyDeferredColumns(s, applied, end, c, c + chunk < n ? c + chunk : n, 0);
        s.releaseLogs(applied, end);
        applied = end;
    };
    for (std::size_t p = 0; p + 1 < n; ++p) {
        reportProgress(p);
        std::vector<Rotation>& log = s.logs[p];
        decide(p, threshold, log, [](std::size_t) {});
        if (log.empty()) continue;
        m_rotations += static_cast<long long>(log.size());
        applyNear(p, log, 0, n);
        s.before[count + 1] = s.before[count] + log.size();
        s.order[count++] = p;
        if (s.before[count] - s.before[applied] >= batch) applyDeferred(count);
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            s.cancelled = true;
            return count;
        }
    }
    applyDeferred(count);
    return count;
}

std::size_t JacobiEigen::sweepLanes(Shared& s, double threshold, const std::atomic<bool>* cancel) {
    const std::size_t n = m_n;
    const std::uint64_t sweep = static_cast<std::uint64_t>(m_sweeps);
    const std::size_t budget = kLogBudgetPerRow * n;
    s.batchRotations = kLaneBatchPerRow * n;
    s.vChunks = (n + vChunkColumns(n) - 1) / vChunkColumns(n);
    s.before[0] = 0;
    for (Shared::Lane& l : s.lane) l.nearDone.store(0, std::memory_order_relaxed);
    for (Shared::Block& bk : s.block) bk.state.store(0, std::memory_order_relaxed);
    s.deferred.store(0, std::memory_order_relaxed);
    std::size_t count = 0;
    s.decided.store(stamp(sweep, 0), std::memory_order_release);

    auto pending = [&] {
        return s.before[count] - s.before[s.deferred.load(std::memory_order_acquire)];
    };

    for (std::size_t p = 0; p + 1 < n; ++p) {
        reportProgress(p);
        // The logs wait for the deferred work; past the budget lane 0 helps.
        while (pending() > budget) {
            s.pump(true);
            if (!runDeferredTask(s, 0)) cpuRelax();
        }
        advanceBlock(s, p / kNearBlockRows, count);
        std::vector<Rotation>& log = s.logs[p];
        decide(p, threshold, log,
               [&](std::size_t q) { advanceBlock(s, q / kNearBlockRows, count); });
        if (log.empty()) continue;
        m_rotations += static_cast<long long>(log.size());
        s.before[count + 1] = s.before[count] + log.size();
        s.order[count++] = p;
        s.decided.store(stamp(sweep, count), std::memory_order_release);

        // This entry's first block: the next pivot row reads it first.
        advanceBlock(s, (p + 1) / kNearBlockRows, count);
        s.lane[0].nearDone.store(count, std::memory_order_release);

        s.pump(false);
        // Lane 0 helps with the deferred work when the others fall behind.
        if (pending() >= 2 * s.batchRotations) runDeferredTask(s, 0);
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            s.cancelled = true;
            return count;
        }
    }
    // The next sweep reads every row again: all deferred work first, and the
    // token back (the lane that closed the last batch is done with it).
    while (s.deferred.load(std::memory_order_acquire) != count ||
           s.batchOpen.load(std::memory_order_acquire)) {
        s.pump(true);
        if (!runDeferredTask(s, 0)) cpuRelax();
    }
    return count;
}

void JacobiEigen::follow(Shared& s, int lane) {
    Shared::Lane& me = s.lane[static_cast<std::size_t>(lane)];
    for (int spin = 0;;) {
        if (s.done.load(std::memory_order_acquire)) return;
        const std::size_t next = me.next;
        const std::uint64_t sweep = me.sweep;
        serviceNear(s, lane);
        if (me.next != next || me.sweep != sweep || runDeferredTask(s, lane)) {
            spin = 0;
            continue;
        }
        backOff(spin);
    }
}

void JacobiEigen::serviceNear(Shared& s, int lane) {
    Shared::Lane& me = s.lane[static_cast<std::size_t>(lane)];
    const std::uint64_t decided = s.decided.load(std::memory_order_acquire);
    if ((decided >> 32) != me.sweep) {
        me.sweep = decided >> 32;
        me.next = 0;
    }
    const std::size_t count = static_cast<std::size_t>(decided & 0xFFFFFFFFu);
    if (me.next >= count) return;
    // The lane's blocks past the first entry's first block (lane 0's), each
    // brought up to all entries published; blocks without rows of an entry
    // take it as done.
    const std::size_t step = s.lanes - 1;
    const std::size_t first = (s.order[me.next] + 1) / kNearBlockRows;
    std::size_t bk = first / step * step + static_cast<std::size_t>(lane - 1);
    if (bk <= first) bk += step;
    for (; bk < s.blocks; bk += step) advanceBlock(s, bk, count);
    me.next = count;
    s.lane[static_cast<std::size_t>(lane)].nearDone.store(count, std::memory_order_release);
}

void JacobiEigen::advanceBlock(Shared& s, std::size_t bk, std::size_t upto) {
    std::atomic<std::uint64_t>& state = s.block[bk].state;
    for (int spin = 0;;) {
        std::uint64_t seen = state.load(std::memory_order_acquire);
        const std::size_t applied = static_cast<std::size_t>(seen >> 1);
        if (applied >= upto) return;
        if ((seen & 1) == 0 &&
            state.compare_exchange_strong(seen, seen | 1, std::memory_order_acquire)) {
            for (std::size_t t = applied; t < upto; ++t) {
                const std::size_t p = s.order[t];
                applyNear(p, s.logs[p], bk * kNearBlockRows, (bk + 1) * kNearBlockRows);
            }
            state.store(static_cast<std::uint64_t>(upto) << 1, std::memory_order_release);
            return;
        }
        backOff(spin);
    }
}

bool JacobiEigen::runDeferredTask(Shared& s, int lane) {
    std::uint64_t word = s.claim.load(std::memory_order_acquire);
    for (;;) {
        if ((word & 0xFFFFFFFFu) >= (word >> 32)) return false;
        if (s.claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
            break;
    }
    const std::size_t task = static_cast<std::size_t>(word & 0xFFFFFFFFu);
    const std::size_t n = m_n;
    if (task < s.rowTasks) {
        applyDeferredRows(s, s.batchBegin, s.batchEnd, task * kRowsPerTask, lane);
    } else {
        const std::size_t chunk = vChunkColumns(n);
        const std::size_t c = (task - s.rowTasks) * chunk;
        applyDeferredColumns(s, s.batchBegin, s.batchEnd, c, c + chunk < n ? c + chunk : n, lane);
    }
    if (s.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == (word >> 32)) {
        // The batch's last task: close it, and open the next one if ready.
        s.releaseLogs(s.batchBegin, s.batchEnd);
        s.deferred.store(s.batchEnd, std::memory_order_release);
        if (!s.openBatch(false)) s.batchOpen.store(false, std::memory_order_release);
    }
    return true;
}

template <class Wait>
void JacobiEigen::decide(std::size_t p, double threshold, std::vector<Rotation>& log,
                         const Wait& wait) {
    const std::size_t n = m_n;
    double* const* rows = m_rows.data();
    double* rp = rows[p];
    log.clear();
    for (std::size_t q = nextAbove(rp, p + 1, n, threshold); q < n;
         q = nextAbove(rp, q + 1, n, threshold)) {
        wait(q);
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
        const double cs = cosFromSin(sn);
        const double cs2 = cs * cs;
        const double rot = 2.0 * apq * cs * sn;

        rotateTail(rp, rq, q + 1, n, cs, sn);
        rp[p] = app * cs2 + aqq * sn2 - rot;
        rq[q] = app * sn2 + aqq * cs2 + rot;
        rp[q] = 0.0;
        log.push_back(Rotation{q, cs, sn});
    }
}

void JacobiEigen::applyNear(std::size_t p, const std::vector<Rotation>& log, std::size_t from,
                            std::size_t to) {
    // Rows p < i < q_j of [from, to): the next pivot row reads them. Four at a
    // time so that their chains of updates overlap.
    double* const* rows = m_rows.data();
    double* rp = rows[p];
    const std::size_t lastQ = log.back().q;
    if (from < p + 1) from = p + 1;
    if (to > lastQ) to = lastQ;
    if (from >= to) return;
    RowTask group[4];
    int grouped = 0;
    // First rotation with q > i.
    std::size_t first = static_cast<std::size_t>(
        std::upper_bound(log.begin(), log.end(), from,
                         [](std::size_t i, const Rotation& r) { return i < r.q; }) -
        log.begin());
    for (std::size_t i = from; i < to; ++i) {
        while (log[first].q <= i) ++first;
        group[grouped++] = RowTask{rows[i], &rp[i], first};
        if (grouped == 4) {
            applyToRows(group, grouped, log);
            grouped = 0;
        }
    }
    applyToRows(group, grouped, log);
}

void JacobiEigen::applyDeferredRows(Shared& s, std::size_t begin, std::size_t end, std::size_t i0,
                                    int lane) {
    // Rows i0 .. i0 + 3 of A, each taking the batch's pivot rows p > i in
    // order while it stays in cache; an entry goes to the rows before its
    // pivot row, which are a prefix of the four.
    const std::size_t n = m_n;
    double* const* rows = m_rows.data();
    RowTask group[kRowsPerTask];
    for (std::size_t k = 0; k < kRowsPerTask; ++k)
        group[k].row = i0 + k < n ? rows[i0 + k] : nullptr;
    std::size_t t = begin;
    while (t < end && s.order[t] <= i0) ++t;
    std::size_t sinceService = 0;
    for (; t < end; ++t) {
        const std::size_t p = s.order[t];
        int take = 0;
        while (take < 4 && i0 + static_cast<std::size_t>(take) < p) {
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
        sinceService += log.size();
        if (lane > 0 && sinceService >= kServiceRotations) {
            serviceNear(s, lane);
            sinceService = 0;
        }
    }
}

void JacobiEigen::applyDeferredColumns(Shared& s, std::size_t begin, std::size_t end,
                                       std::size_t c0, std::size_t c1, int lane) {
    // V's rows p and q_j, columns c0 .. c1.
    const std::size_t stride = m_stride;
    std::size_t sinceService = 0;
    for (std::size_t t = begin; t < end; ++t) {
        const std::size_t p = s.order[t];
        double* vp = m_v + p * stride;
        const std::vector<Rotation>& log = s.logs[p];
        for (std::size_t j = 0; j < log.size(); ++j) {
            // Rows q are scattered: ask for the next one's chunk early.
            if (j + 2 < log.size()) __builtin_prefetch(m_v + log[j + 2].q * stride + c0, 1);
            rotateTail(vp, m_v + log[j].q * stride, c0, c1, log[j].cs, log[j].sn);
        }
        sinceService += log.size();
        if (lane > 0 && sinceService >= kServiceRotations) {
            serviceNear(s, lane);
            sinceService = 0;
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
        jacobi.copyVector(k, eigenvectors + k * un);
        eigenvalues[k] = static_cast<float>(jacobi.value(k));
    }
    return 0;
}
