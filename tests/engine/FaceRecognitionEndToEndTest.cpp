#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "double/ModelDouble.h"
#include "engine/FaceRecognition.h"

namespace {

using modeldouble::faceFeature;

// Feature index -> person. Faces of one person score 0.9, all others -0.3.
// Each loner is a person of its own.
const std::map<int, int> kPersonOf = {
    {0, 1},   {1, 1},  {2, 1},  {3, 1},           // A
    {4, 2},   {5, 2},  {6, 2},  {7, 2},           // B
    {8, 3},   {9, 3},  {10, 3},                   // C
    {11, 90},                                     // a loner
    {20, 1},                                      // A again, alone in its request
    {21, 2},  {22, 2}, {23, 2},                   // B again
    {24, 4},  {25, 4}, {26, 4},                   // D, new
    {27, 91},                                     // another loner
    {40, 5},  {41, 5}, {42, 5}, {30, 6}, {31, 7}  // E, and faces loaded in vain
};
constexpr int kIdBase = 1000;  // face id = kIdBase + feature index

struct Reported {
    std::vector<int> members;
    int representativeId;
    std::vector<float> feature;
};

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        modeldouble::reset();
        modeldouble::setMatcher([](const float* a, const float* b) {
            return kPersonOf.at(static_cast<int>(a[0])) == kPersonOf.at(static_cast<int>(b[0]))
                       ? 0.9f
                       : -0.3f;
        });
        char config[] = "model";
        ASSERT_EQ(m_engine.itf_tov_Init(config), 256);
    }
    void TearDown() override {
        m_engine.itf_tov_releaseClusterInfo(&m_list);
        m_engine.itf_tov_Release();
    }

    void load(std::vector<int> indices) {
        for (int index : indices) {
            std::vector<float> f = faceFeature(index);
            ASSERT_EQ(m_engine.itf_tov_loadFaceFeature(f.data(), kIdBase + index), 1);
        }
    }

    static std::vector<int> ids(std::vector<int> indices) {
        for (int& i : indices) i += kIdBase;
        return indices;
    }

    // Reads the result into m_list (released first) and returns it by id.
    std::map<int, Reported> result() {
        m_engine.itf_tov_releaseClusterInfo(&m_list);
        const int count = m_engine.itf_tov_getClusterInfo(&m_list);
        EXPECT_EQ(count, m_list.count);
        std::map<int, Reported> byId;
        for (int i = 0; i < m_list.count; ++i) {
            const itf_tov_clusteritem& item = m_list.items[i];
            EXPECT_EQ(byId.count(item.id), 0u) << "ids are unique";
            Reported& r = byId[item.id];
            r.members.assign(item.members, item.members + item.memberCount);
            r.representativeId = item.representativeId;
            if (item.feature != nullptr)
                r.feature.assign(item.feature, item.feature + item.featureLength);
        }
        return byId;
    }

    static std::vector<int> sorted(std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    // The cluster whose members are those faces, in any order; -2 if none.
    static int idOfPerson(const std::map<int, Reported>& clusters, const std::vector<int>& faces) {
        for (const auto& c : clusters)
            if (sorted(c.second.members) == sorted(faces)) return c.first;
        return -2;
    }

    FaceRecognition m_engine;
    itf_tov_clusterinfo m_list{0, nullptr};
};

