#ifndef FC_CLUSTERING_SPECTRALEMBEDDING_H
#define FC_CLUSTERING_SPECTRALEMBEDDING_H

#include "clustering/kernelClustering.h"
#include "numeric/Vec.h"

/// The embedding spectralClustering clusters, before its rows are made unit
/// length: row j holds component j of the k leading eigenvectors of the
/// degree-normalised kernel (N x k). Internal to the engine.
/// @throws std::bad_alloc as spectralClustering; RequestCancelled when
///         *options.cancel is seen set.
Mat<float> spectralEmbedding(Mat<float>& kernel, int k, const SpectralOptions& options);

#endif  // FC_CLUSTERING_SPECTRALEMBEDDING_H
