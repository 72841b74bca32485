#ifndef FC_NUMERIC_EIGENDECOMPOSITION_H
#define FC_NUMERIC_EIGENDECOMPOSITION_H

#include "fc_export.h"

/// All eigenvalues and eigenvectors of a real symmetric n x n matrix, by the
/// cyclic Jacobi method with a decreasing threshold, computed in double precision.
///
/// @param input        n x n floats, row-major, symmetric; only read.
/// @param eigenvectors n x n floats, row-major; row k is the unit eigenvector of
///                     eigenvalue k. Written completely for n >= 1.
/// @param eigenvalues  n floats, in descending signed order (ties keep their
///                     diagonal order). Written completely for n >= 1.
/// @param n            order of the matrix; for n <= 0 nothing is written.
/// @param eps          relative accuracy; values below 1e-7 are raised to 1e-7.
///                     On return every off-diagonal element of the rotated
///                     matrix is below (off-diagonal Frobenius norm) x eps.
///
/// Working storage (the upper triangle and the eigenvectors: n (n + 1) / 2 + n^2
/// doubles, the eigenvectors' rows rounded up to a multiple of 8, plus O(n))
/// comes from the heap, aligned to 64 bytes, and is freed before return;
/// buffers of 2 MiB and more are offered large pages (madvise) where the
/// system has them.
/// A matrix holding a NaN or an infinity is not rotated: the values are its
/// diagonal in the order above and the vectors the matching unit vectors.
/// @return 0; -1 when the working storage cannot be obtained (or its size does
///         not fit in size_t), in which case nothing is written.
FC_EXPORT int eigenDecomposition(float* input, float* eigenvectors, float* eigenvalues, int n,
                                 float eps);

#endif  // FC_NUMERIC_EIGENDECOMPOSITION_H
