/*
 * Checks clusters, feature rows and face ids against the input rules and reports the first one
 * broken, with a message naming the offending id, position or value. A check that passes returns
 * an empty optional, and nothing is stored between calls. The request check runs the feature,
 * cluster list and new face checks in turn; the list check in turn runs the single-cluster check
 * on each entry before comparing it with the entries ahead of it. Later steps count on the earlier
 * ones having passed, so their order matters.
 */
#include "front/clusterRules.h"

#include <climits>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fcfront {
namespace {

std::string clusterName(int id) { return "cluster " + std::to_string(id); }

// Fills in the fields that every check reports. Checks that also have a second position or a face
// to name set other and face on the result afterwards. A cluster of 0 is also what checks without
// a list position pass, so the rule decides whether it means anything.
Violation violation(Rule rule, std::size_t cluster, std::string message) {
    return Violation{rule, cluster, 0, -1, std::move(message)};
}

// The first value of values[0 .. count) that is a NaN or an infinity, or count.
std::size_t firstNonFinite(const float* values, std::size_t count) {
    // A count of 0 reads nothing and returns 0, which callers take as "all finite" because it
    // equals count.
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return i;
    return count;
}

bool isMember(const ClusterView& c, int face) {
    for (std::size_t k = 0; k < c.memberCount; ++k)
        if (c.members[k] == face) return true;
    return false;
}

// The first member (in list order) that the list holds twice.
std::optional<int> repeatedMember(const ClusterView& c) {
    // insert() reports false for a value already in the set, so the answer is the face whose
    // second occurrence comes first: 4, 7, 7, 4 gives 7, not 4.
    std::unordered_set<int> seen;
    seen.reserve(c.memberCount);
    for (std::size_t k = 0; k < c.memberCount; ++k)
        if (!seen.insert(c.members[k]).second) return c.members[k];
    return std::nullopt;
}

}  // namespace

const char* ruleName(Rule rule) {
    // There is no default label, so compilers that warn about unhandled enumerators can point out
    // a new rule that has no name here. The return after the switch serves values outside the
    // enumeration.
    switch (rule) {
        case Rule::IdBelowMinusOne:
            return "id_below_minus_one";
        case Rule::UnclusteredFeature:
            return "unclustered_feature";
        case Rule::UnclusteredRepresentative:
            return "unclustered_representative";
        case Rule::NoMember:
            return "no_member";
        case Rule::RepresentativeNotMember:
            return "representative_not_member";
        case Rule::FeatureLength:
            return "feature_length";
        case Rule::FeatureNotFinite:
            return "feature_not_finite";
        case Rule::RepeatedClusterId:
            return "repeated_cluster_id";
        case Rule::RepeatedMember:
            return "repeated_member";
        case Rule::FaceInTwoClusters:
            return "face_in_two_clusters";
        case Rule::NoRoomForNewIds:
            return "no_room_for_new_ids";
        case Rule::NoFaces:
            return "no_faces";
        case Rule::TooManyFaces:
            return "too_many_faces";
        case Rule::FaceNotFinite:
            return "face_not_finite";
        case Rule::RepeatedFaceId:
            return "repeated_face_id";
        case Rule::FaceAlreadyClustered:
            return "face_already_clustered";
    }
    return "unknown";
}

// Knows nothing of a list, so it reports position 0 and checkClusterList puts the real one in. The
// id is judged first because it decides which other rules apply.
std::optional<Violation> checkCluster(const ClusterView& c) {
    const std::string name = clusterName(c.id);
    if (c.id < -1) return violation(Rule::IdBelowMinusOne, 0, name + ": the id is below -1");
    // An empty member list is accepted for id -1, since the member count is tested only in the
    // branch for ids >= 0.
    if (c.id == -1) {
        if (c.featureLength != 0) {
            return violation(Rule::UnclusteredFeature, 0,
                             name + ": the faces in no cluster have no feature, but one of " +
                                 std::to_string(c.featureLength) + " values is given");
        }
        if (c.representativeId != -1) {
            return violation(Rule::UnclusteredRepresentative, 0,
                             name + ": the faces in no cluster have no representative, but " +
                                 std::to_string(c.representativeId) + " is given");
        }
    } else if (c.memberCount == 0) {
        return violation(Rule::NoMember, 0, name + ": the member list is empty");
    }
    // Stands before the early return for id -1 because a face may not be repeated in that group
    // either.
    if (const std::optional<int> face = repeatedMember(c)) {
        Violation v = violation(Rule::RepeatedMember, 0,
                                name + ": face " + std::to_string(*face) + " is listed twice");
        v.face = *face;
        return v;
    }
    // The remaining rules ask for a representative and a feature, which the group with id -1 has
    // just been shown not to have.
    if (c.id == -1) return std::nullopt;
    if (!isMember(c, c.representativeId)) {
        return violation(Rule::RepresentativeNotMember, 0,
                         name + ": the representative " + std::to_string(c.representativeId) +
                             " is not a member");
    }
    // The length must be settled before the values are read: a feature of 255 values is refused
    // here, without a look at its contents.
    if (c.featureLength != static_cast<std::size_t>(kFeatureLength)) {
        return violation(Rule::FeatureLength, 0,
                         name + ": a cluster with an id >= 0 needs a feature of " +
                             std::to_string(kFeatureLength) + " values, not " +
                             std::to_string(c.featureLength));
    }
    const std::size_t bad = firstNonFinite(c.feature, c.featureLength);
    if (bad != c.featureLength) {
        return violation(
            Rule::FeatureNotFinite, 0,
            name + ": the feature holds a NaN or an infinity at value " + std::to_string(bad));
    }
    return std::nullopt;
}

