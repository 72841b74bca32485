#include "numeric/topKEigen.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric/ThreadPool.h"
#include "numeric/restartedLanczos.h"

namespace {

// Below this order, or above this share of eigenpairs, the dense solver is
// faster than restarted Lanczos (measured on gallery kernels).
constexpr std::size_t kMinLanczosOrder = 64;
constexpr std::size_t kMaxLanczosShare = 4;  // k <= n / this
// A Lanczos solve gives up beyond this many n^3 operations: about twice what
// a dense solve of the same order costs (its reduction to tridiagonal form
// alone takes 4/3 n^3), and above what converging solves of gallery kernels
// were measured to need (0.1-1.1 n^3 at 1,000-5,000 faces; 2.5 n^3 for a
// random matrix of order 200).
constexpr double kLanczosWorkShare = 4.0;

bool makeSparse(const float* a, std::size_t n, SparseSymmetric& sparse) {
    if (n > UINT32_MAX) return false;
    std::size_t nonzeros = 0;
    for (std::size_t i = 0; i < n * n; ++i) nonzeros += a[i] != 0.0f;
    if (nonzeros > n * n / kTopKSparseShare) return false;
    sparse.n = n;
    sparse.start.resize(n + 1);
    sparse.column.reserve(nonzeros);
    sparse.value.reserve(nonzeros);
    for (std::size_t i = 0; i < n; ++i) {
        sparse.start[i] = sparse.column.size();
        const float* row = a + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            if (row[j] == 0.0f) continue;
            sparse.column.push_back(static_cast<std::uint32_t>(j));
            sparse.value.push_back(row[j]);
        }
    }
    sparse.start[n] = sparse.column.size();
    return true;
}

// y = A x. Each lane takes a block of rows; each row's sum has one
// fixed order (dense: eight interleaved partial sums; sparse: the nonzeros in
// column order), so the bits do not depend on the lanes.
class FloatSymProduct {
public:
    FloatSymProduct(const float* a, const SparseSymmetric* sparse, std::size_t n, ThreadPool* pool,
                    const std::atomic<bool>* cancel, const StepProgress& progress,
                    double expectedProducts)
        : m_a(a),
          m_sparse(sparse),
          m_n(n),
          m_pool(pool),
          m_cancel(cancel),
          m_progress(progress),
          m_expected(expectedProducts) {}

    void perform_op(const double* x, double* y) const {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
        // Restarts make the number of products unknown: an estimate that
        // approaches 1.
        m_progress(1.0 - std::exp(-static_cast<double>(++m_products) / m_expected));
        forEachRange(m_pool, m_n, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                y[i] = m_sparse ? sparseDot(i, x) : denseDot(m_a + i * m_n, x);
        });
    }

private:
    double denseDot(const float* row, const double* x) const {
        double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::size_t j = 0;
        for (; j + 8 <= m_n; j += 8)
            for (int l = 0; l < 8; ++l) s[l] += static_cast<double>(row[j + l]) * x[j + l];
        double sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
        for (; j < m_n; ++j) sum += static_cast<double>(row[j]) * x[j];
        return sum;
    }

    double sparseDot(std::size_t i, const double* x) const {
        double sum = 0.0;
        for (std::size_t e = m_sparse->start[i]; e < m_sparse->start[i + 1]; ++e)
            sum += static_cast<double>(m_sparse->value[e]) * x[m_sparse->column[e]];
        return sum;
    }

    const float* m_a;
    const SparseSymmetric* m_sparse;
    std::size_t m_n;
    ThreadPool* m_pool;
    const std::atomic<bool>* m_cancel;
    StepProgress m_progress;
    double m_expected;
    mutable std::size_t m_products = 0;
};

// Entry (i, j) of the matrix for the dense solver, from either form.
struct DenseOrSparse {
    const float* dense;
    const SparseSymmetric* sparse;
};

void denseTopK(DenseOrSparse a, std::size_t n, std::size_t k, std::vector<double>& values,
               std::vector<double>& vectors) {
    const Eigen::Index en = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd m(en, en);
    if (a.sparse) m.setZero();  // a dense matrix writes every entry below
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Index ei = static_cast<Eigen::Index>(i);
        if (a.sparse) {
            for (std::size_t e = a.sparse->start[i]; e < a.sparse->start[i + 1]; ++e)
                m(ei, static_cast<Eigen::Index>(a.sparse->column[e])) =
                    static_cast<double>(a.sparse->value[e]);
        } else {
            for (std::size_t j = 0; j < n; ++j)
                m(ei, static_cast<Eigen::Index>(j)) = static_cast<double>(a.dense[i * n + j]);
        }
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
    m.resize(0, 0);
    values.assign(k, 0.0);
    vectors.assign(k * n, 0.0);
    // Ascending order: the k largest are the last k columns.
    for (std::size_t r = 0; r < k; ++r) {
        const Eigen::Index c = en - 1 - static_cast<Eigen::Index>(r);
        values[r] = solver.eigenvalues()(c);
        for (std::size_t j = 0; j < n; ++j)
            vectors[r * n + j] = solver.eigenvectors()(static_cast<Eigen::Index>(j), c);
    }
}

