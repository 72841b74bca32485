#include "numeric/topKEigen.h"

// Eigen's own threads stay off: the products below are spread over the pool
// in a fixed order instead.
#define EIGEN_DONT_PARALLELIZE
#include <Spectra/SymEigsSolver.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cstdint>

#include "numeric/ThreadPool.h"

namespace {

// Below this order, or above this share of eigenpairs, the dense solver is
// faster than restarted Lanczos (measured on gallery kernels).
constexpr std::size_t kMinLanczosOrder = 64;
constexpr std::size_t kMaxLanczosShare = 4;  // k <= n / this

// A with its zeros left out (compressed rows), when that saves at least half:
// a cut kernel is mostly zeros, and the products then read far less memory.
struct SparseRows {
    std::vector<std::size_t> start;  // n + 1 offsets into the two below
    std::vector<std::uint32_t> column;
    std::vector<float> value;
};

constexpr std::size_t kSparseShare = 4;  // stored sparse when nonzeros <= n^2 / this

bool makeSparse(const float* a, std::size_t n, SparseRows& sparse) {
    if (n > UINT32_MAX) return false;
    std::size_t nonzeros = 0;
    for (std::size_t i = 0; i < n * n; ++i) nonzeros += a[i] != 0.0f;
    if (nonzeros > n * n / kSparseShare) return false;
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

// y = A x for Spectra. Each lane takes a block of rows; each row's sum has one
// fixed order (dense: eight interleaved partial sums; sparse: the nonzeros in
// column order), so the bits do not depend on the lanes.
class FloatSymProduct {
public:
    using Scalar = double;
    FloatSymProduct(const float* a, const SparseRows* sparse, std::size_t n, ThreadPool* pool,
                    const std::atomic<bool>* cancel)
        : m_a(a), m_sparse(sparse), m_n(n), m_pool(pool), m_cancel(cancel) {}

    Eigen::Index rows() const { return static_cast<Eigen::Index>(m_n); }
    Eigen::Index cols() const { return static_cast<Eigen::Index>(m_n); }

    void perform_op(const double* x, double* y) const {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
        const int lanes = m_pool ? m_pool->size() : 1;
        auto block = [&](int lane) {
            const std::size_t begin = m_n * static_cast<std::size_t>(lane) / lanes;
            const std::size_t end = m_n * static_cast<std::size_t>(lane + 1) / lanes;
            for (std::size_t i = begin; i < end; ++i)
                y[i] = m_sparse ? sparseDot(i, x) : denseDot(m_a + i * m_n, x);
        };
        if (lanes > 1)
            m_pool->run(block);
        else
            block(0);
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
    const SparseRows* m_sparse;
    std::size_t m_n;
    ThreadPool* m_pool;
    const std::atomic<bool>* m_cancel;
};

void denseTopK(const float* a, std::size_t n, std::size_t k, std::vector<double>& values,
               std::vector<double>& vectors) {
    const Eigen::Index en = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd m(en, en);
    for (Eigen::Index i = 0; i < en; ++i)
        for (Eigen::Index j = 0; j < en; ++j)
            m(i, j) = static_cast<double>(
                a[static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)]);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
    // Ascending order: the k largest are the last k columns.
    for (std::size_t r = 0; r < k; ++r) {
        const Eigen::Index c = en - 1 - static_cast<Eigen::Index>(r);
        values[r] = solver.eigenvalues()(c);
        for (std::size_t j = 0; j < n; ++j)
            vectors[r * n + j] = solver.eigenvectors()(static_cast<Eigen::Index>(j), c);
    }
}

}  // namespace

void topKEigen(const float* a, std::size_t n, std::size_t k, ThreadPool* pool,
               const std::atomic<bool>* cancel, std::vector<double>& values,
               std::vector<double>& vectors) {
    values.assign(k, 0.0);
    vectors.assign(k * n, 0.0);
    if (n < kMinLanczosOrder || k * kMaxLanczosShare > n) {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
        denseTopK(a, n, k, values, vectors);
        return;
    }
    SparseRows sparse;
    const bool isSparse = makeSparse(a, n, sparse);
    FloatSymProduct op(a, isSparse ? &sparse : nullptr, n, pool, cancel);
    const std::size_t ncv = std::min(n, std::max(2 * k + 1, k + 20));
    Spectra::SymEigsSolver<FloatSymProduct> eigs(op, static_cast<Eigen::Index>(k),
                                                 static_cast<Eigen::Index>(ncv));
    eigs.init();  // Spectra's fixed pseudo-random start vector
    eigs.compute(Spectra::SortRule::LargestAlge, 1000, 1e-10, Spectra::SortRule::LargestAlge);
    if (eigs.info() != Spectra::CompInfo::Successful) {
        // Rare: no convergence within the restarts; the dense solver always ends.
        denseTopK(a, n, k, values, vectors);
        return;
    }
    const Eigen::VectorXd& ev = eigs.eigenvalues();
    const Eigen::MatrixXd vecs = eigs.eigenvectors();
    for (std::size_t r = 0; r < k; ++r) {
        values[r] = ev(static_cast<Eigen::Index>(r));
        for (std::size_t j = 0; j < n; ++j)
            vectors[r * n + j] = vecs(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(r));
    }
}