// Both maps hold positions in the list, so a violation can point at the earlier entry as well as
// the current one. The group with id -1 is treated like the others: it may appear once, and its
// faces may not be in another cluster.
std::optional<Violation> checkClusterList(const std::vector<ClusterView>& clusters) {
    std::unordered_map<int, std::size_t> positionOfId;
    std::unordered_map<int, std::size_t> clusterOfFace;  // face id -> position
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const ClusterView& c = clusters[i];
        if (std::optional<Violation> v = checkCluster(c)) {
            v->cluster = i;
            return v;
        }
        const std::string name = clusterName(c.id);
        // emplace() leaves an existing entry untouched, so on a repeat seen still refers to the
        // first position that used the id.
        const auto [seen, fresh] = positionOfId.emplace(c.id, i);
        if (!fresh) {
            Violation v =
                violation(Rule::RepeatedClusterId, i,
                          name + ": a second cluster with this id (positions " +
                              std::to_string(seen->second) + " and " + std::to_string(i) + ")");
            v.other = seen->second;
            return v;
        }
        // checkCluster found any face listed twice in one cluster.
        for (std::size_t k = 0; k < c.memberCount; ++k) {
            const int face = c.members[k];
            // Here first is the flag that the face was new, and other leads to the cluster that
            // already holds it. With cluster 3 holding 10 and 11 at position 0 and cluster 5
            // holding 11 at position 1, the result has cluster 1, other 0 and face 11.
            const auto [other, first] = clusterOfFace.emplace(face, i);
            if (first) continue;
            Violation v =
                violation(Rule::FaceInTwoClusters, i,
                          name + ": face " + std::to_string(face) + " is already a member of " +
                              clusterName(clusters[other->second].id));
            v.other = other->second;
            v.face = face;
            return v;
        }
    }
    return std::nullopt;
}

// Scans all rows as one flat array and turns the index back into row and column. With 256 values a
// row, a bad value at index 600 is row 2, column 88. The row is also stored in other.
std::optional<Violation> checkFeatures(const float* features, std::size_t count,
                                       const std::string& name) {
    const std::size_t values = count * kFeatureLength;
    const std::size_t bad = firstNonFinite(features, values);
    if (bad == values) return std::nullopt;
    Violation v = violation(Rule::FaceNotFinite, 0,
                            name + " holds a NaN or an infinity at row " +
                                std::to_string(bad / kFeatureLength) + ", column " +
                                std::to_string(bad % kFeatureLength));
    v.other = bad / kFeatureLength;
    return v;
}

std::optional<Violation> checkRequest(const float* features, std::size_t count, const int* ids,
                                      const std::vector<ClusterView>& existing) {
    if (count == 0) return violation(Rule::NoFaces, 0, "no faces to cluster");
    // Must precede the other checks: it bounds the scan of the features and keeps the room
    // computed in checkNewFaces from going negative, so that id -1 passes there.
    if (count > static_cast<std::size_t>(INT_MAX)) {
        return violation(Rule::TooManyFaces, 0, "more faces to cluster than an int counts");
    }
    if (std::optional<Violation> v = checkFeatures(features, count, "features")) return v;
    if (std::optional<Violation> v = checkClusterList(existing)) return v;
    return checkNewFaces(ids, count, existing);
}

// Looks only at how the new ids relate to each other and to the existing clusters; the list itself
// is not validated here, which is why checkRequest runs checkClusterList first.
std::optional<Violation> checkNewFaces(const int* ids, std::size_t count,
                                       const std::vector<ClusterView>& existing) {
    std::unordered_map<int, std::size_t> rowOfFace;
    rowOfFace.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        const auto [seen, fresh] = rowOfFace.emplace(ids[r], r);
        if (fresh) continue;
        Violation v =
            violation(Rule::RepeatedFaceId, 0,
                      "face id " + std::to_string(ids[r]) + " is repeated (ids[" +
                          std::to_string(seen->second) + "] and ids[" + std::to_string(r) + "])");
        // other is the later of the two rows, and the earlier one appears only in the message: ids
        // 8, 3, 8 give other 2 and a text naming ids[0] and ids[2].
        v.other = r;
        v.face = ids[r];
        return v;
    }
    // Members of the id -1 group count as well, so a face handed back as unclustered cannot also
    // be sent as new. Here other is an index into ids, while cluster is the position in existing.
    for (std::size_t i = 0; i < existing.size(); ++i) {
        const ClusterView& c = existing[i];
        for (std::size_t k = 0; k < c.memberCount; ++k) {
            const auto row = rowOfFace.find(c.members[k]);
            if (row == rowOfFace.end()) continue;
            Violation v =
                violation(Rule::FaceAlreadyClustered, i,
                          clusterName(c.id) + ": face " + std::to_string(c.members[k]) +
                              " is also a new face (ids[" + std::to_string(row->second) + "])");
            v.other = row->second;
            v.face = c.members[k];
            return v;
        }
    }
    // New clusters are numbered above the largest id handed back, one per
    // new face at most.
    const long long room = static_cast<long long>(INT_MAX) - static_cast<long long>(count);
    // With 10 new faces and a 32-bit int, room is 2147483637: an existing cluster with that id
    // passes, as ten ids above it end exactly at 2147483647, and one with the next id is refused.
    // The first such cluster in list order is reported, not the one with the largest id.
    for (std::size_t i = 0; i < existing.size(); ++i) {
        if (existing[i].id <= room) continue;
        return violation(Rule::NoRoomForNewIds, i,
                         clusterName(existing[i].id) + ": the id leaves no room for the ids of " +
                             std::to_string(count) + " new faces (at most " + std::to_string(room) +
                             ")");
    }
    return std::nullopt;
}

}  // namespace fcfront
