#ifndef FC_NUMERIC_JACOBIEIGEN_H
#define FC_NUMERIC_JACOBIEIGEN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "numeric/stepProgress.h"

class ThreadPool;

/// The cyclic Jacobi method of eigenDecomposition with its working storage
/// exposed, for callers that write the matrix in place and read only the
/// eigenvectors they need. Internal to the engine.
///
/// Results are bit for bit those of eigenDecomposition for the same matrix,
/// whatever the pool's size. Storage: the upper triangle of A, n (n + 1) / 2
/// doubles, and either V, n^2 doubles (its rows rounded up to a cache line of
/// 8), or, when fewer vectors are wanted (and n <= 65536), a log of the
/// rotations (10 bytes each, at most 2 n^2 bytes) that is replayed at the end
/// for the wanted vectors alone, 4 n bytes each: each column of V takes the rotations one after the
/// other, so the replay gives the same bits. A log that would outgrow its room is replayed into V,
/// which is kept from then on. The storage is kept by the object across calls of reset() that do
/// not grow n, and freed by the destructor. On a pool, lane 0 decides the rotations and the other
/// lanes share the rest; they spin while they wait, so a pool larger than the
/// free cores slows the solve down.
class JacobiEigen {
public:
    JacobiEigen() = default;
    ~JacobiEigen();
    JacobiEigen(const JacobiEigen&) = delete;
    JacobiEigen& operator=(const JacobiEigen&) = delete;

    /// Makes room for an n x n matrix (n >= 1) of which the eigenvectors of the
    /// `vectors` largest eigenvalues are wanted (all of them for vectors >= n).
    /// Existing contents are lost.
    /// @return false when the storage cannot be obtained or its size does not
    ///         fit in size_t; the object then holds no storage.
    bool reset(std::size_t n, std::size_t vectors = SIZE_MAX);

    /// Row i of the upper triangle of A: elements j = i .. n-1 are valid, at
    /// upperRow(i)[j]. The caller writes the whole triangle before solve().
    double* upperRow(std::size_t i) { return m_rows[i]; }

    /// Diagonalises the matrix written through upperRow(). lowerSquares is the
    /// sum, over the strictly lower triangle in row order (i = 1 .., j = 0 .. i-1),
    /// of a[i][j]^2: it sets the threshold schedule. finite false leaves the
    /// matrix unrotated. eps as in eigenDecomposition.
    /// @throws RequestCancelled when *cancel is seen set (checked once per pivot
    ///         row that rotates); the results are then unspecified.
    /// @throws std::bad_alloc when V (a log that outgrew its room) or the wanted
    ///         vectors cannot be allocated.
    void solve(double lowerSquares, bool finite, float eps, ThreadPool* pool,
               const std::atomic<bool>* cancel);

    /// The following solve() calls take at most one lane of their pool per
    /// `rows` rows of the matrix (at least 1; 128 unless set): below that, a
    /// lane's hand-overs cost more than its share of the work saves.
    void setRowsPerLane(std::size_t rows) { m_rowsPerLane = rows > 0 ? rows : 1; }

    /// Progress of the following solve() calls: reported every few pivot rows
    /// as 1 - exp(-sweeps / 8), sweeps counting the rows done as fractions (the
    /// number of sweeps is not known in advance).
    void setProgress(const StepProgress& progress) { m_progress = progress; }

    /// After solve(): eigenvalue k (k = 0 largest, descending signed order,
    /// equals in diagonal order).
    double value(std::size_t k) const { return m_values[k]; }

    /// After solve(): the eigenvector of value k (k below the vectors wanted),
    /// rounded to float, into out[0 .. n-1].
    void copyVector(std::size_t k, float* out) const;

    /// After solve(): whether the rotations stayed in the log (V never built).
    bool logged() const { return m_v == nullptr; }

    /// After solve(): rotations applied, and passes over the upper triangle
    /// (each threshold level's final pass that rotates nothing included).
    long long rotations() const { return m_rotations; }
    int sweeps() const { return m_sweeps; }

    struct Rotation {
        std::size_t q;
        double cs;
        double sn;
    };

private:
    struct Shared;
    void release();
    void sortValues();
    std::size_t sweepAlone(Shared& s, double threshold, const std::atomic<bool>* cancel);
    std::size_t sweepLanes(Shared& s, double threshold, const std::atomic<bool>* cancel);
    void follow(Shared& s, int lane);
    void reportProgress(std::size_t p);
    template <class Wait>
    void decide(std::size_t p, double threshold, std::vector<Rotation>& log, const Wait& wait);
    void applyNear(std::size_t p, const std::vector<Rotation>& log, std::size_t from,
                   std::size_t to);
    void advanceBlock(Shared& s, std::size_t block, std::size_t entries);
    void serviceNear(Shared& s, int lane);
    bool runDeferredTask(Shared& s, int lane);
    void applyDeferredRows(Shared& s, std::size_t begin, std::size_t end, std::size_t i0, int lane);
    void applyDeferredColumns(Shared& s, std::size_t begin, std::size_t end, std::size_t c0,
                              std::size_t c1, int lane);
    bool logBatch(const Shared& s, std::size_t begin, std::size_t end);
    void replayLog(double* rows, std::size_t stride, std::size_t c0, std::size_t c1) const;
    void keepV();
    void replayWanted(ThreadPool* pool);

    struct LogEntry {
        std::uint32_t p;
        std::uint32_t count;  // rotations of pivot row p, next in the log
    };

    std::size_t m_n = 0;
    std::size_t m_capacity = 0;  // largest n the storage was sized for
    double* m_a = nullptr;       // packed upper triangle
    double* m_v = nullptr;       // V, row-major n x n; row m is the vector of diagonal m
    std::size_t m_stride = 0;    // V's rows, n rounded up to a cache line
    std::size_t m_wanted = 0;    // eigenvectors wanted
    std::size_t m_rowsPerLane = 128;
    // The rotations applied so far when V is not kept, in their order; reserved
    // up front, so that no lane allocates while it logs.
    std::vector<LogEntry> m_logEntries;
    std::vector<std::uint16_t> m_logQ;
    std::vector<double> m_logSn;   // cos is recomputed from sin, as decided
    std::vector<float> m_vectors;  // the wanted vectors after a replay, m_wanted x n
    std::vector<double*> m_rows;
    std::vector<double> m_values;
    std::vector<std::size_t> m_order;
    long long m_rotations = 0;
    int m_sweeps = 0;
    StepProgress m_progress;
};

#endif  // FC_NUMERIC_JACOBIEIGEN_H
