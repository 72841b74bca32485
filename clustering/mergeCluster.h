#ifndef FC_CLUSTERING_MERGECLUSTER_H
#define FC_CLUSTERING_MERGECLUSTER_H

#include "fc_export.h"
#include "numeric/Vec.h"

/// One merging pass over all cluster pairs (a < b ascending). A pair joins when
/// its mean cross similarity is >= 0.77 and either both clusters hold at least 3
/// items or some cross similarity is >= 0.82. After a join the inner loop ends.
/// When at least one join happened the non-negative labels are renumbered
/// 0 .. m-1 in the order of their old values; negative labels are kept.
/// @param kernel N x N similarity kernel, by value (never changed).
/// @param labels one entry per kernel row; changed only when the result is > 0.
/// @return the number of joins made in this pass.
FC_EXPORT int MergeCluster(Mat<float> kernel, Vec<int>& labels);

/// The same pass as MergeCluster, reading the kernel through a const reference
/// so that repeated passes need no copy of it. Results are identical.
FC_EXPORT int mergeClusterPass(const Mat<float>& kernel, Vec<int>& labels);

#endif  // FC_CLUSTERING_MERGECLUSTER_H
