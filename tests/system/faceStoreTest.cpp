/*
 * Checks how FaceClusteringSystem stores loaded features with their face ids and how it reports
 * its cluster table. Features are the rows of featureMatrices()[0] and faces() runs parallel to
 * them, so row r belongs to faces()[r]. The tests call init, loadFeatureVector, resetStore and
 * getClusterInfo, and use FaceClusteringSystemAccess to plant or read the kernel, cluster table,
 * pass clusters and report list without running any clustering. The fixture calls init before the
 * first load. A second init starts all of this state over, whereas resetStore drops the rows and
 * what refers to them but leaves the cluster table.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "common/FaceClusteringSystemAccess.h"
#include "double/ModelDouble.h"
#include "system/FaceClusteringSystem.h"

namespace {

// loadFeatureVector gets a bare pointer and no length, so each buffer handed to it here must hold
// this many floats.
constexpr int kDim = 256;

// A feature whose leading values are given and whose last value is `last`.
std::vector<float> feature(std::vector<float> head, float last = 0.0f) {
    head.resize(kDim, 0.0f);
    // Written after the padding, so `last` wins over a head that already has 256 values;
    // feature({1}, 0.5f) is 1, then 254 zeros, then 0.5.
    head[kDim - 1] = last;
    return head;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        modeldouble::reset();
        m_model.NX_FM_Init("");
        m_system.init(&m_model);
    }

    // The buffer is this call's own copy and is gone on return, so the tests rely on the store
    // copying the values.
    void load(std::vector<float> f, int id) { m_system.loadFeatureVector(f.data(), id); }

    // Face ids in row order, which shows where each load was inserted.
    std::vector<int> ids() const {
        std::vector<int> out;
        for (const Face& f : m_system.faces()) out.push_back(f.id);
        return out;
    }

    NXFM m_model{};
    // m_access is built from m_system and must be declared after it. m_model comes first because
    // m_system holds a pointer to it and is destroyed before it.
    FaceClusteringSystem m_system;
    FaceClusteringSystemAccess m_access{m_system};
};

void expectOnlyUnclusteredEntry(const std::map<int, Cluster>& table) {
    // An ASSERT leaves only this helper, not the calling test; here it keeps begin() from being
    // dereferenced on an empty table.
    ASSERT_EQ(table.size(), 1u);
    const auto& entry = *table.begin();
    EXPECT_EQ(entry.first, -1);
    EXPECT_EQ(entry.second.id, -1);
    EXPECT_TRUE(entry.second.members.empty());
    EXPECT_TRUE(entry.second.feature.empty());
    EXPECT_EQ(entry.second.representativeId, 0);
}

TEST_F(StoreTest, InitLeavesAnEmptyStoreAndTheUnclusteredEntry) {
    EXPECT_EQ(m_system.model(), &m_model);
    // An empty store is one matrix without rows, not an empty list of matrices, so index 0 is
    // valid before the first load.
    ASSERT_EQ(m_access.featureMatrices().size(), 1u);
    EXPECT_TRUE(m_access.featureMatrices()[0].empty());
    EXPECT_TRUE(m_system.faces().empty());
    EXPECT_TRUE(m_access.kernel().empty());
    expectOnlyUnclusteredEntry(m_access.clusterTable());
}

TEST_F(StoreTest, InitAgainStartsOver) {
    load(feature({1}), 7);
    m_access.setKernel(Mat<float>{{1.0f}});
    Cluster c;
    c.id = 3;
    m_access.setClusterTable({{3, c}});
    // Fills the report list; without this call the check below that init empties it would prove
    // nothing.
    m_system.getClusterInfo();

    // A second model object, so the pointer check can tell a replaced model from one that was
    // kept.
    NXFM other{};
    EXPECT_EQ(m_system.init(&other), 1);
    EXPECT_EQ(m_system.model(), &other);
    ASSERT_EQ(m_access.featureMatrices().size(), 1u);
    EXPECT_TRUE(m_access.featureMatrices()[0].empty());
    EXPECT_TRUE(m_system.faces().empty());
    EXPECT_TRUE(m_access.kernel().empty());
    EXPECT_TRUE(m_access.reportList().empty());
    expectOnlyUnclusteredEntry(m_access.clusterTable());
}

TEST_F(StoreTest, LoadKeepsRowsInLexicographicOrderWithTheirIds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Load {
        std::vector<float> feature;
        int id;
    };
    struct {
        const char* what;
        std::vector<Load> loads;
        std::vector<int> expectedIds;  // face ids in row order
    } cases[] = {
        {"a smaller second feature goes first", {{feature({2}), 10}, {feature({1}), 20}}, {20, 10}},
        {"a larger second feature stays last", {{feature({1}), 10}, {feature({2}), 20}}, {10, 20}},
        {"descending loads end ascending",
         {{feature({3}), 30}, {feature({2}), 20}, {feature({1}), 10}},
         {10, 20, 30}},
        {"the same feature twice: later load second",
         {{feature({1, 2}), 5}, {feature({1, 2}), 6}},
         {5, 6}},
        {"an equal feature stops behind its twin, not before smaller rows",
         {{feature({1}), 1}, {feature({2}), 2}, {feature({2}), 3}},
         {1, 2, 3}},
        {"decided by the last value", {{feature({1}, 0.5f), 1}, {feature({1}, 0.25f), 2}}, {2, 1}},
        {"decided by later values",
         {{feature({1, 2, 3}), 1}, {feature({1, 2, 2}), 2}, {feature({1, 1, 9}), 3}},
         {3, 2, 1}},
        // NaN decides nothing at its position: the second value orders it.
        {"NaN first value ordered by the second",
         {{feature({1, 5}), 1}, {feature({nan, 3}), 2}, {feature({0, 4}), 3}},
         {2, 3, 1}},
        {"a repeated id is a second face", {{feature({2}), 4}, {feature({1}), 4}}, {4, 4}},
        {"negative values",
         {{feature({0}), 1}, {feature({-1}), 2}, {feature({-0.5f}), 3}},
         {2, 3, 1}},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Starts each case from an empty store; otherwise the rows of the case before would be
        // sorted in with the new ones.
        m_system.init(&m_model);
        for (const Load& l : cases[i].loads) load(l.feature, l.id);
        EXPECT_EQ(ids(), cases[i].expectedIds) << "case " << i << ": " << cases[i].what;

        // Every row still holds the feature loaded with its id.
        const Mat<float>& rows = m_access.featureMatrices()[0];
        // Stops before the loops below index faces() by a row number that may not exist.
        ASSERT_EQ(rows.size(), cases[i].loads.size()) << "case " << i;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            ASSERT_EQ(rows[r].size(), static_cast<std::size_t>(kDim)) << "case " << i;
            bool matched = false;
            // Ids can repeat: in the case with id 4 twice, both loads are candidates for a row,
            // and the row passes if it equals either one.
            for (const Load& l : cases[i].loads) {
                if (l.id != m_system.faces()[r].id) continue;
                bool same = true;
                for (int k = 0; k < kDim; ++k) {
                    const float a = rows[r][k];
                    const float b = l.feature[k];
                    // NaN differs from itself, so two NaNs at the same position count as equal; a
                    // plain a == b would reject the row loaded with a NaN first value.
                    if (!(a == b || (a != a && b != b))) same = false;
                }
                matched = matched || same;
            }
            EXPECT_TRUE(matched) << "case " << i << " row " << r;
        }
    }
}

TEST_F(StoreTest, LoadCopiesTheFeature) {
    std::vector<float> f = feature({1, 2});
    m_system.loadFeatureVector(f.data(), 1);
    // Changes the caller's buffer after the load; the stored row must still begin with 1, not 9.
    f[0] = 9.0f;
    EXPECT_EQ(m_access.featureMatrices()[0][0][0], 1.0f);
}

// Separates what belongs to the store (faces, features, kernel, pass clusters, all tied to row
// numbers) from the result, the cluster table, which has to outlive it.
TEST_F(StoreTest, ResetEmptiesTheStoreAndKeepsTheResult) {
    load(feature({1}), 1);
    load(feature({2}), 2);
    m_access.setKernel(Mat<float>{{1.0f, 0.5f}, {0.5f, 1.0f}});
    Cluster c;
    c.id = 0;
    c.members = Vec<int>{0, 1};
    m_access.setClusterTable({{0, c}});
    m_access.setPassClusters({{0, {0, 1}}});
    // Taken before the reset, so the report made afterwards can be compared with it.
    const std::vector<clusterinfo> before = m_system.getClusterInfo();

    m_system.resetStore();
    EXPECT_TRUE(m_system.faces().empty());
    EXPECT_TRUE(m_access.kernel().empty());
    EXPECT_TRUE(m_access.passClusters().empty()) << "rows of a store that is gone";
    ASSERT_EQ(m_access.featureMatrices().size(), 1u);
    EXPECT_TRUE(m_access.featureMatrices()[0].empty());
    ASSERT_EQ(m_access.clusterTable().size(), 1u);
    EXPECT_EQ(m_access.clusterTable().at(0).members, (Vec<int>{0, 1}));

    const std::vector<clusterinfo> after = m_system.getClusterInfo();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].id, 0);
    EXPECT_EQ(after[0].members, before[0].members);

    // The store takes loads again after a reset.
    load(feature({3}), 3);
    // Only face 3 is listed: rows 1 and 2 do not come back with the first load after a reset.
    EXPECT_EQ(ids(), std::vector<int>{3});
}

// ---- cluster report ---------------------------------------------------------

Cluster makeCluster(int id, Vec<int> members, Vec<float> feature, int representative) {
    Cluster c;
    c.id = id;
    // The vectors are taken by value and moved on, so the brace lists in the table below need no
    // further copy here.
    c.members = std::move(members);
    c.feature = std::move(feature);
    c.representativeId = representative;
    return c;
}

TEST_F(StoreTest, ReportRightAfterInitIsTheEmptyUnclusteredGroup) {
    const std::vector<clusterinfo> report = m_system.getClusterInfo();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].id, -1);
    EXPECT_TRUE(report[0].members.empty());
    EXPECT_TRUE(report[0].feature.empty());
    EXPECT_EQ(report[0].representativeId, 0);
}

// A record whose stored id is negative is reported with its members but with an empty feature and
// representative 0. Key 5 holds id -1 with feature {3} and representative 1, and comes out as {-1,
// {1}, {}, 0}.
TEST_F(StoreTest, ReportHasOneRecordPerEntryInKeyOrder) {
    // The negative test is on the stored id, not on the key.
    const std::map<int, Cluster> table = {
        {-1, makeCluster(-1, {4, 2}, {0.5f, 0.25f}, 9)},
        {0, makeCluster(0, {7, 3, 5}, {1.0f, 2.0f}, 3)},
        {1, makeCluster(1, {}, {}, 0)},
        {5, makeCluster(-1, {1}, {3.0f}, 1)},
        {6, makeCluster(6, {6}, {4.0f}, 6)},
    };
    m_access.setClusterTable(table);
    const std::vector<clusterinfo> report = m_system.getClusterInfo();

    struct {
        int id;
        Vec<int> members;
        Vec<float> feature;
        int representative;
    } expected[] = {
        {-1, {4, 2}, {}, 0}, {0, {7, 3, 5}, {1.0f, 2.0f}, 3},  // members as stored, not sorted
        {1, {}, {}, 0},                                        // an empty cluster is reported too
        {-1, {1}, {}, 0},    {6, {6}, {4.0f}, 6},
    };
    // Both lists are indexed together below, so the sizes must agree first.
    ASSERT_EQ(report.size(), sizeof expected / sizeof expected[0]);
    for (std::size_t i = 0; i < report.size(); ++i) {
        EXPECT_EQ(report[i].id, expected[i].id) << "case " << i;
        EXPECT_EQ(report[i].members, expected[i].members) << "case " << i;
        EXPECT_EQ(report[i].feature, expected[i].feature) << "case " << i;
        EXPECT_EQ(report[i].representativeId, expected[i].representative) << "case " << i;
    }

    // The report is kept, the table is not touched, and a second report is equal.
    ASSERT_EQ(m_access.reportList().size(), report.size());
    // The report shows representative 0 for this entry while the table still holds 9, so the
    // blanking is done on the report's records only.
    EXPECT_EQ(m_access.clusterTable().at(-1).representativeId, 9);
    // A second call replaces the list instead of appending to it, so the size stays the same.
    const std::vector<clusterinfo> again = m_system.getClusterInfo();
    ASSERT_EQ(again.size(), report.size());
    for (std::size_t i = 0; i < report.size(); ++i) {
        EXPECT_EQ(again[i].id, report[i].id) << "case " << i;
        EXPECT_EQ(again[i].members, report[i].members) << "case " << i;
        EXPECT_EQ(again[i].feature, report[i].feature) << "case " << i;
        EXPECT_EQ(m_access.reportList()[i].members, report[i].members) << "case " << i;
    }
}

// The kept report list is a snapshot: changing the table does not alter it until getClusterInfo
// runs again.
TEST_F(StoreTest, ReportReflectsTheTableAtTheLastReport) {
    m_system.getClusterInfo();
    m_access.setClusterTable({{2, makeCluster(2, {1, 2}, {}, 0)}});
    // Still the record of the unclustered entry from the first report, although the table now
    // holds only cluster 2.
    ASSERT_EQ(m_access.reportList().size(), 1u);
    EXPECT_EQ(m_access.reportList()[0].id, -1);
    const std::vector<clusterinfo> report = m_system.getClusterInfo();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].id, 2);
}

}  // namespace
