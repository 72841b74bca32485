#ifndef FC_NUMERIC_RESTARTEDLANCZOS_H
#define FC_NUMERIC_RESTARTEDLANCZOS_H

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

class ThreadPool;

/// y = A x for a symmetric n x n matrix A; may throw (the solve then ends with
/// that exception).
using SymmetricProduct = std::function<void(const double* x, double* y)>;

/// Restarts in a row that do not raise the most Ritz pairs converged so far,
/// after which a solve is taken as stalled. Converging solves raise it at
/// almost every restart.
constexpr int kLanczosStallRestarts = 8;

/// Bounds on one restartedLanczos solve, so that a solve that cannot converge
/// (a repeated or clustered value across the k-th place, whose copies one
/// start vector's Krylov space finds only slowly) ends early and the caller
/// can take another solver.
struct LanczosLimits {
    double productCost = 0.0;                   ///< floating-point operations of one product
    double maxWork = HUGE_VAL;                  ///< give up once the counted operations pass this
    int stallRestarts = kLanczosStallRestarts;  ///< give up after this many restarts
                                                ///< without a new most converged
};

/// The k largest (signed) eigenvalues of a symmetric matrix, given by its
/// products, and their unit eigenvectors: Lanczos with full
/// reorthogonalisation, implicitly restarted with the unwanted Ritz values as
/// shifts, on a basis of ncv vectors. Internal.
///
/// @param n       order, >= 2.
/// @param k       1 <= k < ncv <= n.
/// @param values  output, k values, largest first.
/// @param vectors output, k x n doubles, row m the vector of value m.
/// @param limits  when to give up; the work counted is limits.productCost per
///                product plus the basis work (about 4 n j per Gram-Schmidt
///                pass at column j, 2 n ncv p per restart keeping p vectors).
/// @param work    optional output: the operations counted.
/// @returns false, with the outputs unspecified, when the Ritz pairs do not all
///          reach a residual of tol * max(|value|, eps^(2/3)) within 1000
///          restarts, within limits.maxWork, or before limits.stallRestarts
///          restarts in a row fail to raise the most converged so far.
/// The start vector is fixed and every sum runs in one fixed order, so the
/// result, and where a solve gives up, depend only on the products, not on
/// the pool's size. Working storage: n x (ncv + 1) doubles and a few ncv x ncv.
/// @throws what product throws; std::bad_alloc when storage runs out.
bool restartedLanczos(const SymmetricProduct& product, std::size_t n, std::size_t k,
                      std::size_t ncv, double tol, ThreadPool* pool, std::vector<double>& values,
                      std::vector<double>& vectors, const LanczosLimits& limits = LanczosLimits(),
                      double* work = nullptr);

/// A plane rotation of columns (index, index + 1): (z_i, z_i+1) <- (c z_i - s
/// z_i+1, s z_i + c z_i+1). Internal.
struct PlaneRotation {
    std::size_t index;
    double c;
    double s;

    /// (x, y) are the entries of one row in columns index and index + 1.
    void apply(double& x, double& y) const {
        const double a = x, b = y;
        x = c * a - s * b;
        y = s * a + c * b;
    }
};

/// Eigenvalues of the symmetric tridiagonal matrix with diagonal d (m values)
/// and off-diagonal e (m - 1 values), by implicit QR steps with Wilkinson
/// shifts: d receives them, unsorted; e is destroyed. rotations receives the
/// rotations whose product, applied in order to the identity's columns, gives
/// the eigenvectors as columns. false when some value does not converge
/// within 30 m steps. Internal.
bool tridiagonalEigen(std::vector<double>& d, std::vector<double>& e,
                      std::vector<PlaneRotation>& rotations);

#endif  // FC_NUMERIC_RESTARTEDLANCZOS_H
