#ifndef FC_CLUSTERING_EIGENEMBEDDING_H
#define FC_CLUSTERING_EIGENEMBEDDING_H

#include "clustering/kernelClustering.h"
#include "numeric/Vec.h"

/// The points that spectralClustering hands to k-means, one row per face
/// (N x k): row j holds entry j of each of the k eigenvectors of the
/// degree-normalised kernel with the largest eigenvalues, not yet scaled to
/// unit length. Not exported.
/// @throws std::bad_alloc when its working storage cannot be obtained;
///         RequestCancelled when *options.cancel is seen set.
Mat<float> eigenEmbedding(Mat<float>& kernel, int k, const SpectralOptions& options);

#endif  // FC_CLUSTERING_EIGENEMBEDDING_H
