// Every malloc that the boundary makes for the caller (the report's arrays,
// the cluster-feature result, the extraction's planes) and every allocation
// inside a call (operator new ends in malloc too) is made to fail in turn.
// Each call must then give its documented error value and leave the engine
// as it was; the memcheck run of this executable shows that nothing leaks.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Prng.h"
#include "engine/FaceRecognition.h"

namespace {

// Allocations left before the failing one; -1: none fails. Only the test's
// own thread allocates while it is armed.
long g_countdown = -1;
// Chooses between one failure and a lasting shortage of memory; in the second case the countdown
// stays at 0.
bool g_failForever = false;
// Failures since the last arming. Zero after a call means that the call made no more allocations
// than were skipped.
long g_failures = 0;

// With a countdown of 2, two allocations pass (2 to 1, 1 to 0) and the third fails. A single
// failure then sets -1, so later allocations succeed again.
bool failNow() {
    if (g_countdown < 0) return false;
    if (g_countdown > 0) {
        --g_countdown;
        return false;
    }
    ++g_failures;
    if (!g_failForever) g_countdown = -1;
    return true;
}

}  // namespace

// Sits outside the unnamed namespace, and so has external linkage, and ahead of the include below.
// True means that the present allocation is to fail.
bool failThisMalloc() { return failNow(); }

#include "common/replacedMalloc.h"

namespace {

constexpr int kDim = 256;
constexpr int kPersons = 4;
constexpr int kFacesPerPerson = 6;
char kConfig[] = "standin-v1";

// Fails the allocation `skip` allocations from now (and, with forever, every
// one after it) until disarmed. Reports whether one failed.
class FailingAllocation {
public:
    // A skip of 0 fails the very next allocation. The countdown is set last, since that is what
    // arms the failure.
    FailingAllocation(long skip, bool forever) {
        g_failures = 0;
        g_failForever = forever;
        g_countdown = skip;
    }
    ~FailingAllocation() { disarm(); }
    // Called straight after the tested call, because the test's own vectors and messages allocate
    // too. The failure count is kept, so a repeated call, such as the destructor's, does no harm.
    bool disarm() {
        g_countdown = -1;
        return g_failures > 0;
    }
};

// Faces of a few persons: a prototype each, with a little noise.
std::vector<std::vector<float>> gallery() {
    // The fixed seed gives each test the same faces.
    Prng prng(0x6a11e7);
    std::vector<std::vector<float>> persons(kPersons, std::vector<float>(kDim));
    for (auto& p : persons)
        for (float& v : p) v = prng.uniform(-1.0f, 1.0f);
    std::vector<std::vector<float>> faces;
    for (int i = 0; i < kPersons * kFacesPerPerson; ++i) {
        // Face i belongs to person i % 4, so faces 0, 4, 8, 12, 16 and 20 are one person's.
        std::vector<float> f = persons[i % kPersons];
        for (float& v : f) v += 0.2f * prng.uniform(-1.0f, 1.0f);
        faces.push_back(f);
    }
    return faces;
}

// A deep copy of a reported item, which stays valid after the report is released. Equality is
// exact, floats included: a repeated request must give the very same feature values.
struct Item {
    int id;
    std::vector<int> members;
    std::vector<float> feature;
    int representativeId;
    bool operator==(const Item& o) const {
        return id == o.id && members == o.members && feature == o.feature &&
               representativeId == o.representativeId;
    }
};

class MallocFailure : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_engine.itf_tov_Init(kConfig), kDim);
        m_faces = gallery();
    }
    void TearDown() override { m_engine.itf_tov_Release(); }

    // The ids are the positions 0 to 23. A failed assertion leaves only this helper, not the test
    // that called it.
    void loadAll() {
        for (std::size_t i = 0; i < m_faces.size(); ++i)
            ASSERT_EQ(m_engine.itf_tov_loadFaceFeature(m_faces[i].data(), static_cast<int>(i)), 1);
    }

    // Must run disarmed, as both the engine's report and the copies made here allocate.
    std::vector<Item> report() {
        itf_tov_clusterinfo list{0, nullptr};
        const int count = m_engine.itf_tov_getClusterInfo(&list);
        EXPECT_EQ(count, list.count);
        std::vector<Item> items;
        for (int i = 0; i < list.count; ++i) {
            const itf_tov_clusteritem& it = list.items[i];
            Item copy{it.id,
                      std::vector<int>(it.members, it.members + it.memberCount),
                      {},
                      it.representativeId};
            // An item may come without a feature; its copy then keeps an empty vector.
            if (it.feature != nullptr)
                copy.feature.assign(it.feature, it.feature + it.featureLength);
            items.push_back(copy);
        }
        m_engine.itf_tov_releaseClusterInfo(&list);
        return items;
    }

    FaceRecognition m_engine;
    std::vector<std::vector<float>> m_faces;
};

