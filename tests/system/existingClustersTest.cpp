#include <gtest/gtest.h>

#include <map>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/FaceClusteringSystemAccess.h"
#include "common/FailingAllocation.h"
#include "double/ModelDouble.h"
#include "system/FaceClusteringSystem.h"

namespace {

using modeldouble::faceFeature;

// Raw matching scores at the merge's bars: 0.8 gives exactly the join
// similarity 0.9, 0.74 exactly the link similarity 0.87; the next float down
// misses each bar.
constexpr float kJoin = 0.8f;
constexpr float kJustBelowJoin = 0.79999983f;
constexpr float kLink = 0.74f;
constexpr float kJustBelowLink = 0.73999989f;
constexpr float kUnlike = -1.0f;

// Faces of this request are rows 0 .. n-1 with feature index i and face id
// 10 + i; an existing cluster's feature has an index of 100 or more. Scores
// between two feature indices are set per pair and default to unlike.
class MergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        modeldouble::reset();
        m_model.NX_FM_Init("");
        m_system.init(&m_model);
        modeldouble::setMatcher([this](const float* a, const float* b) {
            const auto it = m_scores.find({static_cast<int>(a[0]), static_cast<int>(b[0])});
            return it == m_scores.end() ? kUnlike : it->second;
        });
    }

    void loadFaces(int n) {
        for (int i = 0; i < n; ++i) {
            std::vector<float> f = faceFeature(i);
            m_system.loadFeatureVector(f.data(), 10 + i);
        }
    }

    void score(int a, int b, float m) {
        m_scores[{a, b}] = m;
        m_scores[{b, a}] = m;
    }

    // The last refinement's clusters: label -> member rows.
    void requestClusters(const RowsByLabel& rows) { m_access.setPassClusters(rows); }

    static clusterinfo existing(int id, std::vector<int> members, int featureIndex, int rep) {
        clusterinfo r;
        r.id = id;
        r.members.assign(members.begin(), members.end());
        if (featureIndex >= 0) {
            const std::vector<float> f = faceFeature(featureIndex);
            r.feature.assign(f.begin(), f.end());
        }
        r.representativeId = rep;
        return r;
    }

    // "key:id [members] f<feature index or -> r<representative id>" per entry.
    std::string table() const {
        std::ostringstream out;
        for (const auto& entry : m_access.clusterTable()) {
            const Cluster& c = entry.second;
            out << entry.first << ":" << c.id << " [";
            for (std::size_t i = 0; i < c.members.size(); ++i)
                out << (i ? "," : "") << c.members[i];
            out << "] f";
            if (c.feature.empty())
                out << "-";
            else
                out << c.feature[0] << (c.feature.size() == 256 ? "" : "?");
            out << " r" << c.representativeId << "\n";
        }
        return out.str();
    }

    NXFM m_model{};
    FaceClusteringSystem m_system;
    FaceClusteringSystemAccess m_access{m_system};
    std::map<std::pair<int, int>, float> m_scores;
};

TEST_F(MergeTest, WithoutExistingClustersKeepsLabelsAndLinksNothing) {
    loadFaces(4);
    // A kernel that makes row 2 the representative of cluster 0.
    m_access.setKernel(Mat<float>{{1, 0, 0, 0}, {0, 1, 0.6f, 0}, {0, 0.6f, 1, 0}, {0, 0, 0, 1}});
    requestClusters({{-1, {0}}, {0, {2, 1}}, {3, {3}}});
    score(2, 3, 1.0f);  // alike features are not linked without existing clusters

    m_system.mergeInitialCluster({});

    EXPECT_EQ(table(),
              "-1:-1 [10] f- r0\n"
              "0:0 [12,11] f2 r12\n"
              "3:3 [13] f3 r13\n");
    EXPECT_EQ(modeldouble::calls().match, 0);
}

