#ifndef FC_CLUSTERING_KMEANS_H
#define FC_CLUSTERING_KMEANS_H

#include "fc_export.h"
#include "numeric/Vec.h"

/// Update step: every centre becomes the mean of the data rows labelled with its
/// index (a true single-precision division by the member count); a centre with
/// no member becomes all zeros. Every label must lie in 0 .. k-1, k = centre rows.
FC_EXPORT void computeMeans(Mat<float>& data, Mat<float>& centres, Vec<int>& labels);

/// Lloyd iterations from the given centres: assignment (ties to the lowest
/// centre), update, and stop from iteration 1 on when the relative change of the
/// cost is below 1e-10 or after iteration 101 (at least 2, at most 102
/// iterations). labels must hold at least as many entries as data has rows;
/// only the first N are written and used by the update, any further ones are
/// left untouched. k >= 1.
FC_EXPORT void kmeansCore(Mat<float>& data, Mat<float>& centres, Vec<int>& labels);

/// k-means started from the means of initialLabels (values 0 .. k-1). Writes N
/// labels into outputLabels; initialLabels is not changed. Needs N >= 1, k >= 1.
FC_EXPORT void kmeans(Mat<float>& data, int k, Vec<int>& initialLabels, Vec<int>& outputLabels);

/// k-means started from k distinct data rows chosen by randPerm (clock-seeded,
/// so not reproducible across seconds). Needs 1 <= k <= N.
FC_EXPORT void kmeans(Mat<float>& data, int k, Vec<int>& labels);

#endif  // FC_CLUSTERING_KMEANS_H