// Enough allocations to reach past the last one of any call below.
constexpr long kMaxSkip = 4000;

TEST_F(MallocFailure, ReportGivesTheWholeListOrAnEmptyOne) {
    loadAll();
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Item> expected = report();
    // With at least three items, a list cut short by a failed allocation would differ from both
    // the whole list and the empty one.
    ASSERT_GT(expected.size(), 2u);

    bool reachedTheEnd = false;
    // Moves the failure one allocation further each time, until a call completes without meeting
    // it. A call with 5 allocations fails for skips 0 to 4 and ends the loop at 5.
    for (long skip = 0; skip < kMaxSkip && !reachedTheEnd; ++skip) {
        itf_tov_clusterinfo list{0, nullptr};
        int count = 0;
        bool failed = false;
        {
            FailingAllocation fail(skip, false);
            count = m_engine.itf_tov_getClusterInfo(&list);
            failed = fail.disarm();
        }
        if (!failed) {
            reachedTheEnd = true;
            EXPECT_EQ(count, static_cast<int>(expected.size()));
        } else {
            EXPECT_EQ(count, -1) << "skip " << skip;
            EXPECT_EQ(list.count, 0) << "skip " << skip;
            EXPECT_EQ(list.items, nullptr) << "skip " << skip;
        }
        // Release is called after a failure too, on the empty list.
        m_engine.itf_tov_releaseClusterInfo(&list);
        // Asks again with memory available: the failed report must not have touched the engine's
        // stored result.
        ASSERT_EQ(report(), expected) << "skip " << skip;
    }
    // Without this, a call with kMaxSkip or more allocations would end the loop with its last ones
    // untested.
    EXPECT_TRUE(reachedTheEnd);
}

TEST_F(MallocFailure, FailedRequestKeepsTheLastResultAndTheLoadedFaces) {
    loadAll();
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Item> first = report();
    loadAll();
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Item> second = report();

    bool reachedTheEnd = false;
    // Each round runs up to three requests, so only every seventh allocation is tried as the start
    // of the failures: 0, 7, 14 and so on.
    for (long skip = 0; skip < kMaxSkip && !reachedTheEnd; skip += 7) {
        // Starts the engine afresh, then repeats the steps that led to `first` and loads the faces
        // for the second request. Otherwise the results of earlier rounds would carry over into
        // the comparison.
        ASSERT_EQ(m_engine.itf_tov_Init(kConfig), kDim);
        loadAll();
        ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
        loadAll();
        int result = 0;
        bool failed = false;
        {
            // From this point all allocations fail until disarm, so the request cannot recover by
            // trying again with less.
            FailingAllocation fail(skip, true);
            result = m_engine.itf_tov_runClustering(nullptr);
            failed = fail.disarm();
        }
        if (!failed) {
            reachedTheEnd = true;
            EXPECT_EQ(result, 1);
            EXPECT_EQ(report(), second);
            continue;
        }
        ASSERT_EQ(result, -1) << "skip " << skip;
        EXPECT_EQ(report(), first) << "the last result survives, skip " << skip;
        // Nothing is loaded again before this request, so it can only match `second` if the failed
        // one kept its faces.
        ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1) << "skip " << skip;
        EXPECT_EQ(report(), second) << "the loaded faces survive, skip " << skip;
    }
    EXPECT_TRUE(reachedTheEnd);
}

