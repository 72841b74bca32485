#ifndef FC_SYSTEM_ROWSBYLABEL_H
#define FC_SYSTEM_ROWSBYLABEL_H

#include <map>

#include "numeric/Vec.h"

/// The clusters of one clustering pass, as face-store rows: for every label
/// value that some face carries (-1, the unclustered faces, included), in
/// ascending order, the rows carrying it, ascending. Rows index the face store
/// and the kernel; they become face ids only where the merge with existing
/// clusters reads them, so a `Cluster` never holds a row.
using RowsByLabel = std::map<int, Vec<int>>;

#endif  // FC_SYSTEM_ROWSBYLABEL_H
