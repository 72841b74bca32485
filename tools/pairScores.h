#ifndef FC_TOOLS_PAIRSCORES_H
#define FC_TOOLS_PAIRSCORES_H

// Agreement of a cluster report with a known truth, counted over face pairs.

#include <cstddef>
#include <map>

#include "tools/clusterReport.h"

namespace fctool {

struct PairScores {
    std::size_t truePairs = 0;       ///< pairs of faces of the same person
    std::size_t predictedPairs = 0;  ///< pairs that share a cluster with id >= 0
    std::size_t correctPairs = 0;    ///< pairs that are both
    double precision = 1.0;          ///< correct / predicted; 1 when nothing is predicted
    double recall = 1.0;             ///< correct / true; 1 when no pair is true
    double fscore = 1.0;             ///< harmonic mean of the two; 0 when both are 0
};

/// Scores the report against personOfFace (face id -> person). Only faces of
/// personOfFace count; a face the report does not place in a cluster with
/// id >= 0 (cluster -1, or absent) is a singleton. A face listed in several
/// clusters pairs with the members of each.
PairScores pairScores(const ClusterReport& report, const std::map<int, int>& personOfFace);

/// Agreement counted per face (BCubed): for a face, precision is the share of
/// its cluster that is of its person, recall the share of its person that is
/// in its cluster (the face itself counted in both); each is the mean over
/// the faces, fscore their harmonic mean.
struct BCubedScores {
    double precision = 1.0;
    double recall = 1.0;
    double fscore = 1.0;
    double unclustered = 0.0;  ///< share of the faces in no cluster with id >= 0
    std::size_t faces = 0;     ///< faces scored
};

/// BCubed scores of the report against personOfFace (face id -> person),
/// over the faces of personOfFace. A face in no cluster with id >= 0 is a
/// singleton; a face listed in several such clusters counts in the first.
/// With no face, every score is 1 and unclustered 0.
BCubedScores bcubedScores(const ClusterReport& report, const std::map<int, int>& personOfFace);

}  // namespace fctool

#endif  // FC_TOOLS_PAIRSCORES_H