TEST_F(MergeTest, OnlyAnUnclusteredRecordGathersFacesAndNewClustersAreLinkedAndNumbered) {
    loadFaces(5);
    m_access.setKernel(Mat<float>(5, Vec<float>(5, 1.0f)));
    requestClusters({{-1, {0}}, {0, {1, 2}}, {1, {3}}, {2, {4}}});
    score(1, 4, kLink);  // representatives of new clusters 0 and 2

    m_system.mergeInitialCluster({existing(-1, {500, 501}, -1, 7)});

    EXPECT_EQ(table(),
              "-1:-1 [500,501,10] f- r-1\n"
              "0:0 [11,12,14] f1 r11\n"
              "1:1 [13] f3 r13\n");
}

TEST_F(MergeTest, UnlinkedClustersKeepTheirOrderAndAreNumberedWithoutGaps) {
    loadFaces(3);
    m_access.setKernel(Mat<float>(3, Vec<float>(3, 1.0f)));
    requestClusters({{0, {0}}, {1, {1, 2}}});

    m_system.mergeInitialCluster({existing(5, {600}, 105, 600), existing(0, {700, 701}, 100, 701)});

    // New ids 6 and 7 come after the existing 0 and 5; the numbering closes the gap.
    EXPECT_EQ(table(),
              "0:0 [700,701] f100 r701\n"
              "1:1 [600] f105 r600\n"
              "2:2 [10] f0 r10\n"
              "3:3 [11,12] f1 r11\n");
}

TEST_F(MergeTest, UnclusteredFacesJoinEveryExistingClusterAtTheJoinBar) {
    loadFaces(3);
    m_access.setKernel(Mat<float>(3, Vec<float>(3, 0.0f)));
    requestClusters({{-1, {0, 1, 2}}});
    score(0, 100, kJoin);
    score(0, 101, kJoin);
    score(1, 101, kJustBelowJoin);
    score(2, 101, 0.95f);
    score(100, 101, kJustBelowLink);

    m_system.mergeInitialCluster({existing(0, {}, 100, 700), existing(1, {701}, 101, 701)});

    EXPECT_EQ(table(),
              "-1:-1 [11] f- r0\n"
              "0:0 [10] f100 r700\n"
              "1:1 [701,10,12] f101 r701\n");
    // Three faces against two clusters, then the one pair of clusters.
    EXPECT_EQ(modeldouble::calls().match, 3 * 2 + 1);
}

TEST_F(MergeTest, LinkedClustersFuseMembersInKeyOrderWithARepresentativeAmongTheirFeatures) {
    loadFaces(3);
    m_access.setKernel(Mat<float>(3, Vec<float>(3, 1.0f)));
    requestClusters({{-1, {0}}, {0, {1, 2}}});
    score(0, 100, kJoin);
    score(0, 101, kJoin);
    // Existing 0 and 1 (both joined by face 10) and the new cluster
    // (representative row 1) all link; feature 100 is the most alike to the
    // other two, so it stands for the fused group although it is not first.
    score(100, 101, 0.9f);
    score(1, 100, 0.9f);
    score(1, 101, kLink);

    m_system.mergeInitialCluster({existing(0, {700}, 100, 700), existing(1, {701}, 101, 701)});

    EXPECT_EQ(table(), "0:0 [700,10,701,10,11,12] f100 r700\n");
}

TEST_F(MergeTest, LinkingIsOnePassOverMarksAsTheyStand) {
    loadFaces(1);
    m_access.setKernel(Mat<float>{{1}});
    requestClusters({{-1, {0}}});
    score(101, 104, kLink);
    score(102, 103, kLink);
    score(103, 104, kLink);

    m_system.mergeInitialCluster({existing(1, {1}, 101, 1), existing(2, {2}, 102, 2),
                                  existing(3, {3}, 103, 3), existing(4, {4}, 104, 4)});

    // 4 takes mark 1, 3 takes mark 2, then 3 takes mark 1 from 4: the groups
    // are {1, 3, 4} and {2}. In the fused group feature 104 is linked to both
    // others, so it stands for the group.
    EXPECT_EQ(table(),
              "-1:-1 [10] f- r0\n"
              "0:0 [1,3,4] f104 r4\n"
              "1:1 [2] f102 r2\n");
}

