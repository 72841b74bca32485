#ifndef FC_NUMERIC_TOPKEIGEN_H
#define FC_NUMERIC_TOPKEIGEN_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "numeric/stepProgress.h"

class ThreadPool;

/// A symmetric n x n float matrix kept as the nonzeros of its rows, each row's
/// in column order (n < 2^32). Internal.
struct SparseSymmetric {
    std::size_t n = 0;
    std::vector<std::size_t> start;  ///< n + 1 offsets into column and value
    std::vector<std::uint32_t> column;
    std::vector<float> value;
};

/// Matrices with at most n^2 / this nonzeros are worth keeping sparse.
constexpr std::size_t kTopKSparseShare = 4;

/// What topKEigen does when restarted Lanczos gives up.
enum class TopKFallback {
    Dense,   ///< solve with the dense solver, which always ends
    Caller,  ///< return false: the caller has a cheaper solver for its matrices
};

/// The k largest (signed) eigenvalues of a real symmetric n x n matrix and their
/// unit eigenvectors, from a standard solver: restarted Lanczos while k is at
/// most a quarter of n (n > 64), a dense tridiagonal solver otherwise. A
/// sparse matrix that falls apart into blocks (connected components of its
/// nonzeros) is solved block by block, each block's top min(k, size) pairs
/// by the same rules: its spectrum is the blocks' together, and a value
/// every block has (a normalised kernel's 1) is repeated once per block,
/// which Lanczos from one start vector over the whole does not resolve (it
/// missed copies, or stalled). The k largest values win, ties in the order
/// of the blocks' first rows. Internal.
///
/// @param a       n x n floats, row-major, exactly symmetric; only read, and
///                borrowed for the call.
/// @param k       1 <= k <= n.
/// @param values  output, k values, largest first.
/// @param vectors output, k x n doubles, row m the vector of value m (its sign
///                is the solver's: a consumer must not depend on it).
/// The result depends only on a (fixed start vector; every sum of the
/// matrix-vector products in one fixed order), not on the pool's size. It is
/// not the Jacobi method's result bit for bit. Working storage: about
/// n x (3k/2 + 1) + n x k doubles for Lanczos; 2 n^2 doubles for the dense solver;
/// block by block, the same per block and n x k doubles for the results.
/// Lanczos gives up when it stalls (a value repeated or clustered across the
/// k-th place, as in a kernel that falls apart into many like blocks) or when
/// its work passes 4 n^3 operations (about twice a dense solve's); fallback
/// says what follows.
/// @returns false only with TopKFallback::Caller, when Lanczos gave up:
///          values and vectors are then unspecified.
/// @throws RequestCancelled when *cancel is seen set (checked at every
///         matrix-vector product); std::bad_alloc when storage runs out.
/// progress (optional): estimated from the matrix-vector products made.
bool topKEigen(const float* a, std::size_t n, std::size_t k, ThreadPool* pool,
               const std::atomic<bool>* cancel, std::vector<double>& values,
               std::vector<double>& vectors, const StepProgress& progress = StepProgress(),
               TopKFallback fallback = TopKFallback::Dense);

/// The same for a matrix given as its nonzeros: bit for bit the dense
/// overload's result for that matrix written out, when at most n^2 /
/// kTopKSparseShare of its entries are nonzero (the dense overload then
/// multiplies by the nonzeros alone too). Saves the dense copy.
bool topKEigen(const SparseSymmetric& a, std::size_t k, ThreadPool* pool,
               const std::atomic<bool>* cancel, std::vector<double>& values,
               std::vector<double>& vectors, const StepProgress& progress = StepProgress(),
               TopKFallback fallback = TopKFallback::Dense);

#endif  // FC_NUMERIC_TOPKEIGEN_H
