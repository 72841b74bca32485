/*
 * Runs the clustering stages of FaceClusteringSystem on hand-built similarity kernels and compares
 * the labels they leave. Kernel entry [i][j] is the similarity of faces i and j; a label vector
 * has one entry per face, with -1 for unclustered. The PassTest helpers plant a kernel through
 * FaceClusteringSystemAccess, run one stage and return its labels, so no model or feature takes
 * part. clustering() makes the first labels, MergeClusters() and ClusterSplit() rework them, and
 * refineClustering() cycles through split and merge if asked, prunes, and rebuilds the pass
 * clusters. The last tests feed non-finite entries to the stages and run a whole pass on random
 * persons.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <vector>

#include "clustering/kmeans.h"
#include "common/FaceClusteringSystemAccess.h"
#include "system/FaceClusteringSystem.h"
#include "tools/prng.h"

namespace {

constexpr float kPassThreshold = 0.75f;  // what the pipeline passes to both stages

// One pair of faces by row number; the order of i and j does not matter, because kernelOf writes
// both mirrored entries.
struct Link {
    int i;
    int j;
    float similarity;
};

// A symmetric kernel of n faces, 1 on the diagonal, `other` off it except for
// the given links.
Mat<float> kernelOf(int n, float other, const std::vector<Link>& links) {
    Mat<float> k(n, Vec<float>(n, other));
    for (int i = 0; i < n; ++i) k[i][i] = 1.0f;
    // Links are applied in order after the diagonal, so a later link for the same pair overwrites
    // an earlier one.
    for (const Link& l : links) {
        k[l.i][l.j] = l.similarity;
        k[l.j][l.i] = l.similarity;
    }
    return k;
}

// Every pair among the faces `group` at similarity s.
std::vector<Link> clique(const std::vector<int>& group, float s) {
    std::vector<Link> links;
    // Takes each unordered pair once: {0, 2, 5} gives 0-2, 0-5 and 2-5. A group of one face gives
    // no link.
    for (std::size_t a = 0; a < group.size(); ++a)
        for (std::size_t b = a + 1; b < group.size(); ++b) links.push_back({group[a], group[b], s});
    return links;
}

// Appends b behind a copy of a, so where both name the same pair, kernelOf ends up with the value
// from b.
std::vector<Link> join(std::vector<Link> a, const std::vector<Link>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The kernel of the all-zero 2-means: the seed's sub-kernel row (face 0) is
// exactly the mean of the other rows, so both starting centres coincide, every
// face goes to group 0, and the empty seed group's zero centre attracts none.
// It needs entries above 1 (scores above 1): with entries in [0, 1] and a unit
// diagonal the seed row can only equal that mean when every entry is 1.
Mat<float> allZeroSplitKernel() {
    // Worked out by column, the mean of rows 1 to 3 is (1.25 + 1 + 0.75) / 3 = 1, (1 + 1.75 + 1) /
    // 3 = 1.25, (1.75 + 1 + 0.25) / 3 = 1 and (1 + 0.25 + 1) / 3 = 0.75, which is row 0. Changing
    // a single entry breaks this balance.
    return Mat<float>{{1.0f, 1.25f, 1.0f, 0.75f},
                      {1.25f, 1.0f, 1.75f, 1.0f},
                      {1.0f, 1.75f, 1.0f, 0.25f},
                      {0.75f, 1.0f, 0.25f, 1.0f}};
}

// Face 0 at 0.8 to the others; faces 1, 2 at x, 1, 3 at 0.72, 2, 3 at z.
Mat<float> cohesionKernel(float x, float z) {
    // With x near 0.7 and z near 0.8, the six pairs average (3 * 0.8 + 0.7 + 0.72 + 0.8) / 6 =
    // 0.77, the cohesion bar. The callers shift x and z slightly to land on either side of it.
    return kernelOf(4, 0.8f, {{1, 2, x}, {1, 3, 0.72f}, {2, 3, z}});
}

// One stage on a hand-built kernel: the labels it leaves.
struct LabelCase {
    const char* what;
    Mat<float> kernel;
    Vec<int> labels;
    Vec<int> expected;
};

class PassTest : public ::testing::Test {
protected:
    // No model is needed, since the stages under test read the kernel that the helpers set and
    // compute no matching scores.
    void SetUp() override { m_system.init(nullptr); }

    Vec<int> initial(const Mat<float>& kernel, float threshold = kPassThreshold) {
        m_access.setKernel(kernel);
        Vec<int> labels{42, 42};  // overwritten whatever it holds
        m_system.clustering(labels, threshold);
        return labels;
    }

    // Labels come in by value and the changed copy is returned, so the case tables keep their
    // input. split() and refined() work the same way.
    Vec<int> merged(const Mat<float>& kernel, Vec<int> labels, bool dissolveSingles) {
        m_access.setKernel(kernel);
        m_system.MergeClusters(labels, dissolveSingles);
        return labels;
    }

    Vec<int> split(const Mat<float>& kernel, Vec<int> labels) {
        m_access.setKernel(kernel);
        m_system.ClusterSplit(labels);
        return labels;
    }

    // With splitFirst the split and merge cycles run before the pruning; without it only the
    // pruning changes the labels, so its rules can be tested alone.
    Vec<int> refined(const Mat<float>& kernel, Vec<int> labels, bool splitFirst) {
        m_access.setKernel(kernel);
        m_system.refineClustering(labels, Mat<int>(), kPassThreshold, splitFirst);
        return labels;
    }

    // N is deduced from the array, so a table can grow without a count to update. The stage is
    // called with the kernel and the labels of each case, and a failure names the case.
    template <std::size_t N, typename Stage>
    void expectLabels(const LabelCase (&cases)[N], Stage stage) {
        for (std::size_t i = 0; i < N; ++i)
            EXPECT_EQ(stage(cases[i].kernel, cases[i].labels), cases[i].expected)
                << "case " << i << ": " << cases[i].what;
    }

    // m_access is built from m_system, so the two must stay in this order.
    FaceClusteringSystem m_system;
    FaceClusteringSystemAccess m_access{m_system};
};

void expectInRange(const Vec<int>& labels, std::size_t n, int largest, const char* what) {
    // Without the right size the range check below could pass on missing labels. The ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(labels.size(), n) << what;
    for (int l : labels) {
        EXPECT_GE(l, -1) << what;
        EXPECT_LE(l, largest) << what;
    }
}

// ---- initial clustering -----------------------------------------------------

TEST_F(PassTest, InitialClusteringOfHandBuiltKernels) {
    // The next float below 0.75. As 0.75 is exact in binary, the two cases that use these values
    // test the threshold from both sides: a best partner at 0.75 is enough, one float less is not.
    const float justBelow = std::nextafter(kPassThreshold, 0.0f);
    struct {
        const char* what;
        Mat<float> kernel;
        float threshold;
        Vec<int> expected;
    } cases[] = {
        {"no faces", {}, kPassThreshold, {}},
        {"leader groups {0, 1, 2} and {3}; spectral moves face 2 to face 3",
         {{1, 0.9f, 0.8f, 0}, {0.9f, 1, 0, 0}, {0.8f, 0, 1, 0.75f}, {0, 0, 0.75f, 1}},
         kPassThreshold,
         {0, 0, 1, 1}},
        {"a face without a partner at 0.75 is set aside",
         {{1, 0.8f, 0.1f}, {0.8f, 1, 0.2f}, {0.1f, 0.2f, 1}},
         kPassThreshold,
         {0, 0, -1}},
        {"every partner below the threshold",
         kernelOf(4, 0.6f, {{0, 1, 0.74f}}),
         kPassThreshold,
         {-1, -1, -1, -1}},
        {"a best partner exactly at the threshold is enough",
         kernelOf(2, 0, {{0, 1, kPassThreshold}}),
         kPassThreshold,
         {0, 0}},
        {"just below the threshold is not",
         kernelOf(2, 0, {{0, 1, justBelow}}),
         kPassThreshold,
         {-1, -1}},
        {"threshold 0: a single face is clustered", {{1}}, 0.0f, {0}},
        {"threshold 0: unrelated faces each lead a cluster", kernelOf(3, 0, {}), 0.0f, {0, 1, 2}},
        {"faces set aside between the candidates",
         kernelOf(6, 0.1f, join(clique({0, 2}, 0.9f), clique({3, 5}, 0.9f))),
         kPassThreshold,
         {0, -1, 0, 1, -1, 1}},
    };
    // In the last case faces 1 and 4 have no partner above 0.1 and are set aside. Faces 0, 2, 3
    // and 5 are clustered without them, and their labels must return to the original rows: {0, -1,
    // 0, 1, -1, 1}.
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(initial(cases[i].kernel, cases[i].threshold), cases[i].expected)
            << "case " << i << ": " << cases[i].what;
        // Later stages read the same kernel, so the initial clustering must not leave a sorted,
        // reduced or otherwise altered one behind.
        EXPECT_EQ(m_access.kernel(), cases[i].kernel) << "case " << i << ": kernel changed";
    }
}

// ---- merging ----------------------------------------------------------------

TEST_F(PassTest, MergeClustersJoinsToAFixedPointAndRenumbers) {
    // Pairs within clusters at 0.95, nothing across.
    const Mat<float> pairs = kernelOf(
        7, 0.1f, join(join(clique({0, 1}, 0.95f), clique({2, 3}, 0.95f)), clique({4, 5}, 0.95f)));
    // A-B and A-C pass, B-C fails: the first pass joins A with B and stops
    // there; only the next pass sees A+B against C (average 0.775).
    const Mat<float> chain = kernelOf(6, 0.6f,
                                      join(join(clique({0, 1}, 0.95f), clique({2, 3}, 0.95f)),
                                           join(clique({4, 5}, 0.95f), {{0, 2, 0.9f},
                                                                        {0, 3, 0.9f},
                                                                        {1, 2, 0.9f},
                                                                        {1, 3, 0.9f},
                                                                        {0, 4, 0.95f},
                                                                        {0, 5, 0.95f},
                                                                        {1, 4, 0.95f},
                                                                        {1, 5, 0.95f}})));
    // Face 2 is close to the pair 0-1 (average and peak 0.9).
    const Mat<float> joiner = kernelOf(3, 0.1f, {{0, 1, 0.95f}, {0, 2, 0.9f}, {1, 2, 0.9f}});
    // Final numbers come from the ascending order of the surviving labels. For {5, 5, 0, 0, 2, 2,
    // -1} the labels 0, 2, 5 become 0, 1, 2, which gives {2, 2, 0, 0, 1, 1, -1}. dissolveSingles
    // decides whether a cluster that still has one face after the joins falls back to -1 or takes
    // a number of its own.
    struct {
        const char* what;
        Mat<float> kernel;
        Vec<int> labels;
        bool dissolveSingles;
        Vec<int> expected;
    } cases[] = {
        {"empty", {}, {}, true, {}},
        {"all unclustered",
         pairs,
         {-1, -1, -1, -1, -1, -1, -1},
         true,
         {-1, -1, -1, -1, -1, -1, -1}},
        {"0, 2, 5 without a join become 0, 1, 2",
         pairs,
         {0, 0, 2, 2, 5, 5, -1},
         true,
         {0, 0, 1, 1, 2, 2, -1}},
        {"numbers follow the labels, not the rows",
         pairs,
         {5, 5, 0, 0, 2, 2, -1},
         true,
         {2, 2, 0, 0, 1, 1, -1}},
        {"a lone cluster is renumbered from 0 too",
         pairs,
         {-1, -1, 4, 4, -1, -1, -1},
         true,
         {-1, -1, 0, 0, -1, -1, -1}},
        {"a single face that joins nothing is dissolved",
         pairs,
         {0, 0, 1, 1, 3, -1, -1},
         true,
         {0, 0, 1, 1, -1, -1, -1}},
        {"a single face that joins a cluster stays in it", joiner, {0, 0, 1}, true, {0, 0, 0}},
        {"without the flag a single face keeps a number of its own",
         pairs,
         {3, 3, 1, 1, 2, -1, -1},
         false,
         {2, 2, 0, 0, 1, -1, -1}},
        {"clusters joined over two passes end as one",
         chain,
         {0, 0, 1, 1, 2, 2},
         true,
         {0, 0, 0, 0, 0, 0}},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(merged(cases[i].kernel, cases[i].labels, cases[i].dissolveSingles),
                  cases[i].expected)
            << "case " << i << ": " << cases[i].what;
}

// ---- splitting --------------------------------------------------------------

TEST_F(PassTest, ClusterSplitSeparatesIncoherentClusters) {
    // The cases pin two bars: a pair stays from 0.9 up, while three or more faces need both a
    // cohesion and a lowest link of at least 0.77. What a split separates takes the next label
    // above the largest in use, so {0, 0, 2, 2} hands out 3 and leaves the gap at 1. What remains
    // under the old label is examined again: three faces at 0.7 first lose face 0 to label 1, then
    // face 1 to label 2.
    const std::vector<Link> none;
    const LabelCase cases[] = {
        {"empty", {}, {}, {}},
        {"all unclustered", kernelOf(2, 0.1f, none), {-1, -1}, {-1, -1}},
        {"a pair at 0.85: the first face gets the new label",
         kernelOf(2, 0.85f, none),
         {0, 0},
         {1, 0}},
        {"a pair at 0.95 stays", kernelOf(2, 0.95f, none), {0, 0}, {0, 0}},
        {"a pair exactly at 0.9 stays", kernelOf(2, 0.9f, none), {0, 0}, {0, 0}},
        {"three at 0.7: the first face, then the first of the rest",
         kernelOf(3, 0.7f, none),
         {0, 0, 0},
         {1, 2, 0}},
        {"0.95 / 0.95 / 0.6: the face with the weak link goes",
         kernelOf(3, 0.95f, {{0, 2, 0.6f}}),
         {0, 0, 0},
         {1, 0, 0}},
        {"the weak face is the first with a low row minimum, not the first face",
         kernelOf(3, 0.95f, {{1, 2, 0.6f}}),
         {0, 0, 0},
         {0, 1, 0}},
        {"a low cohesion splits from the first face even when it is well attached",
         kernelOf(4, 0.5f, {{0, 1, 0.8f}, {0, 2, 0.8f}, {0, 3, 0.8f}}),
         {0, 0, 0, 0},
         {1, 2, 3, 0}},
        // Found by search: cohesion within a few ulps of 0.77, where only the
        // full row sum minus the diagonal, times the reciprocal of n - 1
        // computed once, then divided by n, decides as below. Below 0.77 the
        // split starts from face 0, otherwise from face 1 (row minimum 0.7).
        {"cohesion just below 0.77 (skipping the diagonal would pass)",
         cohesionKernel(0.699999988f, 0.799999416f),
         {0, 0, 0, 0},
         {1, 2, 3, 0}},
        {"cohesion exactly 0.77 (skipping the diagonal would fail)",
         cohesionKernel(0.700100005f, 0.799899459f),
         {0, 0, 0, 0},
         {0, 1, 0, 0}},
        {"cohesion exactly 0.77 (dividing per member would fail)",
         cohesionKernel(0.700299978f, 0.799699664f),
         {0, 0, 0, 0},
         {0, 1, 0, 0}},
        {"three at 0.8 stay", kernelOf(3, 0.8f, none), {0, 0, 0}, {0, 0, 0}},
        {"a link exactly at 0.77 stays", kernelOf(3, 0.95f, {{0, 2, 0.77f}}), {0, 0, 0}, {0, 0, 0}},
        {"a gap in the labels is skipped",
         kernelOf(4, 0.1f, join(clique({0, 1}, 0.95f), clique({2, 3}, 0.85f))),
         {0, 0, 2, 2},
         {0, 0, 3, 2}},
        {"clusters in label order, new labels in split order",
         kernelOf(4, 0.1f, join(clique({0, 1}, 0.85f), clique({2, 3}, 0.85f))),
         {1, 1, 0, 0},
         {3, 1, 2, 0}},
        {"unclustered faces are not touched", kernelOf(3, 0.85f, none), {-1, 0, 0}, {-1, 1, 0}},
        // The separated pair (0.8) would split again if it were examined.
        {"what a split separates is not examined again",
         kernelOf(4, 0.1f, join(clique({0, 1}, 0.8f), clique({2, 3}, 0.95f))),
         {0, 0, 0, 0},
         {1, 1, 0, 0}},
        {"a 2-means that moves no face leaves the cluster",
         allZeroSplitKernel(),
         {0, 0, 0, 0},
         {0, 0, 0, 0}},
        {"the next cluster is still examined after it",
         [] {
             // Puts the undividable block on faces 0 to 3 and a pair at 0.85 on faces 4 and 5. The
             // pair is below 0.9 and must still split, so the stage may not stop at the first
             // cluster whose 2-means moves nothing. Its first face gets label 2, which also shows
             // that the failed split used up no label.
             Mat<float> k = kernelOf(6, 0.1f, {{4, 5, 0.85f}});
             const Mat<float> z = allZeroSplitKernel();
             for (int a = 0; a < 4; ++a)
                 for (int b = 0; b < 4; ++b) k[a][b] = z[a][b];
             return k;
         }(),
         {0, 0, 0, 0, 1, 1},
         {0, 0, 0, 0, 2, 1}},
    };
    expectLabels(cases, [this](const Mat<float>& k, const Vec<int>& l) { return split(k, l); });
}

TEST_F(PassTest, AllZeroKernelReallyGivesAnAllZeroTwoMeans) {
    // Guards the case above: the seed is face 0 (row minimum 0.75 < 0.77 with
    // cohesion 1), and no face goes with it.
    Mat<float> block = allZeroSplitKernel();
    // The seed, face 0, starts alone in group 1 and the other three in group 0.
    Vec<int> start{1, 0, 0, 0};
    Vec<int> groups;
    kmeans(block, 2, start, groups);
    // If the 2-means ever moved a face here, the split case built on this kernel would no longer
    // reach the branch it is meant for.
    EXPECT_EQ(groups, (Vec<int>{0, 0, 0, 0}));
}

// ---- refinement -------------------------------------------------------------

TEST_F(PassTest, PruningKeepsOnlyWellAttachedFaces) {
    // Pruning goes through the faces in row order and a removal takes effect at once. In the case
    // with face 0 at 0.3 to all others, face 0 goes first; face 1 then averages 0.95 over faces 2
    // and 3 and stays. Counted with face 0 its mean would be (0.3 + 0.95 + 0.95) / 3 = 0.733,
    // below the 0.75 bar. In the case at the bars, face 0 has the mean (0.7 + 0.8) / 2 = 0.75 and
    // the best link 0.8.
    const std::vector<Link> none;
    const LabelCase cases[] = {
        {"empty", {}, {}, {}},
        {"a pair at 0.92 stays", kernelOf(2, 0.92f, none), {0, 0}, {0, 0}},
        {"a pair at 0.85: the first goes (lowest < 0.9), then the second has no partner",
         kernelOf(2, 0.85f, none),
         {0, 0},
         {-1, -1}},
        {"three at 0.9 keep, the weak fourth goes",
         kernelOf(4, 0.9f, {{0, 3, 0.5f}, {1, 3, 0.5f}, {2, 3, 0.5f}}),
         {0, 0, 0, 0},
         {0, 0, 0, -1}},
        {"P-Q 0.3, P-R 0.3, Q-R 0.95: the removed P still counts in Q's lowest",
         kernelOf(3, 0.3f, {{1, 2, 0.95f}}),
         {0, 0, 0},
         {-1, -1, -1}},
        {"a removed face no longer counts in the means after it",
         kernelOf(4, 0.95f, {{0, 1, 0.3f}, {0, 2, 0.3f}, {0, 3, 0.3f}}),
         {0, 0, 0, 0},
         {-1, 0, 0, 0}},
        {"a face that stayed goes when the rest of its cluster goes",
         kernelOf(3, 0.95f, {{1, 2, 0.3f}}),
         {0, 0, 0},
         {-1, -1, -1}},
        {"mean and best exactly at their bars stay",
         kernelOf(3, 0.95f, {{0, 1, 0.7f}, {0, 2, 0.8f}}),
         {0, 0, 0},
         {0, 0, 0}},
        {"labels 0 and 2 become 0 and 1, in label order",
         kernelOf(5, 0.1f, join(clique({0, 1}, 0.95f), clique({2, 3}, 0.95f))),
         {2, 2, 0, 0, -1},
         {1, 1, 0, 0, -1}},
        {"a dissolved cluster uses no number",
         kernelOf(6, 0.1f,
                  join(join(clique({0, 1}, 0.95f), clique({2, 3}, 0.85f)), clique({4, 5}, 0.95f))),
         {0, 0, 1, 1, 2, 2},
         {0, 0, -1, -1, 1, 1}},
        {"single faces are no cluster", kernelOf(3, 0.95f, none), {0, 1, -1}, {-1, -1, -1}},
    };
    // splitFirst is off: a merge before the pruning could join or renumber clusters and hide which
    // face the pruning removed.
    expectLabels(cases,
                 [this](const Mat<float>& k, const Vec<int>& l) { return refined(k, l, false); });
}

// The split and merge bars differ, so a face can be split off and joined again in each cycle.
// These cases fix the labels that remain after the cycles and the pruning that follows them.
TEST_F(PassTest, SplitAndMergeCyclesBeforePruning) {
    const LabelCase cases[] = {
        // Each split separates the pair and each merge joins it again; the
        // pruning then removes both.
        {"a lone pair at 0.85", kernelOf(2, 0.85f, {}), {0, 0}, {-1, -1}},
        {"a pair at 0.92 survives", kernelOf(2, 0.92f, {}), {0, 0}, {0, 0}},
        {"every face unclustered", kernelOf(3, 0.95f, {}), {-1, -1, -1}, {-1, -1, -1}},
        // The weak face is split off and, alone and not joined again
        // (average 0.725), dissolved.
        {"0.95 / 0.95 / 0.5", kernelOf(3, 0.95f, {{0, 2, 0.5f}}), {0, 0, 0}, {-1, 0, 0}},
        // Split off the same way, but joined again each time (average 0.775,
        // peak 0.95); the pruning keeps all three (means 0.775 and above).
        {"0.95 / 0.95 / 0.6", kernelOf(3, 0.95f, {{0, 2, 0.6f}}), {0, 0, 0}, {0, 0, 0}},
        {"two clusters of one person are joined",
         kernelOf(4, 0.93f, {}),
         {0, 0, 1, 1},
         {0, 0, 0, 0}},
    };
    // The same helper as in the pruning test, now with the cycles switched on.
    expectLabels(cases,
                 [this](const Mat<float>& k, const Vec<int>& l) { return refined(k, l, true); });
}

TEST_F(PassTest, RefinementRebuildsThePassClustersFromTheLabels) {
    // The pass clusters are the final labels turned round: in the first case label 1 stands at
    // rows 0, 2 and 5, so entry 1 lists {0, 2, 5}, with rows ascending. Entry -1 exists only if
    // some face is unclustered, and without faces the table is empty.
    struct {
        const char* what;
        Mat<float> kernel;
        Vec<int> labels;
        RowsByLabel expected;  // label -> member rows
    } cases[] = {
        {"clusters and unclustered faces",
         kernelOf(6, 0.1f, join(clique({1, 4}, 0.95f), clique({0, 2, 5}, 0.95f))),
         {1, 0, 1, -1, 0, 1},
         {{-1, {3}}, {0, {1, 4}}, {1, {0, 2, 5}}}},
        {"no face unclustered: no entry -1", kernelOf(2, 0.92f, {}), {0, 0}, {{0, {0, 1}}}},
        {"every face unclustered: only the entry -1",
         kernelOf(3, 0.95f, {}),
         {-1, -1, -1},
         {{-1, {0, 1, 2}}}},
        {"no faces: an empty table", {}, {}, {}},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // Stale pass clusters are replaced; the cluster table is the merge's.
        m_access.setPassClusters({{-1, {}}, {7, {9}}});
        // A marker entry in the cluster table, which refinement must leave as it is; its members
        // 30 and 31 match no row of these kernels.
        Cluster previous;
        previous.id = 3;
        previous.members = Vec<int>{30, 31};
        m_access.setClusterTable({{3, previous}});
        // The returned labels are not needed here; the call is made for the pass clusters it
        // leaves in the system.
        refined(cases[i].kernel, cases[i].labels, true);

        EXPECT_EQ(m_access.passClusters(), cases[i].expected)
            << "case " << i << ": " << cases[i].what;
        // Guards the at(3) below, which would throw on a missing key and end the whole test
        // instead of failing one case.
        ASSERT_EQ(m_access.clusterTable().size(), 1u) << "case " << i;
        EXPECT_EQ(m_access.clusterTable().at(3).members, previous.members) << "case " << i;
        EXPECT_EQ(m_access.kernel(), cases[i].kernel) << "case " << i << ": kernel changed";
    }
}

// ---- robustness -------------------------------------------------------------

TEST_F(PassTest, NonFiniteKernelEntriesEndEveryStage) {
    // Every ordered comparison with NaN is false, so a search for a best or lowest entry may find
    // none, and a loop waiting for a value to settle may never see it. The test therefore expects
    // no particular labels, only that each stage returns with labels in range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        const char* what;
        Mat<float> kernel;
    } cases[] = {
        {"all NaN off the diagonal", kernelOf(5, nan, {})},
        {"NaN links within a group", kernelOf(6, 0.9f, {{0, 1, nan}, {2, 4, nan}, {3, 5, 0.1f}})},
        {"an infinite and a NaN link",
         kernelOf(5, 0.85f, {{0, 1, inf}, {1, 2, nan}, {3, 4, -inf}})},
        {"NaN diagonal",
         [&] {
             // kernelOf sets the diagonal to 1 and takes only links between faces here, so the bad
             // diagonal entry is put in afterwards.
             Mat<float> k = kernelOf(4, 0.8f, {});
             k[1][1] = nan;
             return k;
         }()},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const std::size_t n = cases[i].kernel.size();
        // n faces form at most n clusters, so with labels numbered from 0 none can exceed n - 1.
        const int largest = static_cast<int>(n) - 1;
        Vec<int> labels = initial(cases[i].kernel);
        expectInRange(labels, n, largest, cases[i].what);

        // All faces in one cluster give the split and the pruning the most pairs to look at, bad
        // entries included.
        const Vec<int> oneCluster(n, 0);
        expectInRange(split(cases[i].kernel, oneCluster), n, largest, cases[i].what);
        expectInRange(merged(cases[i].kernel, oneCluster, true), n, largest, cases[i].what);
        // The opposite start, each face its own cluster, makes the merge compare single faces,
        // where one bad entry is the whole average. Singles are kept, so up to n labels may
        // remain.
        Vec<int> eachAlone(n);
        for (std::size_t f = 0; f < n; ++f) eachAlone[f] = static_cast<int>(f);
        expectInRange(merged(cases[i].kernel, eachAlone, false), n, largest, cases[i].what);
        expectInRange(refined(cases[i].kernel, oneCluster, true), n, largest, cases[i].what);
    }
}

// ---- a whole pass -----------------------------------------------------------

TEST_F(PassTest, AWholePassRecoversSeparatedPersons) {
    // Persons of 2 to 6 faces, alike within a person (0.9 .. 0.99) and unlike
    // across (0 .. 0.5), plus faces seen once; rows interleaved.
    SplitMix64 prng(20240611);
    // The generator is seeded once outside the loop, so the six rounds differ from each other but
    // repeat exactly from run to run.
    for (int round = 0; round < 6; ++round) {
        std::vector<int> person;
        int persons = 0;
        // A person is added whole, so the last one may overshoot: a round has between 40 and 45
        // faces.
        while (person.size() < 40) {
            const int size = 1 + static_cast<int>(prng.below(6));
            // A person with one face gets a negative number of its own, for example -4 when
            // persons is 3, which marks the face as expected to stay unclustered.
            for (int f = 0; f < size; ++f) person.push_back(size == 1 ? -1 - persons : persons);
            ++persons;
        }
        // Shuffles the rows from the back, so that the faces of one person do not lie next to each
        // other and row order gives no help.
        for (std::size_t a = person.size() - 1; a > 0; --a)
            std::swap(person[a], person[prng.below(a + 1)]);
        const int n = static_cast<int>(person.size());
        Mat<float> k(n, Vec<float>(n, 1.0f));
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                // The sign test keeps faces seen once out of any person; the numbers of real
                // persons start at 0.
                const bool same = person[a] == person[b] && person[a] >= 0;
                // Both mirrored entries get the same draw, which keeps the kernel symmetric. The
                // ranges stay clear of the bars: a person's own links reach even the 0.9 that a
                // pair needs, and links across stay far below 0.75.
                k[a][b] = k[b][a] = same ? prng.uniform(0.9f, 0.99f) : prng.uniform(0.0f, 0.5f);
            }

        Vec<int> labels = initial(k);
        // Works on the kernel that initial() has just set, so it must not be replaced between the
        // two calls.
        m_system.refineClustering(labels, Mat<int>(), kPassThreshold, true);

        // Faces seen once are unclustered; two faces share a label exactly
        // when they are one person; labels are numbered in row order of first
        // appearance (leader order survives every renumbering here).
        int nextLabel = 0;
        // Maps a person to the label expected for it, given out at the person's first row: the
        // first clustered row expects 0, the next new person 1, and so on.
        std::map<int, int> labelOf;
        bool anyAlone = false;
        for (int a = 0; a < n; ++a) {
            if (person[a] < 0) {
                anyAlone = true;
                EXPECT_EQ(labels[a], -1) << "round " << round << " face " << a;
                // Skips the bookkeeping below, so a face seen once uses up no expected label.
                continue;
            }
            auto it = labelOf.find(person[a]);
            if (it == labelOf.end()) it = labelOf.emplace(person[a], nextLabel++).first;
            EXPECT_EQ(labels[a], it->second) << "round " << round << " face " << a;
        }
        // One entry per person, plus the entry -1 only if the round has a face seen once. A person
        // split in two or two persons joined would change this count.
        EXPECT_EQ(m_access.passClusters().size(), labelOf.size() + (anyAlone ? 1 : 0))
            << "round " << round;
    }
}

}  // namespace