// The connected components of a sparse matrix's graph (rows i and j joined
// by a nonzero (i, j)): each row's component, numbered in the order of their
// first rows, and the rows of each in ascending order.
struct Components {
    std::vector<std::uint32_t> of;
    std::vector<std::vector<std::uint32_t>> rows;
};

Components components(const SparseSymmetric& a) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    Components c;
    c.of.assign(a.n, kNone);
    std::vector<std::uint32_t> stack;
    for (std::size_t first = 0; first < a.n; ++first) {
        if (c.of[first] != kNone) continue;
        const auto id = static_cast<std::uint32_t>(c.rows.size());
        c.rows.emplace_back();
        std::vector<std::uint32_t>& rows = c.rows.back();
        c.of[first] = id;
        stack.assign(1, static_cast<std::uint32_t>(first));
        while (!stack.empty()) {
            const std::uint32_t i = stack.back();
            stack.pop_back();
            rows.push_back(i);
            for (std::size_t e = a.start[i]; e < a.start[i + 1]; ++e) {
                const std::uint32_t j = a.column[e];
                if (c.of[j] != kNone) continue;
                c.of[j] = id;
                stack.push_back(j);
            }
        }
        std::sort(rows.begin(), rows.end());
    }
    return c;
}

bool solveTopK(DenseOrSparse a, const SparseSymmetric* sparse, std::size_t n, std::size_t k,
               ThreadPool* pool, const std::atomic<bool>* cancel, std::vector<double>& values,
               std::vector<double>& vectors, const StepProgress& progress, TopKFallback fallback);

// Component b of a, its rows renumbered in ascending order (local[i]: row
// i's place in its component).
SparseSymmetric componentMatrix(const SparseSymmetric& a, const std::vector<std::uint32_t>& rows,
                                const std::vector<std::uint32_t>& local) {
    SparseSymmetric m;
    m.n = rows.size();
    m.start.reserve(rows.size() + 1);
    for (std::uint32_t i : rows) {
        m.start.push_back(m.column.size());
        for (std::size_t e = a.start[i]; e < a.start[i + 1]; ++e) {
            m.column.push_back(local[a.column[e]]);
            m.value.push_back(a.value[e]);
        }
    }
    m.start.push_back(m.column.size());
    return m;
}

// The top k of a matrix that falls apart into components, each solved on its
// own: its spectrum is the union of theirs, and a value that each component
// has (a normalised kernel's 1) is repeated once per component, which no
// single start vector's Krylov space resolves (Lanczos over the whole then
// missed copies, or stalled). Each component gives its top min(k, size)
// pairs, small ones from the dense solver, others as solveTopK chooses; the
// k largest values win, ties in component order, then in each component's
// order. false when a component's Lanczos gave up and fallback is Caller.
bool blockTopK(const SparseSymmetric& a, const Components& c, std::size_t k, ThreadPool* pool,
               const std::atomic<bool>* cancel, TopKFallback fallback, std::vector<double>& values,
               std::vector<double>& vectors) {
    struct Pair {
        double value;
        std::size_t component;
        std::size_t rank;  // in the component's values, largest first
    };
    std::vector<Pair> pairs;
    std::vector<std::vector<double>> componentVectors(c.rows.size());
    std::vector<std::uint32_t> local(a.n);
    for (const std::vector<std::uint32_t>& rows : c.rows)
        for (std::size_t r = 0; r < rows.size(); ++r)
            local[rows[r]] = static_cast<std::uint32_t>(r);
    for (std::size_t b = 0; b < c.rows.size(); ++b) {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
        const std::vector<std::uint32_t>& rows = c.rows[b];
        const std::size_t size = rows.size();
        const std::size_t take = std::min(k, size);
        if (size >= kMinLanczosOrder && take * kMaxLanczosShare <= size) {
            const SparseSymmetric part = componentMatrix(a, rows, local);
            std::vector<double> partValues;
            if (!solveTopK(DenseOrSparse{nullptr, &part}, &part, size, take, pool, cancel,
                           partValues, componentVectors[b], StepProgress(), fallback))
                return false;
            for (std::size_t t = 0; t < take; ++t) pairs.push_back({partValues[t], b, t});
            continue;
        }
        const Eigen::Index es = static_cast<Eigen::Index>(size);
        Eigen::MatrixXd m = Eigen::MatrixXd::Zero(es, es);
        for (std::size_t r = 0; r < size; ++r) {
            const std::uint32_t i = rows[r];
            for (std::size_t e = a.start[i]; e < a.start[i + 1]; ++e) {
                // rows ascend, so the column's place in them is a search away
                const auto at = std::lower_bound(rows.begin(), rows.end(), a.column[e]);
                m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(at - rows.begin())) =
                    static_cast<double>(a.value[e]);
            }
        }
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
        std::vector<double>& v = componentVectors[b];
        v.resize(take * size);
        // Ascending order: the largest are the last columns.
        for (std::size_t t = 0; t < take; ++t) {
            const Eigen::Index col = es - 1 - static_cast<Eigen::Index>(t);
            pairs.push_back({solver.eigenvalues()(col), b, t});
            for (std::size_t r = 0; r < size; ++r)
                v[t * size + r] = solver.eigenvectors()(static_cast<Eigen::Index>(r), col);
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& x, const Pair& y) { return x.value > y.value; });
    values.assign(k, 0.0);
    vectors.assign(k * a.n, 0.0);
    for (std::size_t r = 0; r < k; ++r) {
        const Pair& p = pairs[r];
        values[r] = p.value;
        const std::vector<std::uint32_t>& rows = c.rows[p.component];
        const double* v = componentVectors[p.component].data() + p.rank * rows.size();
        for (std::size_t t = 0; t < rows.size(); ++t) vectors[r * a.n + rows[t]] = v[t];
    }
    return true;
}