TEST_F(EndToEndTest, AGalleryIsClusteredIntoItsPersonsAndARepeatedRequestBuildsOnIt) {
    load({5, 0, 9, 11, 1, 6, 2, 10, 3, 7, 8, 4});  // load order does not matter
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    std::map<int, Reported> first = result();

    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[-1].members, ids({11}));
    EXPECT_EQ(first[-1].representativeId, -1);
    EXPECT_TRUE(first[-1].feature.empty());
    const int a = idOfPerson(first, ids({0, 1, 2, 3}));
    const int b = idOfPerson(first, ids({4, 5, 6, 7}));
    const int c = idOfPerson(first, ids({8, 9, 10}));
    EXPECT_EQ(sorted({a, b, c}), (std::vector<int>{0, 1, 2}));
    for (int id : {a, b, c}) {
        const Reported& r = first[id];
        ASSERT_NE(std::find(r.members.begin(), r.members.end(), r.representativeId),
                  r.members.end())
            << "cluster " << id;
        EXPECT_EQ(r.feature, faceFeature(r.representativeId - kIdBase)) << "cluster " << id;
    }
    EXPECT_EQ(modeldouble::calls().match, 12 * 11 / 2) << "no existing clusters: the kernel only";

    // Second request with the first result handed back.
    modeldouble::calls().match = 0;
    load({20, 21, 22, 23, 24, 25, 26, 27});
    ASSERT_EQ(m_engine.itf_tov_runClustering(&m_list), 1);
    std::map<int, Reported> second = result();

    ASSERT_EQ(second.size(), 5u);
    // The caller's unclustered faces first, then this request's.
    EXPECT_EQ(second[-1].members, ids({11, 27}));
    // The existing ids stay; face 20 joined A.
    std::vector<int> joined = first[a].members;
    joined.push_back(kIdBase + 20);
    EXPECT_EQ(second[a].members, joined);
    EXPECT_EQ(second[a].representativeId, first[a].representativeId);
    // B's new faces formed a cluster that was fused into B: existing members
    // first; the representative is chosen between the two clusters' features.
    std::vector<int> fused = first[b].members;
    ASSERT_EQ(second[b].members.size(), 7u);
    EXPECT_EQ(std::vector<int>(second[b].members.begin(), second[b].members.begin() + 4), fused);
    EXPECT_EQ(sorted(std::vector<int>(second[b].members.begin() + 4, second[b].members.end())),
              ids({21, 22, 23}));
    EXPECT_EQ(second[b].representativeId, first[b].representativeId);
    EXPECT_EQ(second[c].members, first[c].members);
    // The new person is numbered after the existing clusters.
    EXPECT_EQ(sorted(second[3].members), ids({24, 25, 26}));
    // Kernel 28, two unclustered faces against three clusters, ten cluster
    // pairs, and one fused pair.
    EXPECT_EQ(modeldouble::calls().match, 28 + 2 * 3 + 10 + 1);

    // A request without faces leaves the result and ignores the list.
    modeldouble::calls().match = 0;
    itf_tov_clusterinfo handedIn{0, nullptr};
    ASSERT_EQ(m_engine.itf_tov_getClusterInfo(&handedIn), 5);
    ASSERT_EQ(m_engine.itf_tov_runClustering(&handedIn), 1);
    m_engine.itf_tov_releaseClusterInfo(&handedIn);
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::map<int, Reported> third = result();
    ASSERT_EQ(third.size(), second.size());
    for (const auto& entry : second)
        EXPECT_EQ(third.at(entry.first).members, entry.second.members) << "cluster " << entry.first;
    EXPECT_EQ(modeldouble::calls().match, 0);
}

TEST_F(EndToEndTest, AClusterFeatureRequestReplacesTheLoadedFaces) {
    load({30, 31});
    std::vector<float> features;
    for (int index : {40, 41, 42}) {
        const std::vector<float> f = faceFeature(index);
        features.insert(features.end(), f.begin(), f.end());
    }
    float* representative = m_engine.itf_tov_getClusterFeature(features.data(), 3);
    ASSERT_NE(representative, nullptr);
    // All three are alike: the first of them stands for the set.
    EXPECT_EQ(std::vector<float>(representative, representative + 256), faceFeature(40));
    std::free(representative);

    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::map<int, Reported> clusters = result();
    EXPECT_EQ(clusters.size(), 1u) << "no unclustered faces: faces 30 and 31 are gone";
    ASSERT_EQ(clusters.count(0), 1u);
    EXPECT_EQ(clusters.at(0).members, (std::vector<int>{0, 1, 2}));
}

TEST_F(EndToEndTest, TheBestKnownClusterIsRecommendedForANewFace) {
    load({0, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    std::map<int, Reported> clusters = result();
    const int b = idOfPerson(clusters, ids({4, 5, 6, 7}));
    ASSERT_GE(b, 0);

    std::vector<float> newFace = faceFeature(22);  // a face of B
    EXPECT_EQ(m_engine.itf_tov_recommendCluster(&m_list, newFace.data(), 0), b);
    std::vector<float> stranger = faceFeature(27);
    EXPECT_EQ(m_engine.itf_tov_recommendCluster(&m_list, stranger.data(), 0), -1);
}

}  // namespace
