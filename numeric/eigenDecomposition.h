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
/// @return 0.
FC_EXPORT int eigenDecomposition(float* input, float* eigenvectors, float* eigenvalues, int n,
                                 float eps);

#endif  // FC_NUMERIC_EIGENDECOMPOSITION_H
