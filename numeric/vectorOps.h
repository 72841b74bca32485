#ifndef FC_NUMERIC_VECTOROPS_H
#define FC_NUMERIC_VECTOROPS_H

#include "fc_export.h"
#include "numeric/Vec.h"

/// Column means of a matrix: each column summed in row order, then multiplied
/// by the single-precision reciprocal of the row count. The matrix needs at
/// least one row and must be rectangular; it is not changed.
FC_EXPORT Vec<float> mean(Mat<float>& m);

// Sums of squares (normalize, squaredDist) are taken in a fixed order, the same
// on every platform: four lane sums over elements 4i, 4i+1, 4i+2, 4i+3 of the
// first 4*(n/4) elements, combined as (s0 + s1) + (s2 + s3), then the remaining
// elements added one by one.

/// Scales v in place to unit Euclidean length. An empty vector is left alone; a
/// vector whose single-precision norm is exactly 0 becomes all zeros (no NaN).
FC_EXPORT void normalize(Vec<float>& v);

/// normalize(Vec<float>&) applied to every row in turn.
FC_EXPORT void normalize(Mat<float>& m);

/// Squared Euclidean distance over the length of a; b must be at least as long.
FC_EXPORT float squaredDist(Vec<float>& a, Vec<float>& b);

/// A random permutation of 0 .. n-1 (inside-out Fisher-Yates). Reseeds the
/// process-wide 48-bit generator with srand48(time(NULL)) on every call, so two
/// calls within one second return the same permutation. A negative n gives an
/// empty vector.
FC_EXPORT Vec<int> randPerm(const int& n);

/// Sets every element strictly below t to +0.0, in place. NaN elements and
/// elements equal to or above t are kept. Rows of any length are handled.
FC_EXPORT void thresholding(Mat<float>& m, const float& t);

#endif  // FC_NUMERIC_VECTOROPS_H
