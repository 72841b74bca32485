// Real photos through the engine with the face network: each committed
// photo as a YUV 4:2:0 frame, its faces (the package's detection boxes)
// through itf_tov_extractFeature, their scores against the leader threshold
// and a clustering of them into persons.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/FaceRecognition.h"
#include "facenet/photoFixtures.h"

namespace {

// The leader grouping's threshold (0.7 on the kernel (m + 1) / 2, so m > 0.4)
// on the engine's score scale 511.5 + 511.5 m, truncated: a score above it
// joins.
constexpr int kLeaderScore = 716;

struct Face {
    std::string name;    // file#index
    std::string person;  // the two astronaut and the two cruise files are one person each
    std::vector<float> feature;
};

std::string personOf(const std::string& file, int index) {
    for (const char* person : {"astronaut", "cruise"})
        if (file.rfind(person, 0) == 0) return person;
    return file + "#" + std::to_string(index);
}

// Every fixture face's feature, extracted once for the tests of the suite.
std::vector<Face> extractAll() {
    FaceRecognition engine;
    std::string text = std::string("facenet-v1 threads=4 model=") + FC_TEST_FACENET_WEIGHTS;
    EXPECT_EQ(engine.itf_tov_Init(text.data()), 256);
    std::vector<Face> faces;
    for (const auto& photo : facetest::parity().at("photos")) {
        const std::string file = photo.at("file").get<std::string>();
        const facetest::Photo p = facetest::readPhoto(file);
        std::vector<unsigned char> frame = facetest::yuvFrame(p);
        int index = 0;
        for (const auto& face : photo.at("faces")) {
            const facenet::IntBox r = facetest::boxOf(face.at("rect"));
            const float* f = engine.itf_tov_extractFeature(frame.data(), 1, p.width, p.height,
                                                           {r.x, r.y, r.width, r.height});
            EXPECT_NE(f, nullptr) << file << " face " << index;
            if (f != nullptr)
                faces.push_back({file + "#" + std::to_string(index), personOf(file, index),
                                 std::vector<float>(f, f + 256)});
            ++index;
        }
    }
    engine.itf_tov_Release();
    return faces;
}

class RealPhotos : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_faces = new std::vector<Face>(extractAll()); }
    static void TearDownTestSuite() {
        delete s_faces;
        s_faces = nullptr;
    }
    void SetUp() override {
        std::string text = std::string("facenet-v1 model=") + FC_TEST_FACENET_WEIGHTS;
        ASSERT_EQ(m_engine.itf_tov_Init(text.data()), 256);
        m_faces = *s_faces;
    }
    void TearDown() override { m_engine.itf_tov_Release(); }

    int score(Face& a, Face& b) {
        return m_engine.itf_tov_compareFeature(a.feature.data(), b.feature.data());
    }

    static std::vector<Face>* s_faces;
    FaceRecognition m_engine;
    std::vector<Face> m_faces;
};
std::vector<Face>* RealPhotos::s_faces = nullptr;

// Different persons the network confuses on these photos: scores above the
// threshold in the package's own descriptors too (its cosine 0.937 and
// 0.914): two bearded young men of one low-resolution photo, and one of them
// with the smallest, least certain face of another.
const std::set<std::pair<std::string, std::string>> kConfused = {
    {"dlib-2008_002506.png#0", "dlib-2008_002506.png#1"},
    {"dlib-2008_002506.png#0", "demo-sample1.png#2"},
};

TEST_F(RealPhotos, SamePersonAboveTheLeaderThresholdOthersBelow) {
    ASSERT_GE(m_faces.size(), 10u);
    int same = 0, different = 0;
    for (std::size_t i = 0; i < m_faces.size(); ++i)
        for (std::size_t j = i + 1; j < m_faces.size(); ++j) {
            Face& a = m_faces[i];
            Face& b = m_faces[j];
            const int s = score(a, b);
            if (a.person == b.person) {
                EXPECT_GT(s, kLeaderScore) << a.name << " and " << b.name << ": one person";
                ++same;
            } else if (kConfused.count({a.name, b.name}) == 0) {
                EXPECT_LE(s, kLeaderScore) << a.name << " and " << b.name << ": two persons";
                ++different;
            } else {
                std::printf("confused: %s and %s score %d\n", a.name.c_str(), b.name.c_str(), s);
            }
        }
    EXPECT_EQ(same, 2);
    std::printf("real photos: %d same-person pairs, %d different-person pairs checked\n", same,
                different);
}

// BCubed F of a clustering against the persons: per face, the share of its
// cluster that is its person (precision) and of its person that is in its
// cluster (recall), averaged; a face in no cluster is a cluster of its own.
double bcubedF(const std::vector<std::string>& person, const std::vector<int>& cluster) {
    double precision = 0.0, recall = 0.0;
    const std::size_t n = person.size();
    for (std::size_t i = 0; i < n; ++i) {
        double both = 0.0, inCluster = 0.0, ofPerson = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const bool sameCluster = j == i || (cluster[i] >= 0 && cluster[j] == cluster[i]);
            const bool samePerson = person[j] == person[i];
            both += sameCluster && samePerson;
            inCluster += sameCluster;
            ofPerson += samePerson;
        }
        precision += both / inCluster;
        recall += both / ofPerson;
    }
    precision /= n;
    recall /= n;
    return 2 * precision * recall / (precision + recall);
}

TEST_F(RealPhotos, ClusterIntoTheirPersons) {
    for (std::size_t i = 0; i < m_faces.size(); ++i)
        ASSERT_EQ(m_engine.itf_tov_loadFaceFeature(m_faces[i].feature.data(), static_cast<int>(i)),
                  1);
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    itf_tov_clusterinfo list{0, nullptr};
    ASSERT_GE(m_engine.itf_tov_getClusterInfo(&list), 1);
    std::vector<int> cluster(m_faces.size(), -1);
    for (int c = 0; c < list.count; ++c)
        for (int k = 0; k < list.items[c].memberCount; ++k)
            cluster.at(list.items[c].members[k]) = list.items[c].id;
    m_engine.itf_tov_releaseClusterInfo(&list);

    std::vector<std::string> person;
    for (const Face& f : m_faces) person.push_back(f.person);
    std::map<std::string, std::set<int>> clustersOf;
    for (std::size_t i = 0; i < m_faces.size(); ++i) clustersOf[person[i]].insert(cluster[i]);
    for (const char* p : {"astronaut", "cruise"}) {
        ASSERT_EQ(clustersOf[p].size(), 1u) << p << "'s two faces in one cluster";
        EXPECT_GE(*clustersOf[p].begin(), 0) << p << "'s faces clustered";
    }
    const double f = bcubedF(person, cluster);
    std::printf("real photos: BCubed F %.3f over %zu faces\n", f, m_faces.size());
    // Every person apart: on these faces the clustering keeps the confused
    // pairs apart too.
    EXPECT_EQ(f, 1.0);
}

}  // namespace
