/*
 * Runs whole clustering requests on a FaceClusteringSystem whose matching is answered by the model
 * double. The tests load faces, call clusteringFace, then read the cluster table, kernel and
 * feature store through the access object and the match calls through the double. Key -1 of the
 * table gathers faces left without a cluster, while the clusters in these tests are numbered from
 * 0. A request is expected to use up the loaded faces, so the store must be empty afterwards, even
 * when the request throws.
 */
#include <gtest/gtest.h>

#include <new>
#include <utility>
#include <vector>

#include "common/FaceClusteringSystemAccess.h"
#include "double/ModelDouble.h"
#include "system/FaceClusteringSystem.h"

namespace {

using modeldouble::faceFeature;

// Faces are loaded in index order with id 50 + index, so row i is face i.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        modeldouble::reset();
        m_model.NX_FM_Init("");
        m_system.init(&m_model);
    }

    void loadFaces(int first, int n) {
        for (int i = first; i < first + n; ++i) {
            std::vector<float> f = faceFeature(i);
            m_system.loadFeatureVector(f.data(), 50 + i);
        }
    }

    // Empty here still means one feature matrix, with no rows in it. The size is asserted before
    // [0] is read; a failed ASSERT leaves only this helper, and the calling test goes on.
    void expectStoreEmpty(const char* when) {
        EXPECT_TRUE(m_system.faces().empty()) << when;
        ASSERT_EQ(m_access.featureMatrices().size(), 1u) << when;
        EXPECT_TRUE(m_access.featureMatrices()[0].empty()) << when;
        EXPECT_TRUE(m_access.kernel().empty()) << when;
    }

    // A missing key gives an empty vector, so an absent cluster and one without members look the
    // same here; tests that care check the table itself.
    std::vector<int> members(int key) const {
        const auto it = m_access.clusterTable().find(key);
        if (it == m_access.clusterTable().end()) return {};
        return std::vector<int>(it->second.members.begin(), it->second.members.end());
    }

    NXFM m_model{};
    FaceClusteringSystem m_system;
    FaceClusteringSystemAccess m_access{m_system};
};

TEST_F(PipelineTest, WithoutFacesTheTableIsKeptAndTheExistingClustersIgnored) {
    Cluster previous;
    previous.id = 4;
    previous.members = {7, 8};
    // The preset entry uses key 4 and the request's cluster id 0, so a merge or a replaced table
    // would show up as a different key or as member 9.
    m_access.setClusterTable({{4, previous}});
    clusterinfo known;
    known.id = 0;
    known.members = {9};
    known.feature = Vec<float>(256, 0.5f);

    m_system.clusteringFace({known});

    ASSERT_EQ(m_access.clusterTable().size(), 1u);
    EXPECT_EQ(members(4), (std::vector<int>{7, 8}));
    EXPECT_EQ(modeldouble::calls().match, 0);
    expectStoreEmpty("after a request without faces");
}

TEST_F(PipelineTest, OneFaceIsClusteredWithoutAnyMatchingCall) {
    loadFaces(0, 1);
    m_system.clusteringFace({});
    EXPECT_EQ(modeldouble::calls().match, 0);
    EXPECT_EQ(members(-1), (std::vector<int>{50}));
    expectStoreEmpty("after one face");
}

TEST_F(PipelineTest, TheKernelIsBuiltOnceAndCoMembersOfTheFirstPassCountAsIdentical) {
    // Faces 0, 1, 2 are one person; 1 and 2 are the closest pair, so on the
    // built kernel face 1 would stand for the cluster. Once the first pass
    // raised the three to 1.0 all means are equal and the first row wins.
    // Face 3 is alone.
    modeldouble::setScoreTable(modeldouble::scoresFromKernel({{1, 0.9f, 0.9f, 0.3f},
                                                              {0.9f, 1, 0.95f, 0.3f},
                                                              {0.9f, 0.95f, 1, 0.3f},
                                                              {0.3f, 0.3f, 0.3f, 1}}));
    loadFaces(0, 4);
    m_system.clusteringFace({});

    EXPECT_EQ(modeldouble::calls().match, 4 * 3 / 2) << "one kernel, no merge calls";
    const std::vector<std::pair<float, float>> pairs = {{0, 1}, {0, 2}, {0, 3},
                                                        {1, 2}, {1, 3}, {2, 3}};
    EXPECT_EQ(modeldouble::calls().matchLog, pairs);

    ASSERT_EQ(m_access.clusterTable().size(), 2u);
    EXPECT_EQ(members(-1), (std::vector<int>{53}));
    const auto cluster = m_access.clusterTable().find(0);
    ASSERT_NE(cluster, m_access.clusterTable().end());
    EXPECT_EQ(cluster->second.id, 0);
    EXPECT_EQ(std::vector<int>(cluster->second.members.begin(), cluster->second.members.end()),
              (std::vector<int>{50, 51, 52}));
    // Id 50 is face 0. Over the three members the built kernel has row means of about 0.933 for
    // face 0 and 0.95 for faces 1 and 2, so id 51 here would mean the unraised kernel chose the
    // representative.
    EXPECT_EQ(cluster->second.representativeId, 50);
    EXPECT_EQ(std::vector<float>(cluster->second.feature.begin(), cluster->second.feature.end()),
              faceFeature(0));
    expectStoreEmpty("after the request");
}

TEST_F(PipelineTest, EachRequestClustersOnlyItsOwnFacesAndMergesTheExistingClusters) {
    // Faces 0..2 and 10..12 are one person each; face 20 is of the first.
    const auto person = [](float index) {
        // Integer division groups the indices: 0..2 give 0, 10..12 give 1, and 20 gives 2, which
        // is mapped back to person 0.
        const int tens = static_cast<int>(index) / 10;
        return tens == 2 ? 0 : tens;
    };
    modeldouble::setMatcher([person](const float* a, const float* b) {
        return person(a[0]) == person(b[0]) ? 0.9f : -0.5f;
    });
    loadFaces(0, 3);
    m_system.clusteringFace({});
    ASSERT_EQ(members(0), (std::vector<int>{50, 51, 52}));
    // Copied by value, because at() refers into the table that the second request changes.
    const Cluster first = m_access.clusterTable().at(0);

    // The second request: another person and one face of the first.
    loadFaces(10, 3);
    loadFaces(20, 1);
    clusterinfo known;
    known.id = 0;
    known.members = first.members;
    known.feature = first.feature;
    known.representativeId = first.representativeId;
    m_system.clusteringFace({known});

    EXPECT_EQ(members(0), (std::vector<int>{50, 51, 52, 70})) << "face 20 joined its person";
    EXPECT_EQ(members(1), (std::vector<int>{60, 61, 62})) << "the new person follows";
    EXPECT_EQ(m_access.clusterTable().count(-1), 0u);
    expectStoreEmpty("after the second request");
}

TEST_F(PipelineTest, TheStoreIsEmptiedAlsoWhenTheRequestFails) {
    // Throws on the first match call. Three faces are loaded because a single face causes no match
    // call, and so nothing would be thrown.
    modeldouble::setMatcher([](const float*, const float*) -> float { throw std::bad_alloc(); });
    loadFaces(0, 3);
    EXPECT_THROW(m_system.clusteringFace({}), std::bad_alloc);
    expectStoreEmpty("after a failed request");
}

}  // namespace
