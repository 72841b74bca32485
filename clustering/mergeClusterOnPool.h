#ifndef FC_CLUSTERING_MERGECLUSTERONPOOL_H
#define FC_CLUSTERING_MERGECLUSTERONPOOL_H

#include "numeric/Vec.h"

class ThreadPool;

/// mergeClusterPass with the pair tests spread over a pool (null: one thread):
/// the same labels and result on any pool. Internal.
/// @throws std::bad_alloc when its lists cannot be allocated; labels are then
///         unchanged.
int mergeClusterPassOnPool(const Mat<float>& kernel, Vec<int>& labels, ThreadPool* pool);

#endif  // FC_CLUSTERING_MERGECLUSTERONPOOL_H
