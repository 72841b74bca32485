#ifndef FC_SYSTEM_CLUSTERINFO_H
#define FC_SYSTEM_CLUSTERINFO_H

#include "numeric/Vec.h"

/// One cluster as reported to, or received from, the caller.
struct clusterinfo {
    int id = 0;          ///< -1 for the group of unclustered faces
    Vec<int> members;    ///< member face ids
    Vec<float> feature;  ///< representative feature (256 values) or empty
    int representativeId = 0;
};

#endif  // FC_SYSTEM_CLUSTERINFO_H
