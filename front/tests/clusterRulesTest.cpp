// The rules of a request's input: each rule broken alone by an otherwise
// valid input, named by its rule and its message, and the inputs the
// engine's own results form, which pass.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "front/clusterRules.h"
#include "front/tests/unitFeature.h"

namespace fcfront {
namespace {

// Runs the rule checks over tables of small hand-written inputs and compares the outcome with the
// expected rule name and a piece of the expected message. Each table row owns its data as Record
// values, which viewOf and viewsOf turn into ClusterView just before a check. Those views point
// into the row's own vectors, so the row has to outlive the call. ruleOf reduces a check's result
// to a string, which lets accepted and refused inputs share one table.
struct Record {
    // The field names are the ones viewOf reads, and their order is the one the brace initialisers
    // below rely on, such as Record{0, {1}, 1, {}}.
    int id;
    std::vector<int> members;
    int representativeId;
    std::vector<float> feature;
};

// Does not check that the representative is among the members, so a case can break that rule on
// purpose, as cluster(0, {1}, 7) does. The feature is derived from the id, which must therefore
// not be negative here.
Record cluster(int id, std::vector<int> members, int representative) {
    return Record{id, std::move(members), representative, unitFeature(static_cast<unsigned>(id))};
}

// The empty feature and the representative -1 are what the rules demand of id -1; only the member
// list is free, and it may be empty.
Record unclustered(std::vector<int> members) { return Record{-1, std::move(members), -1, {}}; }

// The list a result of the engine has the form of: -1 first, then clusters
// in ascending id order, every face once.
std::vector<Record> resultLike() {
    // TheWholeRequest depends on these numbers: it reuses face 4 (cluster 0) and face 12 (in no
    // cluster) as new ids, and expects 30 to 33 to be absent. The jump from id 1 to 5 is valid, as
    // ids need not be consecutive.
    return {unclustered({7, 12}), cluster(0, {1, 4, 9}, 4), cluster(1, {2, 3}, 3),
            cluster(5, {20}, 20)};
}

std::string ruleOf(const std::optional<Violation>& v) { return v ? ruleName(v->rule) : "none"; }

TEST(ClusterRules, EachRuleOfOneCluster) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Record badValue = cluster(0, {1}, 1);
    badValue.feature[17] = nan;
    Record badLast = cluster(0, {1}, 1);
    // Index 255 is the last of the 256 values, so a scan that stopped one short would let this
    // record pass.
    badLast.feature[255] = -inf;
    Record longFeature = cluster(0, {1}, 1);
    longFeature.feature.push_back(0.0f);  // the engine would read 256 and ignore the rest
    // message is a fragment to be found in the full text, not the whole of it. Some rows also pin
    // the order of the rules: cluster(0, {}, 1) has a representative that cannot be a member of an
    // empty list, yet no_member must be reported first. The repeated face in {1, 4, 1} is not
    // adjacent to its twin, so comparing neighbours alone would miss it.
    const struct {
        const char* what;
        Record record;
        const char* rule;
        const char* message;
    } cases[] = {
        {"a cluster", cluster(3, {1, 2}, 2), "none", ""},
        {"faces in no cluster", unclustered({4}), "none", ""},
        {"no face in no cluster (a fresh result)", unclustered({}), "none", ""},
        {"id -2", Record{-2, {1}, -1, {}}, "id_below_minus_one", "cluster -2: the id is below -1"},
        {"INT_MIN", Record{INT_MIN, {1}, -1, {}}, "id_below_minus_one", "below -1"},
        {"-1 with a feature", Record{-1, {1}, -1, unitFeature(1)}, "unclustered_feature",
         "cluster -1: the faces in no cluster have no feature, but one of 256 values is given"},
        {"-1 with a representative", Record{-1, {1}, 1, {}}, "unclustered_representative",
         "no representative, but 1 is given"},
        {"no member", cluster(0, {}, 1), "no_member", "cluster 0: the member list is empty"},
        // Issue reproducers: Cluster(0, [1, 1], 1, f) and the like.
        {"a face twice", cluster(0, {1, 4, 1}, 1), "repeated_member",
         "cluster 0: face 1 is listed twice"},
        {"a face twice in no cluster", unclustered({3, 3}), "repeated_member",
         "cluster -1: face 3 is listed twice"},
        {"representative outside", cluster(0, {1}, 7), "representative_not_member",
         "cluster 0: the representative 7 is not a member"},
        {"representative -1", cluster(2, {1, 3}, -1), "representative_not_member",
         "representative -1"},
        {"no feature", Record{0, {1}, 1, {}}, "feature_length",
         "cluster 0: a cluster with an id >= 0 needs a feature of 256 values, not 0"},
        {"255 values", Record{0, {1}, 1, std::vector<float>(255, 0.1f)}, "feature_length",
         "not 255"},
        {"257 values", longFeature, "feature_length", "not 257"},
        {"a NaN", badValue, "feature_not_finite",
         "cluster 0: the feature holds a NaN or an infinity at value 17"},
        {"an infinity last", badLast, "feature_not_finite", "at value 255"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::optional<Violation> v = checkCluster(viewOf(c.record));
        EXPECT_EQ(ruleOf(v), c.rule) << "case " << i << ": " << c.what;
        // An accepted input has no Violation to read, so the message is looked at only after this
        // test.
        if (v) {
            EXPECT_NE(v->message.find(c.message), std::string::npos)
                << "case " << i << ": " << v->message;
        }
        // A list of it alone says the same.
        EXPECT_EQ(ruleOf(checkClusterList(viewsOf(std::vector<Record>{c.record}))), c.rule)
            << "case " << i;
    }
}

TEST(ClusterRules, AcrossTheList) {
    // cluster and other are positions in the list, not ids. In the row with clusters 4 and -1 the
    // later one, at position 1, is reported against position 0, while the message names them by
    // id.
    const struct {
        const char* what;
        std::vector<Record> list;
        const char* rule;
        std::size_t cluster, other;
        int face;
        const char* message;
    } cases[] = {
        {"a result", resultLike(), "none", 0, 0, -1, ""},
        {"no cluster", {}, "none", 0, 0, -1, ""},
        {"a face in two clusters",
         {cluster(0, {1, 2}, 1), cluster(1, {2}, 2)},
         "face_in_two_clusters",
         1,
         0,
         2,
         "cluster 1: face 2 is already a member of cluster 0"},
        {"a face clustered and in no cluster",
         {cluster(4, {8, 9}, 9), unclustered({3, 9})},
         "face_in_two_clusters",
         1,
         0,
         9,
         "cluster -1: face 9 is already a member of cluster 4"},
        {"two clusters of one id",
         {cluster(2, {1}, 1), cluster(2, {5}, 5)},
         "repeated_cluster_id",
         1,
         0,
         -1,
         "cluster 2: a second cluster with this id (positions 0 and 1)"},
        {"two of -1",
         {unclustered({1}), unclustered({2})},
         "repeated_cluster_id",
         1,
         0,
         -1,
         "positions 0 and 1"},
        // A cluster's own fault before the list's: position 2 is named.
        {"a bad cluster after good ones",
         {cluster(0, {1}, 1), cluster(1, {2}, 2), cluster(2, {}, 3)},
         "no_member",
         2,
         0,
         -1,
         "cluster 2:"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::optional<Violation> v = checkClusterList(viewsOf(c.list));
        // Stops the test on a mismatch, because the positions and the face compared below mean
        // something only for the expected rule.
        ASSERT_EQ(ruleOf(v), c.rule) << "case " << i << ": " << c.what;
        if (!v) continue;
        EXPECT_EQ(v->cluster, c.cluster) << "case " << i;
        EXPECT_EQ(v->face, c.face) << "case " << i;
        // other is filled in only for rules that involve a second cluster, so the no_member row
        // leaves it unchecked.
        if (c.face >= 0 || v->rule == Rule::RepeatedClusterId) {
            EXPECT_EQ(v->other, c.other) << "case " << i;
        }
        EXPECT_NE(v->message.find(c.message), std::string::npos)
            << "case " << i << ": " << v->message;
    }
}

TEST(ClusterRules, TheWholeRequest) {
    // The id limits in the last two rows and their message are worked out for 4 new faces;
    // changing this count means changing them too.
    constexpr std::size_t kFaces = 4;
    std::vector<float> features;
    for (std::size_t r = 0; r < kFaces; ++r) {
        const std::vector<float> f = unitFeature(100 + static_cast<unsigned>(r));
        // Appends one row after another, giving the row-major layout checkRequest reads: 4 x 256 =
        // 1024 floats.
        features.insert(features.end(), f.begin(), f.end());
    }
    std::vector<float> withNan = features;
    // Index 3 * 256 + 17 = 785, which the check must turn back into row 3, column 17.
    withNan[3 * kFeatureLength + 17] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<int> fresh = {30, 31, 32, 33};
    // Features are held by pointer so that the rows share two buffers. For the id limit, INT_MAX -
    // 4 = 2147483643 passes because adding 4 gives exactly INT_MAX, while 2147483644 would go one
    // past it.
    const struct {
        const char* what;
        const std::vector<float>* features;
        std::size_t count;
        std::vector<int> ids;
        std::vector<Record> existing;
        const char* rule;
        std::size_t other;
        const char* message;
    } cases[] = {
        {"new faces alone", &features, kFaces, fresh, {}, "none", 0, ""},
        {"new faces and a result", &features, kFaces, fresh, resultLike(), "none", 0, ""},
        {"no face", &features, 0, {}, resultLike(), "no_faces", 0, "no faces to cluster"},
        {"a NaN",
         &withNan,
         kFaces,
         fresh,
         {},
         "face_not_finite",
         3,
         "features holds a NaN or an infinity at row 3, column 17"},
        {"a repeated id",
         &features,
         kFaces,
         {30, 31, 32, 30},
         {},
         "repeated_face_id",
         3,
         "face id 30 is repeated (ids[0] and ids[3])"},
        {"a bad list",
         &features,
         kFaces,
         fresh,
         {cluster(0, {1, 1}, 1)},
         "repeated_member",
         0,
         "listed twice"},
        // Issue reproducer: a new face handed back already clustered.
        {"a new face already clustered",
         &features,
         kFaces,
         {30, 4, 32, 33},
         resultLike(),
         "face_already_clustered",
         1,
         "cluster 0: face 4 is also a new face (ids[1])"},
        {"a new face in no cluster",
         &features,
         kFaces,
         {30, 31, 12, 33},
         resultLike(),
         "face_already_clustered",
         2,
         "cluster -1: face 12 is also a new face (ids[2])"},
        {"the largest id that leaves room",
         &features,
         kFaces,
         fresh,
         {cluster(INT_MAX - 4, {1}, 1)},
         "none",
         0,
         ""},
        {"one above",
         &features,
         kFaces,
         fresh,
         {cluster(INT_MAX - 3, {1}, 1)},
         "no_room_for_new_ids",
         0,
         "cluster 2147483644: the id leaves no room for the ids of 4 new faces (at most "
         "2147483643)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::optional<Violation> v =
            checkRequest(c.features->data(), c.count, c.ids.data(), viewsOf(c.existing));
        ASSERT_EQ(ruleOf(v), c.rule) << "case " << i << ": " << c.what;
        if (!v) continue;
        // Compared for each refused row, unlike in AcrossTheList: where the rule concerns no new
        // face, such as no_faces or repeated_member, the expected 0 is the field's default.
        EXPECT_EQ(v->other, c.other) << "case " << i;
        EXPECT_NE(v->message.find(c.message), std::string::npos)
            << "case " << i << ": " << v->message;
    }
}

TEST(ClusterRules, RuleNamesAreDistinct) {
    std::vector<std::string> names;
    // Relies on the enumerators counting up from 0 without gaps and on FaceAlreadyClustered being
    // the last, with value 15. A rule added after it is not covered until this bound moves.
    for (int r = 0; r <= static_cast<int>(Rule::FaceAlreadyClustered); ++r) {
        const std::string name = ruleName(static_cast<Rule>(r));
        EXPECT_NE(name, "unknown") << "rule " << r;
        // Compares with the names of the earlier rules only; the new name is stored afterwards, so
        // it never meets itself and each pair is compared once.
        for (const std::string& other : names) EXPECT_NE(name, other) << "rule " << r;
        names.push_back(name);
    }
}

}  // namespace
}  // namespace fcfront