// Restarted Lanczos over the products of op, its work bounded by
// kLanczosWorkShare n^3; false when it gives up.
bool lanczosTopK(FloatSymProduct& op, std::size_t n, std::size_t nonzeros, std::size_t k,
                 ThreadPool* pool, std::vector<double>& values, std::vector<double>& vectors) {
    // A basis of 1.5 k vectors: on gallery kernels as fast as 2 k (fewer
    // vectors, a few more restarts) in three quarters of the memory.
    const std::size_t ncv = std::min(n, std::max(k + k / 2 + 1, k + 20));
    const SymmetricProduct product = [&op](const double* x, double* y) { op.perform_op(x, y); };
    const double order = static_cast<double>(n);
    LanczosLimits limits;
    limits.productCost = 2.0 * static_cast<double>(nonzeros);
    limits.maxWork = kLanczosWorkShare * order * order * order;
    return restartedLanczos(product, n, k, ncv, 1e-10, pool, values, vectors, limits);
}

// Dense solver for small orders and large shares of eigenpairs, Lanczos
// otherwise; when Lanczos gives up, the dense solver or false.
bool solveTopK(DenseOrSparse a, const SparseSymmetric* sparse, std::size_t n, std::size_t k,
               ThreadPool* pool, const std::atomic<bool>* cancel, std::vector<double>& values,
               std::vector<double>& vectors, const StepProgress& progress, TopKFallback fallback) {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
    if (n < kMinLanczosOrder || k * kMaxLanczosShare > n) {
        denseTopK(a, n, k, values, vectors);
        return true;
    }
    // A kernel that falls apart (persons kept wholly apart): block by block.
    if (sparse) {
        const Components parts = components(*sparse);
        if (parts.rows.size() > 1)
            return blockTopK(*sparse, parts, k, pool, cancel, fallback, values, vectors);
    }
    // Gallery kernels converge within a few restarts of about k products each.
    FloatSymProduct op(a.dense, sparse, n, pool, cancel, progress, 3.0 * static_cast<double>(k));
    const std::size_t nonzeros = sparse ? sparse->column.size() : n * n;
    if (lanczosTopK(op, n, nonzeros, k, pool, values, vectors)) return true;
    if (fallback == TopKFallback::Caller) return false;
    denseTopK(a, n, k, values, vectors);
    return true;
}

}  // namespace

bool topKEigen(const float* a, std::size_t n, std::size_t k, ThreadPool* pool,
               const std::atomic<bool>* cancel, std::vector<double>& values,
               std::vector<double>& vectors, const StepProgress& progress, TopKFallback fallback) {
    SparseSymmetric sparse;
    const bool isSparse =
        n >= kMinLanczosOrder && k * kMaxLanczosShare <= n && makeSparse(a, n, sparse);
    return solveTopK(DenseOrSparse{a, nullptr}, isSparse ? &sparse : nullptr, n, k, pool, cancel,
                     values, vectors, progress, fallback);
}

bool topKEigen(const SparseSymmetric& a, std::size_t k, ThreadPool* pool,
               const std::atomic<bool>* cancel, std::vector<double>& values,
               std::vector<double>& vectors, const StepProgress& progress, TopKFallback fallback) {
    return solveTopK(DenseOrSparse{nullptr, &a}, &a, a.n, k, pool, cancel, values, vectors,
                     progress, fallback);
}
