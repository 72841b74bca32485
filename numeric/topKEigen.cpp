#include "numeric/topKEigen.h"

// Eigen's own threads stay off: the products below are spread over the pool
// in a fixed order instead.
#define EIGEN_DONT_PARALLELIZE
#include <Spectra/SymEigsSolver.h>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "numeric/ThreadPool.h"

namespace {

// Below this order, or above this share of eigenpairs, the dense solver is
// faster than restarted Lanczos (measured on gallery kernels).
constexpr std::size_t kMinLanczosOrder = 64;
constexpr std::size_t kMaxLanczosShare = 4;  // k <= n / this

// y = A x for Spectra. Each lane takes a block of rows; each row's sum runs
// over the columns in order, in double, so the bits do not depend on lanes.
class FloatSymProduct {
public:
    using Scalar = double;
    FloatSymProduct(const float* a, std::size_t n, ThreadPool* pool,
                    const std::atomic<bool>* cancel)
        : m_a(a), m_n(n), m_pool(pool), m_cancel(cancel) {}

    Eigen::Index rows() const { return static_cast<Eigen::Index>(m_n); }
    Eigen::Index cols() const { return static_cast<Eigen::Index>(m_n); }

    void perform_op(const double* x, double* y) const {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) throw RequestCancelled();
        const int lanes = m_pool ? m_pool->size() : 1;
        auto block = [&](int lane) {
            const std::size_t begin = m_n * static_cast<std::size_t>(lane) / lanes;
            const std::size_t end = m_n * static_cast<std::size_t>(lane + 1) / lanes;
            for (std::size_t i = begin; i < end; ++i) {
                const float* row = m_a + i * m_n;
                double sum = 0.0;
                for (std::size_t j = 0; j < m_n; ++j) sum += static_cast<double>(row[j]) * x[j];
                y[i] = sum;
            }
        };
        if (lanes > 1)
            m_pool->run(block);
        else
            block(0);
    }

private:
    const float* m_a;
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
    FloatSymProduct op(a, n, pool, cancel);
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