TEST_F(MergeTest, ExistingRecordsAreTakenOverAsGiven) {
    loadFaces(1);
    m_access.setKernel(Mat<float>{{1}});
    requestClusters({{0, {0}}});
    score(0, 101, kLink);  // the new cluster links with the memberless record 2

    m_system.mergeInitialCluster(
        {existing(2, {800}, 100, 800), existing(2, {}, 101, 801), existing(-1, {900}, 102, 5)});

    // The later record 2 replaced the earlier; the new cluster got id 3.
    EXPECT_EQ(table(),
              "-1:-1 [900] f- r-1\n"
              "0:0 [10] f0 r10\n");
}

TEST_F(MergeTest, AnEmptyTableIsLeftAlone) {
    loadFaces(1);
    requestClusters({});
    m_access.setClusterTable({});
    m_system.mergeInitialCluster({existing(0, {1}, 100, 1)});
    EXPECT_TRUE(m_access.clusterTable().empty());
    EXPECT_EQ(modeldouble::calls().match, 0);
}

// Each single allocation of a merge that fuses two groups fails in turn, the
// buffer of each group's features among them: the merge then throws, and the
// table is as it was, never the working table of a merge stopped half-way.
// Only a failed group buffer writes the log line.
TEST_F(MergeTest, AFailedAllocationLeavesTheTableAsItWas) {
    const std::vector<clusterinfo> records = {
        existing(0, {700}, 100, 700), existing(1, {701}, 101, 701), existing(2, {702}, 102, 702)};
    Cluster previous;
    previous.id = 4;
    previous.members = Vec<int>{40, 41};
    const auto prepare = [&] {
        SetUp();
        loadFaces(3);
        m_access.setKernel(Mat<float>(3, Vec<float>(3, 1.0f)));
        requestClusters({{-1, {0, 1}}, {0, {2}}});
        m_access.setClusterTable({{4, previous}});
    };
    score(0, 100, kJoin);
    score(100, 101, kLink);  // group {0, 1}
    score(2, 102, kLink);    // group {2, the new cluster 3}

    prepare();
    m_system.mergeInitialCluster(records);
    const std::string expected = table();
    ASSERT_EQ(expected,
              "-1:-1 [11] f- r0\n"
              "0:0 [700,10,701] f100 r700\n"
              "1:1 [702,12] f2 r12\n");  // feature 2 sorts first in the store

    int logged = 0;
    bool reachedTheEnd = false;
    for (long skip = 0; skip < 2000 && !reachedTheEnd; ++skip) {
        prepare();
        bool threw = false;
        bool failed = false;
        testing::internal::CaptureStderr();
        {
            failalloc::FailingAllocation fail(skip, false);
            try {
                m_system.mergeInitialCluster(records);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            failed = fail.disarm();
        }
        const std::string log = testing::internal::GetCapturedStderr();
        const bool wrote = log.find("malloc fail!!!(in mergeCluster)") != std::string::npos;
        if (wrote) {
            ++logged;
            EXPECT_NE(log.find("FC_Native"), std::string::npos) << "skip " << skip << ": " << log;
        }
        if (!failed) {
            reachedTheEnd = true;
            EXPECT_FALSE(threw);
            EXPECT_EQ(table(), expected);
            continue;
        }
        EXPECT_TRUE(threw) << "skip " << skip;
        EXPECT_EQ(table(), "4:4 [40,41] f- r0\n")
            << "skip " << skip << (wrote ? ", group buffer" : "");
    }
    EXPECT_TRUE(reachedTheEnd);
    EXPECT_EQ(logged, 2) << "one log line for each group whose buffer failed";
}

}  // namespace
