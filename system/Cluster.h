#ifndef FC_SYSTEM_CLUSTER_H
#define FC_SYSTEM_CLUSTER_H

#include <map>

#include "numeric/Vec.h"

/// One entry of the cluster table. id -1 marks the group of faces in no
/// cluster. members are face ids; a pass holds its clusters as face-store rows
/// in a `RowsByLabel` instead, so the two cannot be mixed up.
struct Cluster {
    int id = 0;
    Vec<int> members;    ///< member face ids
    Vec<float> feature;  ///< representative feature (256 values) or empty
    int representativeId = 0;
};

/// The clusters of one clustering pass, as face-store rows: for every label
/// value that some face carries (-1, the unclustered faces, included), in
/// ascending order, the rows carrying it, ascending. Rows index the face store
/// and the kernel; they become face ids only where the merge with existing
/// clusters reads them.
using RowsByLabel = std::map<int, Vec<int>>;

#endif  // FC_SYSTEM_CLUSTER_H
