/*
 * Tests how a cluster's representative feature is chosen and how a match score becomes a
 * recommendation, with a model double supplying the scores. One form of getClusterFeature works on
 * rows of faces already loaded and reads a kernel that the test sets directly. The other takes raw
 * features, replaces the stored faces with them and builds the kernel through the matcher before
 * choosing. The double's matcher and call log are shared between tests, so they are reset before
 * each one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/FaceClusteringSystemAccess.h"
#include "double/ModelDouble.h"
#include "system/FaceClusteringSystem.h"

namespace {

using modeldouble::faceFeature;

// A system on an initialised model double with faces 0 .. n-1 loaded in index
// order, so that row i holds faceFeature(i) and the face id ids[i].
class ClusterFeatureTest : public ::testing::Test {
protected:
    // The table tests also call this at the start of each case, on the same m_system, so that
    // matcher settings and call counts do not carry over.
    void SetUp() override {
        modeldouble::reset();
        m_model = NXFM{};
        m_model.NX_FM_Init("");
        m_system.init(&m_model);
    }

    void loadFaces(const std::vector<int>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::vector<float> f = faceFeature(static_cast<int>(i));
            m_system.loadFeatureVector(f.data(), ids[i]);
        }
    }

    static Mat<float> toMat(const std::vector<std::vector<float>>& rows) {
        Mat<float> m;
        for (const auto& r : rows) m.emplace_back(r.begin(), r.end());
        return m;
    }

    NXFM m_model{};
    FaceClusteringSystem m_system;
    // Declared after m_system because it is initialised from it, and members are initialised in
    // the order of their declaration.
    FaceClusteringSystemAccess m_access{m_system};
};

TEST_F(ClusterFeatureTest, ClusterFormChoosesTheMemberMostSimilarToTheOthers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A row's score is its mean similarity to the other given rows, and only a greater mean
    // replaces the first given row. In the third case the means are 0.65, 0.7 and 0.85, so row 2
    // wins. Where only rows 1, 2 and 3 are given, their means are 0.3, 0.2 and 0.2; counting
    // column 0 as well would put row 3 ahead.
    struct {
        const char* what;
        std::vector<std::vector<float>> kernel;
        std::vector<int> rows;
        // A row of the store, not a position in rows. The last two cases hang on float rounding:
        // in the first of them rows 1 and 3 add up to about 1.4468447 and 1.4468449 without the
        // diagonal, a lead for row 3 that is lost once the diagonal's 1 is part of the sum.
        // Rewriting the arithmetic in an equivalent form can therefore change the chosen face.
        int expectedRow;
    } cases[] = {
        {"one member: no kernel entry is read", {}, {2}, 2},
        {"two members at 0.9: both means 0.9, the first given wins",
         {{1, 0.9f}, {0.9f, 1}},
         {1, 0},
         1},
        {"the best mean wins even when given last",
         {{1, 0.5f, 0.8f}, {0.5f, 1, 0.9f}, {0.8f, 0.9f, 1}},
         {0, 1, 2},
         2},
        {"members unrelated on the kernel: the first given stands for them",
         {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
         {2, 0, 1},
         2},
        {"NaN means never win", {{1, nan, nan}, {nan, 1, nan}, {nan, nan, 1}}, {1, 2, 0}, 1},
        {"only the given rows count",
         {{1, 0.2f, 0.9f, 0.95f},
          {0.2f, 1, 0.3f, 0.3f},
          {0.9f, 0.3f, 1, 0.1f},
          {0.95f, 0.3f, 0.1f, 1}},
         {1, 2, 3},
         1},
        // Found by search: a sum that skips the diagonal, instead of the full
        // row sum minus the diagonal, rounds row 3 ahead.
        {"the full row sum minus the diagonal",
         {{1, 0.361125171f, 0.0821070075f, 0.176869392f},
          {0.361125171f, 1, 0.422427118f, 0.663292408f},
          {0.0821070075f, 0.422427118f, 1, 0.606683075f},
          {0.176869392f, 0.663292408f, 0.606683075f, 1}},
         {0, 1, 2, 3},
         1},
        // Found by search: dividing by 5 instead of multiplying by the
        // single-precision reciprocal rounds row 3 ahead.
        {"a product with the reciprocal of b - 1",
         {{1, 0.0408163667f, 0.961028755f, 0.217443883f, 0.650537193f, 0.796750486f},
          {0.0408163667f, 1, 0.819558442f, 0.764938891f, 0.40868634f, 0.170224607f},
          {0.961028755f, 0.819558442f, 1, 0.544558883f, 0.0353149772f, 0.506967425f},
          {0.217443883f, 0.764938891f, 0.544558883f, 1, 0.448001325f, 0.892485917f},
          {0.650537193f, 0.40868634f, 0.0353149772f, 0.448001325f, 1, 0.123241365f},
          {0.796750486f, 0.170224607f, 0.506967425f, 0.892485917f, 0.123241365f, 1}},
         {0, 1, 2, 3, 4, 5},
         2},
    };
    int i = 0;
    for (const auto& c : cases) {
        SetUp();
        // Ids are offset from the rows by 70, so a row number returned in place of an id shows up.
        // Six faces are loaded even where the kernel is smaller, because only the given rows are
        // looked up.
        const std::vector<int> ids = {70, 71, 72, 73, 74, 75};
        loadFaces(ids);
        m_access.setKernel(toMat(c.kernel));

        Cluster cluster;
        m_system.getClusterFeature(cluster, Vec<int>(c.rows.begin(), c.rows.end()));

        // Members keep the order in which the rows were given: rows 1, 0 become ids 71, 70.
        std::vector<int> expectedMembers;
        for (int r : c.rows) expectedMembers.push_back(ids[r]);
        EXPECT_EQ(std::vector<int>(cluster.members.begin(), cluster.members.end()), expectedMembers)
            << "case " << i << ": " << c.what;
        EXPECT_EQ(cluster.representativeId, ids[c.expectedRow]) << "case " << i << ": " << c.what;
        const std::vector<float> expected = faceFeature(c.expectedRow);
        EXPECT_EQ(std::vector<float>(cluster.feature.begin(), cluster.feature.end()), expected)
            << "case " << i << ": " << c.what;
        EXPECT_EQ(cluster.id, 0) << "case " << i << ": the id is the caller's";
        ++i;
    }
}

TEST_F(ClusterFeatureTest, ClusterFormWithoutMembersLeavesTheClusterWithoutFeature) {
    loadFaces({5});
    Cluster cluster;
    // A marker that must survive, since without members there is no face to name.
    cluster.representativeId = 9;
    m_system.getClusterFeature(cluster, Vec<int>());
    EXPECT_TRUE(cluster.members.empty());
    EXPECT_TRUE(cluster.feature.empty());
    EXPECT_EQ(cluster.representativeId, 9);
}

TEST_F(ClusterFeatureTest, FeatureSetChoosesAmongStoreRowsAndKeepsEachFeaturesId) {
    // Given in the order 2, 0, 1; the store sorts them 0, 1, 2. All pairs
    // score alike, so the first store row (feature 0, id 11) wins, not the
    // first given.
    std::vector<float> features;
    for (int index : {2, 0, 1}) {
        const std::vector<float> f = faceFeature(index);
        features.insert(features.end(), f.begin(), f.end());
    }
    // Every pair gets the kernel value (0.6 + 1) / 2 = 0.8, so all means tie and only the order of
    // the rows decides.
    modeldouble::setMatcher([](const float*, const float*) { return 0.6f; });
    int representative = -5;
    const Vec<float> result =
        m_system.getClusterFeature(features.data(), 3, Vec<int>{12, 11, 13}, &representative);

    EXPECT_EQ(representative, 11);
    EXPECT_EQ(std::vector<float>(result.begin(), result.end()), faceFeature(0));
    // Three features form the pairs 0-1, 0-2 and 1-2, and each is matched once.
    EXPECT_EQ(modeldouble::calls().match, 3);
    // The store keeps the set and its kernel for the caller.
    ASSERT_EQ(m_system.faces().size(), 3u);
    // The ids were given as 12, 11, 13 for features 2, 0, 1. Sorting the features has to move the
    // ids with them, which gives 11, 13, 12.
    EXPECT_EQ(m_system.faces()[0].id, 11);
    EXPECT_EQ(m_system.faces()[1].id, 13);
    EXPECT_EQ(m_system.faces()[2].id, 12);
    ASSERT_EQ(m_access.kernel().size(), 3u);
    EXPECT_EQ(m_access.kernel()[0][1], (0.6f + 1.0f) * 0.5f);
}

TEST_F(ClusterFeatureTest, FeatureSetOfOneOrNoneResetsTheStoreWithoutMatching) {
    std::vector<float> single = faceFeature(4);
    // Marks the last of the 256 values, so a copy that stops short is noticed.
    single[255] = 3.5f;
    struct {
        const char* what;
        float* features;
        int count;
        bool expectCopy;
    } cases[] = {
        {"one feature: a copy of it", single.data(), 1, true},
        {"null array", nullptr, 3, false},
        {"count 0", single.data(), 0, false},
        {"negative count", single.data(), -2, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SetUp();
        // Faces are loaded first so that the emptying of the store can be seen, even for a null
        // array or a count that is not positive.
        loadFaces({1, 2});
        int representative = 42;
        const Vec<float> result =
            m_system.getClusterFeature(c.features, c.count, Vec<int>{7}, &representative);
        if (c.expectCopy)
            EXPECT_EQ(std::vector<float>(result.begin(), result.end()), single) << "case " << i;
        else
            EXPECT_TRUE(result.empty()) << "case " << i;
        EXPECT_EQ(representative, 42) << "case " << i << ": id output not written";
        EXPECT_TRUE(m_system.faces().empty()) << "case " << i << ": " << c.what;
        // The reset leaves one empty matrix in the list, not an empty list.
        ASSERT_EQ(m_access.featureMatrices().size(), 1u) << "case " << i;
        EXPECT_TRUE(m_access.featureMatrices()[0].empty()) << "case " << i;
        EXPECT_EQ(modeldouble::calls().match, 0) << "case " << i;
        ++i;
    }
}

TEST_F(ClusterFeatureTest, FeatureSetWithoutIdsNumbersTheFeaturesAndSparesTheStoreOnNull) {
    loadFaces({1, 2});
    // Unlike the form with an id output, this one returns before it touches the store when there
    // is nothing to choose from.
    EXPECT_TRUE(m_system.getClusterFeature(nullptr, 2).empty());
    EXPECT_TRUE(m_system.getClusterFeature(faceFeature(0).data(), 0).empty());
    EXPECT_EQ(m_system.faces().size(), 2u) << "null or no count leaves the loaded faces";

    // Feature 1 is the one alike to both others.
    modeldouble::setScoreTable({{1, -1, 0.9f}, {-1, 1, 0.9f}, {0.9f, 0.9f, 1}});
    std::vector<float> features;
    for (int index : {0, 1, 2}) {
        const std::vector<float> f = faceFeature(index);
        features.insert(features.end(), f.begin(), f.end());
    }
    const Vec<float> result = m_system.getClusterFeature(features.data(), 3);
    // Kernel entries are (score + 1) / 2, so rows 0 and 1 average (0 + 0.95) / 2 = 0.475, while
    // row 2 averages 0.95 and is chosen.
    EXPECT_EQ(std::vector<float>(result.begin(), result.end()), faceFeature(2));
    ASSERT_EQ(m_system.faces().size(), 3u);
    // Without given ids, each feature's position in the input becomes its id.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m_system.faces()[i].id, i) << "face " << i;
}

// The score maps to 511.5 * score + 511.5, cut to an integer and capped at 1023; results below 921
// are reported as -1. Converting infinity or NaN to int is undefined in C++, so those scores have
// to be settled before the cut.
TEST(RecommendCluster, MapsTheScoreOntoTheRecommendationScale) {
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        float score;
        int expected;
        const char* why;
    } cases[] = {
        {1.0f, 1023, "511.5 + 511.5 = 1023"},
        {0.81f, 925, "925.8 truncates to 925"},
        {0.8f, -1, "920.7 truncates to 920, below the bar"},
        {0.8007f, 921, "921.06: the lowest reported score"},
        {-1.0f, -1, "0 is below the bar"},
        {0.0f, -1, "511 is below the bar"},
        {1.002f, 1023, "1024.02: capped"},
        {50.0f, 1023, "far above the range: capped"},
        {-50.0f, -1, "far below the range"},
        {inf, 1023, "infinity: capped"},
        {-inf, -1, "minus infinity"},
        {std::numeric_limits<float>::quiet_NaN(), -1, "NaN is never recommended"},
    };
    modeldouble::reset();
    NXFM model{};
    model.NX_FM_Init("");
    FaceClusteringSystem system;
    system.init(&model);
    std::vector<float> cluster = faceFeature(3);
    std::vector<float> face = faceFeature(8);
    int i = 0;
    for (const auto& c : cases) {
        const float score = c.score;
        // The matcher ignores its inputs and returns the case's score, captured by value.
        modeldouble::setMatcher([score](const float*, const float*) { return score; });
        EXPECT_EQ(system.recommendCluster(cluster.data(), face.data(), 0), c.expected)
            << "case " << i << ": " << c.why;
        ++i;
    }
    // Calling back() on an empty vector is undefined, so this check must stop the test first. The
    // log identifies the features by number: 3 is the cluster's, 8 the face's.
    ASSERT_FALSE(modeldouble::calls().matchLog.empty());
    EXPECT_EQ(modeldouble::calls().matchLog.back(), std::make_pair(3.0f, 8.0f))
        << "the cluster's feature is matched first";
}

}  // namespace
