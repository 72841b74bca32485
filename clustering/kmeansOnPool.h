#ifndef FC_CLUSTERING_KMEANSONPOOL_H
#define FC_CLUSTERING_KMEANSONPOOL_H

#include <atomic>

#include "numeric/Vec.h"
#include "numeric/stepProgress.h"

class ThreadPool;

/// out[m] = squaredDist(row, centres[m]) for every centre, bit for bit; each
/// centre at least as long as row, out of centres.size() floats. Internal.
void distancesToCentres(Vec<float>& row, Mat<float>& centres, float* out);

/// kmeansCore with the assignment step spread over a pool (null: one thread):
/// the same labels and centres bit for bit, on any pool. Internal.
/// @throws RequestCancelled when *cancel (may be null) is seen set, checked
///         before each iteration; labels and centres are then unspecified.
/// progress (optional) is told 1 - exp(-iterations / 10) after each iteration
/// (the number of iterations is not known in advance).
void kmeansCoreOnPool(Mat<float>& data, Mat<float>& centres, Vec<int>& labels, ThreadPool* pool,
                      const std::atomic<bool>* cancel,
                      const StepProgress& progress = StepProgress());

/// kmeans(data, k, initialLabels, outputLabels) on a pool, as above.
void kmeansOnPool(Mat<float>& data, int k, const Vec<int>& initialLabels, Vec<int>& outputLabels,
                  ThreadPool* pool, const std::atomic<bool>* cancel,
                  const StepProgress& progress = StepProgress());

#endif  // FC_CLUSTERING_KMEANSONPOOL_H
