#ifndef FC_SYSTEM_CLUSTER_H
#define FC_SYSTEM_CLUSTER_H

#include "numeric/Vec.h"

/// One entry of the cluster table. id -1 marks the group of faces in no
/// cluster. members are face ids; a pass keeps its clusters as rows of the face
/// store in a `RowsByLabel` instead.
struct Cluster {
    int id = 0;
    Vec<int> members;    ///< member face ids
    Vec<float> feature;  ///< representative feature (256 values) or empty
    int representativeId = 0;
};

#endif  // FC_SYSTEM_CLUSTER_H