TEST_F(MallocFailure, ClusterFeatureGivesTheRepresentativeOrNullWithFacesKept) {
    std::vector<float> set;
    // The call takes its features back to back: 5 times 256 floats, 1280 in all.
    for (int i = 0; i < 5; ++i) set.insert(set.end(), m_faces[i].begin(), m_faces[i].end());
    float* reference = m_engine.itf_tov_getClusterFeature(set.data(), 5);
    ASSERT_NE(reference, nullptr);
    const std::vector<float> expected(reference, reference + kDim);
    // The result was allocated with malloc for the caller, who must free it.
    std::free(reference);
    // That call left its 5 features in the store; a request clears them.
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);

    loadAll();
    ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Item> clustered = report();

    bool reachedTheEnd = false;
    for (long skip = 0; skip < kMaxSkip && !reachedTheEnd; ++skip) {
        // The request at the end of a failed round uses up the loaded faces, so each round loads
        // them again.
        loadAll();
        float* out = nullptr;
        bool failed = false;
        {
            FailingAllocation fail(skip, false);
            out = m_engine.itf_tov_getClusterFeature(set.data(), 5);
            failed = fail.disarm();
        }
        if (!failed) {
            reachedTheEnd = true;
            ASSERT_NE(out, nullptr);
            // The result matches the one computed on an empty store, so faces loaded beforehand do
            // not enter into it.
            EXPECT_EQ(std::vector<float>(out, out + kDim), expected);
            std::free(out);
            continue;
        }
        EXPECT_EQ(out, nullptr) << "skip " << skip;
        std::free(out);
        // The faces loaded before the failed call are still the ones clustered.
        ASSERT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
        // Also shows that none of the failed call's 5 features stayed in the store, where they
        // would have been clustered with the 24 faces.
        EXPECT_EQ(report(), clustered) << "skip " << skip;
    }
    EXPECT_TRUE(reachedTheEnd);
}

TEST_F(MallocFailure, ExtractionWithoutPlanesKeepsTheLastFeature) {
    constexpr int kSide = 32;
    // One full plane of 32 x 32 bytes, then two of 16 x 16: 1024 + 512 = 1536 bytes. Only the
    // first plane gets a pattern; the other two stay at 128.
    std::vector<unsigned char> frame(kSide * kSide + 2 * (kSide / 2) * (kSide / 2), 128);
    for (int i = 0; i < kSide * kSide; ++i) frame[i] = static_cast<unsigned char>((i * 37) % 251);
    const itf_tov_faceroi face{4, 4, 24, 24};
    const float* first = m_engine.itf_tov_extractFeature(frame.data(), 1, kSide, kSide, face);
    ASSERT_NE(first, nullptr);
    // The returned pointer is not the caller's to free. The values are copied so that the memory
    // behind it can be compared later.
    const std::vector<float> kept(first, first + kDim);

    std::vector<unsigned char> other = frame;
    // A different picture, so that a feature overwritten by a failed call would show up against
    // the kept one.
    for (int i = 0; i < kSide * kSide; ++i) other[i] = static_cast<unsigned char>((i * 11) % 241);
    bool reachedTheEnd = false;
    // The sweep ends within 16 tries only if the extraction makes at most 15 allocations.
    for (long skip = 0; skip < 16 && !reachedTheEnd; ++skip) {
        const float* out = nullptr;
        bool failed = false;
        {
            FailingAllocation fail(skip, false);
            out = m_engine.itf_tov_extractFeature(other.data(), 1, kSide, kSide, face);
            failed = fail.disarm();
        }
        if (!failed) {
            reachedTheEnd = true;
            EXPECT_NE(out, nullptr);
            continue;
        }
        EXPECT_EQ(out, nullptr) << "skip " << skip;
        // Reads through the old pointer on purpose: a failed extraction must leave that memory as
        // it was. After a successful one this is not compared.
        EXPECT_EQ(std::vector<float>(first, first + kDim), kept) << "skip " << skip;
    }
    EXPECT_TRUE(reachedTheEnd);
}

}  // namespace
