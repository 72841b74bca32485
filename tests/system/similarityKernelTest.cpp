/*
 * Checks updateKernelwithFeatureMatching on its own, without the clustering that normally follows
 * it. Scores come from a table or a matcher set on the model double, faces are loaded so that row
 * numbers and face indices agree, and build() fills the kernel that the access object then
 * exposes. An entry is (score + 1) / 2, the diagonal is 1 without a match call, and the lower
 * triangle copies the upper one. A later build must leave nothing of an earlier kernel.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "common/FaceClusteringSystemAccess.h"
#include "double/ModelDouble.h"
#include "system/FaceClusteringSystem.h"

namespace {

using modeldouble::faceFeature;

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { restart(); }

    // A fresh model double and an empty system, also between table rows.
    void restart() {
        // Resetting the double also starts its call counts again, which lets a table row check its
        // own number of matches.
        modeldouble::reset();
        m_model = NXFM{};
        m_model.NX_FM_Init("");
        m_system.init(&m_model);
    }

    // Faces 0 .. n-1 in index order, so that row i answers for score-table row i.
    void loadFaces(int n) {
        for (int i = 0; i < n; ++i) {
            std::vector<float> f = faceFeature(i);
            m_system.loadFeatureVector(f.data(), 100 + i);
        }
    }

    void build() {
        // Works on a copy of the stored matrices, so the argument is separate from the system's
        // own store during the call.
        std::vector<Mat<float>> features = m_access.featureMatrices();
        Mat<int> unused;
        m_system.updateKernelwithFeatureMatching(features, unused);
    }

    NXFM m_model{};
    FaceClusteringSystem m_system;
    FaceClusteringSystemAccess m_access{m_system};
};

// Stricter than ==, which would accept 0.0 and -0.0 as equal.
bool bitwiseEqual(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// For example, 0.8 becomes 0.9 and -1 becomes 0, while 2 and -3 become 1.5 and -1, outside the
// range 0 to 1.
TEST_F(KernelTest, EntriesAreHalfTheShiftedScoreWithoutClamping) {
    struct {
        const char* what;
        std::vector<std::vector<float>> scores;
        Mat<float> expected;
    } cases[] = {
        {"no faces", {}, {}},
        {"one face", {{0.3f}}, {{1.0f}}},
        {"score 0.8", {{0, 0.8f}, {0.8f, 0}}, {{1.0f, 0.9f}, {0.9f, 1.0f}}},
        {"score -1", {{0, -1.0f}, {-1.0f, 0}}, {{1.0f, 0.0f}, {0.0f, 1.0f}}},
        {"score 1", {{0, 1.0f}, {1.0f, 0}}, {{1.0f, 1.0f}, {1.0f, 1.0f}}},
        {"scores outside [-1, 1] are not clamped",
         {{0, 2.0f, -3.0f}, {2.0f, 0, 0}, {-3.0f, 0, 0}},
         {{1.0f, 1.5f, -1.0f}, {1.5f, 1.0f, 0.5f}, {-1.0f, 0.5f, 1.0f}}},
        {"the model's self score is never asked",
         {{0.0f, 0.5f}, {0.5f, -1.0f}},
         {{1.0f, 0.75f}, {0.75f, 1.0f}}},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        restart();
        modeldouble::setScoreTable(cases[i].scores);
        loadFaces(static_cast<int>(cases[i].scores.size()));
        build();
        const std::size_t n = cases[i].scores.size();
        EXPECT_EQ(m_access.kernel(), cases[i].expected) << "case " << i << ": " << cases[i].what;
        // The count is n * (n - 1) / 2, so three faces need 3 matches. As n is unsigned, the
        // conditional keeps n - 1 from wrapping round when there are no faces.
        EXPECT_EQ(modeldouble::calls().match, static_cast<int>(n * (n - (n > 0 ? 1 : 0)) / 2))
            << "case " << i;
        EXPECT_EQ(modeldouble::calls().misuse, 0) << "case " << i;
    }
}

TEST_F(KernelTest, AsksEachUpperPairOnceInRowOrderAndMirrorsIt) {
    // An asymmetric matcher: the lower triangle must be a copy of the upper
    // one, never a call with the features swapped.
    modeldouble::setMatcher([](const float* a, const float* b) {
        // Order matters to this formula: faces 1 and 2 score about -0.014, but swapped they score
        // about 0.156, so a second call for the lower triangle would be noticed.
        return 0.1f * a[0] - 0.07f * b[0] + 0.013f * a[0] * b[0];
    });
    const int n = 6;
    loadFaces(n);
    build();

    std::vector<std::pair<float, float>> expectedLog;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) expectedLog.emplace_back(float(i), float(j));
    EXPECT_EQ(modeldouble::calls().matchLog, expectedLog);

    const Mat<float>& k = m_access.kernel();
    ASSERT_EQ(k.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(k[i].size(), static_cast<std::size_t>(n));
        EXPECT_EQ(k[i][i], 1.0f) << "row " << i;
        for (int j = i + 1; j < n; ++j) {
            // Repeats the matcher's expression term by term, since regrouping float operations can
            // change the last bits and the comparison below is bitwise.
            const float m = 0.1f * float(i) - 0.07f * float(j) + 0.013f * float(i) * float(j);
            EXPECT_TRUE(bitwiseEqual(k[i][j], (m + 1.0f) * 0.5f)) << i << "," << j;
            EXPECT_TRUE(bitwiseEqual(k[j][i], k[i][j])) << i << "," << j;
        }
    }
}

TEST_F(KernelTest, ReadsTheFirst256ValuesOfEachRowOfTheFirstMatrix) {
    // The matcher sees copies of exactly 256 values: it checks the last one.
    std::vector<float> seenLast;
    modeldouble::setMatcher([&seenLast](const float* a, const float* b) {
        seenLast.push_back(a[255]);
        seenLast.push_back(b[255]);
        return a[0] + b[0];
    });
    Mat<float> rows;
    for (int i = 0; i < 3; ++i) {
        Vec<float> row(300, 0.0f);
        row[0] = 0.1f * float(i);
        row[255] = float(i);
        row[299] = 1000.0f;  // beyond the feature: never decides anything
        rows.push_back(row);
    }
    // The second matrix holds one row with a single value. Taking it as another face would change
    // the kernel's size from the 3 asserted below.
    std::vector<Mat<float>> features = {rows, Mat<float>{{5.0f}}};
    Mat<int> unused;
    m_system.updateKernelwithFeatureMatching(features, unused);

    // The pairs (0,1), (0,2) and (1,2) each add the last value of both rows, and that value is the
    // row number.
    EXPECT_EQ(seenLast, (std::vector<float>{0, 1, 0, 2, 1, 2}));
    const Mat<float>& k = m_access.kernel();
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0][2], (0.0f + 0.2f + 1.0f) * 0.5f);
    EXPECT_EQ(k[1][2], (0.1f + 0.2f + 1.0f) * 0.5f);
}

// The kernel shrinks from three rows to two and then to none, because stale rows or columns can
// only show when the new kernel is smaller.
TEST_F(KernelTest, ReplacesTheWholeKernel) {
    modeldouble::setScoreTable({{0, 0.2f, 0.2f}, {0.2f, 0, 0.2f}, {0.2f, 0.2f, 0}});
    loadFaces(3);
    build();
    ASSERT_EQ(m_access.kernel().size(), 3u);

    // Drops the loaded faces; without this the next two would be added as rows 3 and 4 instead of
    // starting again at row 0.
    m_system.resetStore();
    loadFaces(2);
    build();
    EXPECT_EQ(m_access.kernel(), (Mat<float>{{1.0f, 0.6f}, {0.6f, 1.0f}}));

    m_system.resetStore();
    // With no faces loaded, the build must still clear the previous 2 by 2 kernel rather than
    // return early and keep it.
    build();
    EXPECT_TRUE(m_access.kernel().empty());
}

}  // namespace
