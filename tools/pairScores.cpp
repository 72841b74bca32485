/*
 * Scores a cluster report against known persons in two independent ways: over pairs of faces, and
 * per face with a mean over the faces. Both ignore faces absent from personOfFace and clusters
 * with a negative id. They part ways on a face listed in several clusters, which pairs in each of
 * them in the first score but stays in one in the second.
 */
#include "tools/pairScores.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace fctool {

PairScores pairScores(const ClusterReport& report, const std::map<int, int>& personOfFace) {
    PairScores s;

    std::map<int, std::size_t> facesOfPerson;
    for (const auto& [face, person] : personOfFace) ++facesOfPerson[person];
    // A person with 4 faces adds 6 pairs, one with a single face adds 0.
    for (const auto& [person, n] : facesOfPerson) s.truePairs += n * (n - 1) / 2;

    // A set, so that a pair met in two clusters counts once.
    std::set<std::pair<int, int>> predicted;
    for (const ClusterRecord& c : report) {
        if (c.id < 0) continue;
        std::vector<int> faces;
        for (int m : c.members) {
            if (personOfFace.count(m) != 0) faces.push_back(m);
        }
        // Sorting puts the smaller id first in each pair, so (3, 7) and (7, 3) cannot both enter
        // the set; removing duplicates keeps a face from pairing with itself.
        std::sort(faces.begin(), faces.end());
        faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
        for (std::size_t i = 0; i < faces.size(); ++i) {
            for (std::size_t j = i + 1; j < faces.size(); ++j)
                predicted.emplace(faces[i], faces[j]);
        }
    }
    s.predictedPairs = predicted.size();
    for (const auto& [a, b] : predicted) {
        if (personOfFace.at(a) == personOfFace.at(b)) ++s.correctPairs;
    }

    if (s.predictedPairs > 0) s.precision = static_cast<double>(s.correctPairs) / s.predictedPairs;
    if (s.truePairs > 0) s.recall = static_cast<double>(s.correctPairs) / s.truePairs;
    const double sum = s.precision + s.recall;
    s.fscore = sum > 0.0 ? 2.0 * s.precision * s.recall / sum : 0.0;
    return s;
}

BCubedScores bcubedScores(const ClusterReport& report, const std::map<int, int>& personOfFace) {
    BCubedScores s;
    s.faces = personOfFace.size();
    if (s.faces == 0) return s;

    std::map<int, std::size_t> facesOfPerson;
    for (const auto& [face, person] : personOfFace) ++facesOfPerson[person];

    // Each scored face in its first cluster with id >= 0.
    std::map<int, std::size_t> clusterOfFace;
    std::vector<std::vector<int>> clusters;
    for (const ClusterRecord& c : report) {
        if (c.id < 0) continue;
        std::vector<int> faces;
        for (int m : c.members) {
            // The face is tested against personOfFace first, so unscored ids never enter the map.
            // emplace then fails for a face already placed, in this cluster or an earlier one.
            if (personOfFace.count(m) != 0 && clusterOfFace.emplace(m, clusters.size()).second)
                faces.push_back(m);
        }
        clusters.push_back(std::move(faces));
    }

    double precisionSum = 0.0;
    double recallSum = 0.0;
    for (const std::vector<int>& faces : clusters) {
        std::map<int, std::size_t> count;  // person -> faces of the cluster
        for (int m : faces) ++count[personOfFace.at(m)];
        for (int m : faces) {
            const int person = personOfFace.at(m);
            // In a cluster of 3 with 2 faces of a person who has 4, each of those 2 adds 2/3 to
            // precision and 2/4 to recall.
            const double correct = static_cast<double>(count[person]);
            precisionSum += correct / static_cast<double>(faces.size());
            recallSum += correct / static_cast<double>(facesOfPerson[person]);
        }
    }
    std::size_t singletons = 0;
    for (const auto& [face, person] : personOfFace) {
        if (clusterOfFace.count(face) != 0) continue;
        ++singletons;
        // Alone in its cluster, the face is wholly right for precision but finds only itself among
        // its person's faces.
        precisionSum += 1.0;
        recallSum += 1.0 / static_cast<double>(facesOfPerson[person]);
    }

    const double n = static_cast<double>(s.faces);
    s.precision = precisionSum / n;
    s.recall = recallSum / n;
    // The divisor cannot be 0: each face counts itself, so both means are positive.
    s.fscore = 2.0 * s.precision * s.recall / (s.precision + s.recall);
    s.unclustered = static_cast<double>(singletons) / n;
    return s;
}

}  // namespace fctool
