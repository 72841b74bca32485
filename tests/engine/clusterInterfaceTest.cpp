/*
 * Drives the clustering calls of FaceRecognition through their normal results, their refusals and
 * their failures. Faces are loaded with an index in element 0, the model double turns pairs of
 * indices into scores, runClustering builds the engine's cluster table from them, and the tests
 * read that table back as deep copies. Two observations carry most checks: the table before and
 * after a call, and the number of matching calls, which tells whether a refusal came before any
 * matching. The scores live in the double, outside the engine, so they must be set before a
 * request runs and stay in force until replaced.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <tuple>
#include <vector>

#include "double/ModelDouble.h"
#include "engine/FaceRecognition.h"

namespace {

using modeldouble::faceFeature;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A deep copy of a cluster list, to compare lists across calls.
struct Item {
    int id;
    std::vector<int> members;
    int featureLength;
    std::vector<float> feature;
    // Tells a null feature from a non-null one of length 0; both would leave the copied vector
    // empty.
    bool hasFeature;
    int representativeId;
    // Two NaN values count as equal here, so that a list containing one still equals its own copy.
    // The sizes are compared before std::equal, which takes its length from the first range only
    // and would read past the end of a shorter second one.
    bool operator==(const Item& o) const {
        return std::tie(id, members, featureLength, hasFeature, representativeId) ==
                   std::tie(o.id, o.members, o.featureLength, o.hasFeature, o.representativeId) &&
               feature.size() == o.feature.size() &&
               std::equal(feature.begin(), feature.end(), o.feature.begin(),
                          [](float a, float b) { return a == b || (a != a && b != b); });
    }
};

// The list's pointers are valid only until it is released, so the values behind them are copied. A
// null array gives an empty vector whatever length the item claims.
std::vector<Item> copyOf(const itf_tov_clusterinfo& list) {
    std::vector<Item> items;
    for (int i = 0; i < list.count; ++i) {
        const itf_tov_clusteritem& it = list.items[i];
        Item copy{it.id, {}, it.featureLength, {}, it.feature != nullptr, it.representativeId};
        if (it.members != nullptr) copy.members.assign(it.members, it.members + it.memberCount);
        if (it.feature != nullptr) copy.feature.assign(it.feature, it.feature + it.featureLength);
        items.push_back(copy);
    }
    return items;
}

// The three faces of one person, alike at 0.9, and an unlike fourth.
std::vector<std::vector<float>> personScores() {
    // On the kernel scale k = (m + 1) / 2, the score 0.9 becomes 0.95 and -1 becomes 0. Faces 0 to
    // 2 therefore form one cluster and face 3 stays unclustered.
    return {{1, 0.9f, 0.9f, -1}, {0.9f, 1, 0.9f, -1}, {0.9f, 0.9f, 1, -1}, {-1, -1, -1, 1}};
}

class ClusterInterfaceTest : public ::testing::Test {
protected:
    // The reset comes before Init, since Init already asks the double for its result, and a
    // refusal left over from another test would fail the setup.
    void SetUp() override {
        modeldouble::reset();
        ASSERT_EQ(m_engine.itf_tov_Init(config()), 256);
    }
    void TearDown() override { m_engine.itf_tov_Release(); }

    // The array is static so that the returned pointer stays valid after the function ends.
    static char* config() {
        static char text[] = "model";
        return text;
    }

    // The feature vector dies at the end of this helper, so later requests depend on the engine
    // having copied the values. A failed ASSERT leaves only the helper; the calling test goes on.
    void load(int index, int id) {
        std::vector<float> f = faceFeature(index);
        ASSERT_EQ(m_engine.itf_tov_loadFaceFeature(f.data(), id), 1);
    }

    // Takes a new list each time and releases it after the deep copy, so a test can call this as
    // often as it likes and compare the results across engine calls.
    std::vector<Item> report() {
        itf_tov_clusterinfo list{0, nullptr};
        EXPECT_GE(m_engine.itf_tov_getClusterInfo(&list), 0);
        std::vector<Item> items = copyOf(list);
        m_engine.itf_tov_releaseClusterInfo(&list);
        return items;
    }

    // Faces 0 .. count-1 of personScores() with ids firstId, firstId + 1, ...
    void loadGallery(int count, int firstId) {
        // The table has four rows, so count may be at most 4. Galleries loaded with different ids
        // reuse the same indices and so get the same scores, which lets a test tell an old gallery
        // from a new one by id alone.
        modeldouble::setScoreTable(personScores());
        for (int i = 0; i < count; ++i) load(i, firstId + i);
    }

    // A request now finds no face: it changes nothing and matches nothing.
    void expectNoFaceLoaded(const char* why) {
        // Both checks are needed. A request over n faces costs n(n-1)/2 matching calls, so a
        // single leftover face would cost none and could show only as a changed report.
        const int matches = modeldouble::calls().match;
        const std::vector<Item> before = report();
        ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
        EXPECT_EQ(report(), before) << why;
        EXPECT_EQ(modeldouble::calls().match, matches) << why;
    }

    // Members of the cluster with the given id in the report, or none.
    std::vector<int> membersOf(int id) {
        for (const Item& item : report())
            if (item.id == id) return item.members;
        return {};
    }

    FaceRecognition m_engine;
};

TEST_F(ClusterInterfaceTest, TheReportAfterInitHoldsOnlyTheEmptyUnclusteredItem) {
    itf_tov_clusterinfo list{0, nullptr};
    ASSERT_EQ(m_engine.itf_tov_getClusterInfo(&list), 1);
    ASSERT_EQ(list.count, 1);
    ASSERT_NE(list.items, nullptr);
    const itf_tov_clusteritem& item = list.items[0];
    EXPECT_EQ(item.id, -1);
    EXPECT_EQ(item.memberCount, 0);
    // Member arrays and features follow different rules for emptiness: members is allocated for
    // zero entries, while an item without a feature has a null pointer and length 0.
    EXPECT_NE(item.members, nullptr) << "allocated even for no member";
    EXPECT_EQ(item.featureLength, 0);
    EXPECT_EQ(item.feature, nullptr);
    EXPECT_EQ(item.representativeId, -1);

    m_engine.itf_tov_releaseClusterInfo(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(modeldouble::calls().match, 0);
}

TEST_F(ClusterInterfaceTest, ASuccessfulReinitDropsLoadedFacesAndTheLastResult) {
    // Sets up both kinds of state an init must drop: a finished result with ids from 20, and then
    // faces with ids from 40 that are loaded but not yet clustered.
    loadGallery(4, 20);
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    loadGallery(3, 40);
    ASSERT_EQ(m_engine.itf_tov_Init(config()), 256);

    const std::vector<Item> fresh = report();
    ASSERT_EQ(fresh.size(), 1u) << "only the empty unclustered item";
    EXPECT_EQ(fresh[0].id, -1);
    EXPECT_TRUE(fresh[0].members.empty());
    expectNoFaceLoaded("faces loaded before the new init are gone");
}

TEST_F(ClusterInterfaceTest, ReportOfAClusterCarriesItsFeatureAndRepresentative) {
    loadGallery(4, 20);
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);

    itf_tov_clusterinfo list{0, nullptr};
    const int count = m_engine.itf_tov_getClusterInfo(&list);
    ASSERT_EQ(count, list.count);
    // Without this flag the test would pass on a report that holds no cluster at all, because the
    // checks below the id test would not run.
    bool found = false;
    for (int i = 0; i < list.count; ++i) {
        const itf_tov_clusteritem& item = list.items[i];
        if (item.id < 0) {
            EXPECT_EQ(item.feature, nullptr);
            EXPECT_EQ(item.representativeId, -1);
            continue;
        }
        found = true;
        ASSERT_EQ(item.featureLength, 256);
        ASSERT_NE(item.feature, nullptr);
        const int rep = item.representativeId;
        ASSERT_TRUE(rep >= 20 && rep <= 22) << rep;
        // Ids start at 20 and indices at 0, so representative 21 must carry faceFeature(1). This
        // ties the reported feature to the reported representative, whichever of the three faces
        // was chosen.
        EXPECT_EQ(std::vector<float>(item.feature, item.feature + 256), faceFeature(rep - 20));
    }
    EXPECT_TRUE(found);
    m_engine.itf_tov_releaseClusterInfo(&list);
}

TEST_F(ClusterInterfaceTest, GetClusterInfoRefusesANullList) {
    EXPECT_EQ(m_engine.itf_tov_getClusterInfo(nullptr), -1);
}

TEST_F(ClusterInterfaceTest, ReleaseTouchesOnlyAListWithItems) {
    // The dummy lives on the stack, so releasing it would free memory that did not come from the
    // heap. The first two cases depend on the count check stopping the release before items is
    // touched.
    itf_tov_clusteritem dummy{};
    struct {
        const char* what;
        int count;
        itf_tov_clusteritem* items;
        int expectedCount;
        itf_tov_clusteritem* expectedItems;
    } cases[] = {
        {"count 0 with items: left as it is", 0, &dummy, 0, &dummy},
        {"negative count: left as it is", -3, &dummy, -3, &dummy},
        {"count without items: nothing to free, emptied", 2, nullptr, 0, nullptr},
    };
    int i = 0;
    for (const auto& c : cases) {
        itf_tov_clusterinfo list{c.count, c.items};
        m_engine.itf_tov_releaseClusterInfo(&list);
        EXPECT_EQ(list.count, c.expectedCount) << "case " << i << ": " << c.what;
        EXPECT_EQ(list.items, c.expectedItems) << "case " << i << ": " << c.what;
        ++i;
    }
    // A null list has nothing to compare afterwards; the check is that the call returns.
    m_engine.itf_tov_releaseClusterInfo(nullptr);
}

TEST_F(ClusterInterfaceTest, LoadRefusesMissingAndNonFiniteFeaturesAndLoadsNothing) {
    // The bad values sit at both ends and in between, so a check that stops short of element 255
    // or skips element 0 is noticed.
    struct {
        const char* what;
        int position;
        float value;
    } cases[] = {
        {"NaN first", 0, kNaN},
        {"NaN last", 255, kNaN},
        {"infinity", 100, kInf},
        {"minus infinity", 7, -kInf},
    };
    EXPECT_EQ(m_engine.itf_tov_loadFaceFeature(nullptr, 5), -1);
    int i = 0;
    for (const auto& c : cases) {
        std::vector<float> f = faceFeature(1);
        f[c.position] = c.value;
        EXPECT_EQ(m_engine.itf_tov_loadFaceFeature(f.data(), 5), -1)
            << "case " << i << ": " << c.what;
        ++i;
    }
    expectNoFaceLoaded("nothing was loaded");
}

TEST_F(ClusterInterfaceTest, MalformedClusterListsAreRefusedAndChangeNothing) {
    // A first result to keep: one cluster of faces 20, 21, 22 and face 23 alone.
    loadGallery(4, 20);
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Item> firstResult = report();
    ASSERT_EQ(membersOf(0), (std::vector<int>{20, 21, 22}));

    // These faces wait in the store during the refusals. A list accepted by mistake would cluster
    // them and change the report, and the last request of the test shows that the refusals did not
    // use them up.
    for (int i = 0; i < 3; ++i) load(i, 30 + i);

    std::vector<float> good = faceFeature(0);
    std::vector<float> withNaN = faceFeature(0);
    withNaN[17] = kNaN;
    std::vector<float> withInf = faceFeature(0);
    withInf[255] = -kInf;
    // Holds exactly 255 values, so featureLength is the only sign that a read of 256 would run
    // past the end.
    std::vector<float> shortFeature(255, 0.0f);
    int members[] = {1, 2};
    int others[] = {4, 5, 6};
    // An id also has an upper limit because new clusters are numbered after the highest existing
    // one: INT_MAX - 1 would leave a single id. An id must not occur twice in a list, and that
    // includes -1.
    struct {
        const char* what;
        int count;  // claimed; may differ from items.size()
        std::vector<itf_tov_clusteritem> items;
    } cases[] = {
        {"negative count", -1, {{0, 0, nullptr, 256, good.data(), 0}}},
        {"items missing", 1, {}},
        {"negative member count", 1, {{0, -1, members, 256, good.data(), 0}}},
        {"negative feature length", 1, {{-1, 0, nullptr, -5, nullptr, -1}}},
        {"members missing", 1, {{0, 2, nullptr, 256, good.data(), 1}}},
        {"feature missing for a length", 1, {{-1, 0, nullptr, 256, nullptr, -1}}},
        {"cluster feature shorter than 256", 1, {{0, 2, members, 255, shortFeature.data(), 1}}},
        {"cluster without feature", 1, {{0, 2, members, 0, nullptr, 1}}},
        {"id below -1", 1, {{-2, 2, members, 256, good.data(), 1}}},
        {"NaN in a cluster feature", 1, {{0, 2, members, 256, withNaN.data(), 1}}},
        {"infinity in a cluster feature", 1, {{0, 2, members, 256, withInf.data(), 1}}},
        {"id leaving no room for new ids", 1, {{INT_MAX - 1, 2, members, 256, good.data(), 1}}},
        {"two items of one id: the second would replace the first",
         2,
         {{0, 2, members, 256, good.data(), 1}, {0, 3, others, 256, good.data(), 4}}},
        {"two items of id -1",
         2,
         {{-1, 2, members, 0, nullptr, -1}, {-1, 3, others, 0, nullptr, -1}}},
        {"a repeated id among others",
         3,
         {{3, 2, members, 256, good.data(), 1},
          {-1, 0, nullptr, 0, nullptr, -1},
          {3, 3, others, 256, good.data(), 4}}},
    };
    int i = 0;
    for (auto& c : cases) {
        // The data() of an empty vector need not be null, so the missing items are passed as an
        // explicit nullptr.
        itf_tov_clusterinfo list{c.count, c.items.empty() ? nullptr : c.items.data()};
        EXPECT_EQ(m_engine.itf_tov_runClustering(&list), -1) << "case " << i << ": " << c.what;
        EXPECT_EQ(report(), firstResult) << "case " << i << ": the table is kept";
        ++i;
    }
    // Six calls for the pairs of the first four faces. The refused lists add none, so they were
    // turned down before the kernel of the three waiting faces was started.
    EXPECT_EQ(modeldouble::calls().match, 4 * 3 / 2) << "only the first request matched";

    // The faces loaded before the refusals are still there.
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    // With no list handed in there are no existing clusters, so numbering starts again at 0 and
    // the new persons replace the old table instead of joining it.
    EXPECT_EQ(membersOf(0), (std::vector<int>{30, 31, 32}));
}

// Without loaded faces nothing is merged, but the list is checked as always.
TEST_F(ClusterInterfaceTest, ARequestWithoutFacesStillRefusesAnInvalidList) {
    loadGallery(4, 20);
    // A successful request uses up the loaded faces, so the requests below run with an empty
    // store.
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Item> firstResult = report();

    std::vector<float> good = faceFeature(0);
    int members[] = {1, 2};
    itf_tov_clusteritem repeated[] = {{5, 2, members, 256, good.data(), 1},
                                      {5, 2, members, 256, good.data(), 2}};
    // Accepted, but cluster 5 must not turn up in the report: without faces the list is checked
    // and then ignored, and the table of the first request stays.
    itf_tov_clusteritem valid[] = {{5, 2, members, 256, good.data(), 1}};
    struct {
        const char* what;
        itf_tov_clusterinfo list;
        int expected;
    } cases[] = {
        {"a repeated id", {2, repeated}, -1},
        {"a negative count", {-1, valid}, -1},
        {"count without items", {1, nullptr}, -1},
        {"a valid list: merges nothing", {1, valid}, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(m_engine.itf_tov_runClustering(&c.list), c.expected) << c.what;
        EXPECT_EQ(report(), firstResult) << c.what << ": the last result is kept";
    }
}

TEST_F(ClusterInterfaceTest, RunClusteringOnlyReadsTheListHandedIn) {
    loadGallery(3, 20);
    std::vector<float> feature = faceFeature(3);
    int members[] = {40, 41};
    // Both items point into the same members array, 41 unclustered and 40 in cluster 4. The
    // cluster's feature has index 3, which scores -1 against the loaded faces 0 to 2, so merging
    // runs without any of them joining it.
    itf_tov_clusteritem items[] = {{-1, 1, members + 1, 0, nullptr, -1},
                                   {4, 1, members, 256, feature.data(), 40}};
    itf_tov_clusterinfo list{2, items};
    ASSERT_EQ(m_engine.itf_tov_runClustering(&list), 1);

    EXPECT_EQ(list.count, 2);
    EXPECT_EQ(list.items, items);
    // The pointers are compared as well as the contents, so replacing an array by an equal one
    // would also be noticed.
    EXPECT_EQ(items[1].members, members);
    EXPECT_EQ(items[1].memberCount, 1);
    EXPECT_EQ(members[0], 40);
    EXPECT_EQ(members[1], 41);
    EXPECT_EQ(feature, faceFeature(3));
    EXPECT_EQ(items[1].representativeId, 40);
}

TEST_F(ClusterInterfaceTest, AFailingRequestKeepsTheTableAndTheLoadedFaces) {
    loadGallery(4, 20);
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Item> firstResult = report();

    for (int i = 0; i < 3; ++i) load(i, 30 + i);
    // Running out of memory in the middle of the kernel.
    int calls = 0;
    // Three faces make three pairs, so the throw at the second call comes when the kernel is only
    // partly built. The matcher refers to the local counter and must be replaced before this test
    // ends.
    modeldouble::setMatcher([&calls](const float*, const float*) -> float {
        if (++calls == 2) throw std::bad_alloc();
        return 0.9f;
    });
    EXPECT_EQ(m_engine.itf_tov_runClustering(nullptr), -1);
    EXPECT_EQ(report(), firstResult);

    // Replaces the throwing matcher. The same three faces now cluster without being loaded again,
    // which shows that the failed request left them in the store.
    modeldouble::setScoreTable(personScores());
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    EXPECT_EQ(membersOf(0), (std::vector<int>{30, 31, 32}));
}

TEST_F(ClusterInterfaceTest, ARequestWhoseKernelCannotFitInMemoryIsRefused) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) GTEST_SKIP() << "physical memory unknown";
    // The kernel holds n x n floats of 4 bytes, so this is the number of floats that fill physical
    // memory, and n is taken just above its square root. With 16 GiB that is 4294967296 floats,
    // root 65536 and n = 65538, whose kernel needs slightly more than the memory there is.
    const double floats = static_cast<double>(pages) * static_cast<double>(pageSize) / 4.0;
    const long n = static_cast<long>(std::sqrt(floats)) + 2;
    // Each face is 256 floats, or 1 KiB, so this limit keeps the loaded features to about 300 MB.
    // It is passed on machines with more than roughly 360 GB of memory.
    if (n > 300000) GTEST_SKIP() << "too many faces to load here: " << n;

    const std::vector<Item> before = report();
    std::vector<float> f(256, 0.0f);
    for (long i = 0; i < n; ++i) {
        f[0] = static_cast<float>(i);
        ASSERT_EQ(m_engine.itf_tov_loadFaceFeature(f.data(), static_cast<int>(i)), 1);
    }
    EXPECT_EQ(m_engine.itf_tov_runClustering(nullptr), -1);
    EXPECT_EQ(report(), before);
    // No matching call at all: the size is judged before the kernel is started, not when an
    // allocation fails along the way.
    EXPECT_EQ(modeldouble::calls().match, 0);
    // The same bound holds for a representative over that many features; it
    // is decided before any of them is read.
    EXPECT_EQ(m_engine.itf_tov_getClusterFeature(f.data(), static_cast<int>(n)), nullptr);
}

TEST_F(ClusterInterfaceTest, RecommendationPicksTheBestKnownClusterAboveTheBar) {
    // Face feature 0 against cluster features 1 .. 5: scores 0.9 -> 971,
    // 0.95 -> 997, 0.8 -> 920 (below the bar), 0.81 -> 925, 0.95 -> 997.
    modeldouble::setMatcher([](const float* a, const float* b) {
        // The scores are given for one argument order only, cluster feature first and new face
        // second. With a[0] = 1 and b[0] = 0 the answer is 0.9; swapped arguments would give 0 and
        // no cluster would win. Entry 0 only fills the place of the face itself.
        const float byCluster[] = {0, 0.9f, 0.95f, 0.8f, 0.81f, 0.95f};
        return b[0] == 0 ? byCluster[static_cast<int>(a[0])] : 0.0f;
    });
    std::vector<float> face = faceFeature(0);
    std::vector<std::vector<float>> f;
    for (int i = 0; i <= 5; ++i) f.push_back(faceFeature(i));
    std::vector<float> withNaN = f[1];
    withNaN[3] = kNaN;
    // The matches column shows when a call is decided. All items are checked before the first
    // comparison, so a faulty second cluster gives 0 calls even if the first is valid. Items with
    // id -1 cost no call and cannot win: the skipped one would score 997 against the 925 of
    // cluster 6.
    struct {
        const char* what;
        std::vector<itf_tov_clusteritem> items;
        int expected;
        int matches;
    } cases[] = {
        {"the best score wins",
         {{7, 0, nullptr, 256, f[1].data(), 0},
          {8, 0, nullptr, 256, f[2].data(), 0},
          {9, 0, nullptr, 256, f[4].data(), 0}},
         8,
         3},
        {"equal best scores: the first item",
         {{3, 0, nullptr, 256, f[5].data(), 0}, {4, 0, nullptr, 256, f[2].data(), 0}},
         3,
         2},
        {"below the bar never wins", {{3, 0, nullptr, 256, f[3].data(), 0}}, -1, 1},
        {"only unclustered items: no matching call",
         {{-1, 0, nullptr, 0, nullptr, -1}, {-1, 0, nullptr, 256, f[2].data(), -1}},
         -1,
         0},
        {"items with id -1 are skipped",
         {{-1, 0, nullptr, 256, f[2].data(), -1}, {6, 0, nullptr, 256, f[4].data(), 0}},
         6,
         1},
        {"a cluster without feature spoils the call, before any matching",
         {{-1, 0, nullptr, 0, nullptr, -1},
          {2, 0, nullptr, 0, nullptr, 0},
          {5, 0, nullptr, 256, f[2].data(), 0}},
         -1,
         0},
        {"a non-finite cluster feature spoils the call",
         {{2, 0, nullptr, 256, f[2].data(), 0}, {5, 0, nullptr, 256, withNaN.data(), 0}},
         -1,
         0},
        {"a featureLength below 256 spoils the call, as a missing feature does",
         {{2, 0, nullptr, 256, f[2].data(), 0}, {5, 0, nullptr, 255, f[4].data(), 0}},
         -1,
         0},
        {"featureLength 0 with a feature", {{2, 0, nullptr, 0, f[2].data(), 0}}, -1, 0},
        {"the featureLength of an item with id -1 is not read",
         {{-1, 0, nullptr, 3, f[2].data(), -1}, {2, 0, nullptr, 256, f[2].data(), 0}},
         2,
         1},
    };
    int i = 0;
    for (auto& c : cases) {
        // Counted afresh for each case, since the expected numbers are per call.
        modeldouble::calls().match = 0;
        itf_tov_clusterinfo list{static_cast<int>(c.items.size()), c.items.data()};
        EXPECT_EQ(m_engine.itf_tov_recommendCluster(&list, face.data(), 0), c.expected)
            << "case " << i << ": " << c.what;
        EXPECT_EQ(modeldouble::calls().match, c.matches) << "case " << i << ": " << c.what;
        ++i;
    }
}

TEST_F(ClusterInterfaceTest, RecommendationRefusesMissingArgumentsAndNonFiniteFaces) {
    std::vector<float> face = faceFeature(0);
    std::vector<float> cluster = faceFeature(1);
    std::vector<float> nanFace = faceFeature(0);
    nanFace[0] = kNaN;
    std::vector<float> infFace = faceFeature(0);
    infFace[200] = kInf;
    itf_tov_clusteritem item{1, 0, nullptr, 256, cluster.data(), 0};
    itf_tov_clusterinfo one{1, &item};
    itf_tov_clusterinfo none{0, &item};
    itf_tov_clusterinfo negative{-1, &item};
    itf_tov_clusterinfo noItems{1, nullptr};
    // With a full score for every pair, any comparison that took place would recommend cluster 1,
    // so a -1 below can come only from a refusal.
    modeldouble::setMatcher([](const float*, const float*) { return 1.0f; });
    struct {
        itf_tov_clusterinfo* list;
        float* feature;
    } cases[] = {{nullptr, face.data()}, {&noItems, face.data()},  {&one, nullptr},
                 {&none, face.data()},   {&negative, face.data()}, {&one, nanFace.data()},
                 {&one, infFace.data()}};
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(m_engine.itf_tov_recommendCluster(c.list, c.feature, 0), -1) << "case " << i;
        ++i;
    }
    EXPECT_EQ(modeldouble::calls().match, 0);
    // The same list and face, now without a fault, do give cluster 1; the refusals above are
    // therefore due to the one argument changed in each case.
    EXPECT_EQ(m_engine.itf_tov_recommendCluster(&one, face.data(), 0), 1);

    // An exception from the matching gives the same -1 as finding no cluster, so a caller cannot
    // tell the two apart by the result.
    modeldouble::setMatcher([](const float*, const float*) -> float { throw std::bad_alloc(); });
    EXPECT_EQ(m_engine.itf_tov_recommendCluster(&one, face.data(), 0), -1);
}

TEST_F(ClusterInterfaceTest, ClusterFeatureOfOneIsACopyAndEmptiesTheStore) {
    loadGallery(4, 20);
    std::vector<float> feature = faceFeature(9);
    // A second nonzero value far from element 0 shows that the whole feature is copied and not
    // just the index.
    feature[128] = 0.25f;

    float* result = m_engine.itf_tov_getClusterFeature(feature.data(), 1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::vector<float>(result, result + 256), feature);
    EXPECT_NE(result, feature.data());
    // The result is a separate allocation that belongs to the caller, who returns it with
    // std::free.
    std::free(result);

    expectNoFaceLoaded("the loaded faces are gone");
}

TEST_F(ClusterInterfaceTest, ClusterFeatureRefusalsKeepTheLoadedFaces) {
    loadGallery(3, 30);

    std::vector<float> two;
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> f = faceFeature(i);
        two.insert(two.end(), f.begin(), f.end());
    }
    std::vector<float> nanTwo = two;
    // Element 511 is the last value of the second feature, so the check has to cover count x 256
    // values and not only the first feature.
    nanTwo[256 + 255] = kNaN;
    std::vector<float> infTwo = two;
    infTwo[3] = kInf;
    struct {
        const char* what;
        float* features;
        int count;
    } cases[] = {
        {"null", nullptr, 2},
        {"count 0", two.data(), 0},
        {"negative count", two.data(), -1},
        {"NaN in the second feature", nanTwo.data(), 2},
        {"infinity", infTwo.data(), 2},
    };
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(m_engine.itf_tov_getClusterFeature(c.features, c.count), nullptr)
            << "case " << i << ": " << c.what;
        ++i;
    }
    EXPECT_EQ(modeldouble::calls().match, 0);

    // Running out of memory while the set's kernel is built.
    modeldouble::setMatcher([](const float*, const float*) -> float { throw std::bad_alloc(); });
    // Two features make one pair, so the first matching call already throws. The loaded faces must
    // survive this too, which means they may be given up only once the representative has been
    // found.
    EXPECT_EQ(m_engine.itf_tov_getClusterFeature(two.data(), 2), nullptr);

    modeldouble::setScoreTable(personScores());
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    EXPECT_EQ(membersOf(0), (std::vector<int>{30, 31, 32}));
}

// A filled list owns its memory apart from the engine's table, so it can be released after the
// clustering system is gone. Two lists are taken because a release empties its list: one is
// released after a refused init, the other after the engine's own release.
TEST(ClusterInterfaceState, AFilledListIsReleasedInAnyState) {
    modeldouble::reset();
    char config[] = "model";
    FaceRecognition engine;
    ASSERT_EQ(engine.itf_tov_Init(config), 256);
    itf_tov_clusterinfo first{0, nullptr};
    itf_tov_clusterinfo second{0, nullptr};
    ASSERT_EQ(engine.itf_tov_getClusterInfo(&first), 1);
    ASSERT_EQ(engine.itf_tov_getClusterInfo(&second), 1);

    modeldouble::setInitResult(3);
    ASSERT_EQ(engine.itf_tov_Init(config), 0);
    engine.itf_tov_releaseClusterInfo(&first);
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(first.items, nullptr);

    engine.itf_tov_Release();
    engine.itf_tov_releaseClusterInfo(&second);
    EXPECT_EQ(second.count, 0);
    EXPECT_EQ(second.items, nullptr);
}

}  // namespace
