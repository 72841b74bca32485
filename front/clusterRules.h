#ifndef FC_FRONT_CLUSTERRULES_H
#define FC_FRONT_CLUSTERRULES_H

// The rules a clustering request's input must keep for its result to mean
// what it says, in one place for every layer above the engine: the clusters
// a caller hands back (from an earlier result, a file or a binding's own
// records) and the new faces of the request. The engine itself checks only
// what it needs to read its arrays safely; a list that passes there but
// breaks a rule here gives results with faces listed twice or in two
// clusters. Nothing here touches the engine.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace fcfront {

constexpr int kFeatureLength = 256;  // floats of a feature

/// Which rule an input breaks. The names (ruleName) are stable: a front may
/// hand them on as reason codes.
enum class Rule {
    IdBelowMinusOne,            ///< a cluster id below -1
    UnclusteredFeature,         ///< the cluster -1 given a feature
    UnclusteredRepresentative,  ///< the cluster -1 given a representative other than -1
    NoMember,                   ///< a cluster with id >= 0 and no member
    RepresentativeNotMember,    ///< the representative of a cluster is not one of its members
    FeatureLength,              ///< a cluster's feature not of 256 values
    FeatureNotFinite,           ///< a cluster's feature holds a NaN or an infinity
    RepeatedClusterId,          ///< two clusters of the same id (two of -1 included)
    RepeatedMember,             ///< a face listed twice in one cluster
    FaceInTwoClusters,          ///< a face listed in two clusters
    NoRoomForNewIds,            ///< a cluster id above INT_MAX - the number of new faces
    NoFaces,                    ///< a request without new faces
    TooManyFaces,               ///< more new faces than an int counts
    FaceNotFinite,              ///< a new face's feature holds a NaN or an infinity
    RepeatedFaceId,             ///< two new faces of the same id
    FaceAlreadyClustered,       ///< a new face's id is a member of a handed-back cluster
};

/// "id_below_minus_one", "no_member", "face_in_two_clusters", ...: the
/// rule's name in lower case with underscores.
const char* ruleName(Rule rule);

/// A cluster as the rules read it: views of the caller's arrays, which must
/// hold memberCount and featureLength values (a null pointer with a count of
/// 0 is allowed).
struct ClusterView {
    int id = -1;
    const int* members = nullptr;
    std::size_t memberCount = 0;
    int representativeId = -1;
    const float* feature = nullptr;
    std::size_t featureLength = 0;
};

/// A view of any record with the fields id, members (ints), representativeId
/// and feature (floats) held in contiguous containers: the fronts' Cluster,
/// the tool's report record. Valid while the record is.
template <typename Record>
ClusterView viewOf(const Record& record) {
    return ClusterView{record.id,
                       record.members.data(),
                       record.members.size(),
                       record.representativeId,
                       record.feature.data(),
                       record.feature.size()};
}

/// Views of each record of a list, in order.
template <typename Records>
std::vector<ClusterView> viewsOf(const Records& records) {
    std::vector<ClusterView> views;
    views.reserve(records.size());
    for (const auto& record : records) views.push_back(viewOf(record));
    return views;
}

/// The first rule an input breaks, with what a caller needs to name it in
/// its own words.
struct Violation {
    Rule rule;
    std::size_t cluster = 0;  ///< position in the list of the cluster concerned
    std::size_t other = 0;    ///< the other cluster's position (RepeatedClusterId,
                              ///< FaceInTwoClusters), or the new face's row
                              ///< (FaceNotFinite, RepeatedFaceId, FaceAlreadyClustered)
    int face = -1;            ///< the face id concerned, or -1
    /// Says what is wrong, naming clusters by id ("cluster 3: face 5 is
    /// listed twice") and new faces by row ("ids[4]"); no trailing period.
    std::string message;
};

/// The rules of one cluster: an id of -1 or more; the cluster -1 (the faces
/// in no cluster) has no feature and the representative -1, and may have no
/// member; a cluster with an id >= 0 has at least one member; no cluster
/// lists a member twice; a cluster with an id >= 0 has a representative
/// among its members and a feature of exactly 256 finite values.
/// @return the first rule broken, in the order above, or nothing.
std::optional<Violation> checkCluster(const ClusterView& cluster);

/// checkCluster for each cluster in order, then across the list: each id
/// once, each face in one cluster. The position of a cluster in the list
/// names it in Violation::cluster; the first broken rule is reported, a
/// cluster's own before a later cluster's. (The engine's merge joins an
/// unclustered new face to every cluster handed back that it matches, so a
/// result can hold a face in two clusters, and that result then breaks this
/// rule when it is handed back as it stands.)
std::optional<Violation> checkClusterList(const std::vector<ClusterView>& clusters);

/// The rule of count features (count x 256 floats, row-major): every value
/// finite. name starts the message ("features holds a NaN or an infinity at
/// row 3, column 17").
/// @return Rule::FaceNotFinite with the row in Violation::other, or nothing.
std::optional<Violation> checkFeatures(const float* features, std::size_t count,
                                       const std::string& name);

/// The rules between count new face ids and a list that passes
/// checkClusterList, in this order: each new id once; no new id a member of
/// an existing cluster (it would be listed twice in the result); every
/// existing id leaves room for the new clusters' ids (id <= INT_MAX - count).
std::optional<Violation> checkNewFaces(const int* ids, std::size_t count,
                                       const std::vector<ClusterView>& existing);

/// The whole input of a request over count new faces (features: count x 256
/// floats, row-major; ids: count face ids) to be merged with existing, in
/// this order: count of 1 to INT_MAX; every feature value finite; existing by
/// checkClusterList; the ids by checkNewFaces.
/// features and ids must hold count values (they are not read for count 0).
std::optional<Violation> checkRequest(const float* features, std::size_t count, const int* ids,
                                      const std::vector<ClusterView>& existing);

}  // namespace fcfront

#endif  // FC_FRONT_CLUSTERRULES_H
