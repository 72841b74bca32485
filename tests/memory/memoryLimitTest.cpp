// A request whose working set exceeds what the process may obtain is refused
// before anything is allocated, with the state unchanged; one that fits runs.
// Each case runs in a forked child that lowers its own RLIMIT_AS. The
// stand-in model matches, so that no test double's call log takes memory.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/procStatus.h"
#include "engine/FaceRecognition.h"
#include "engine/processMemory.h"
#include "system/requestMemory.h"
#include "tools/prng.h"

namespace {

constexpr int kFaces = 600;       // about 12 MB of working set
constexpr int kPersonFaces = 10;  // faces of one person: every face has partners
constexpr int kFirstId = 1000;
constexpr float kSpread = 0.35f;  // noise around a person's centre
char kConfig[] = "standin-v1";    // the stand-in model's accepted text

// Exit codes of the child: which check failed.
enum Outcome {
    kPassed = 0,
    kSetupFailed = 10,
    kNoLimit,
    kWrongResult,
    kAllocated,
    kReportChanged,
    kFacesLost,
};

// Faces of persons of kPersonFaces around random centres: every face has
// partners well above the clustering thresholds.
void loadGallery(FaceRecognition& engine, int faces = kFaces) {
    SplitMix64 prng(0x3e3);
    std::vector<float> centre(256);
    std::vector<float> face(256);
    for (int i = 0; i < faces; ++i) {
        if (i % kPersonFaces == 0)
            for (float& v : centre) v = prng.uniform(-1.0f, 1.0f);
        for (int j = 0; j < 256; ++j) face[j] = centre[j] + prng.uniform(-kSpread, kSpread);
        if (engine.itf_tov_loadFaceFeature(face.data(), kFirstId + i) != 1) std::exit(kSetupFailed);
    }
}

// The report as (id, members) pairs.
std::vector<std::vector<int>> report(FaceRecognition& engine) {
    std::vector<std::vector<int>> out;
    itf_tov_clusterinfo list{0, nullptr};
    const int count = engine.itf_tov_getClusterInfo(&list);
    for (int i = 0; i < count; ++i) {
        std::vector<int> entry{list.items[i].id};
        entry.insert(entry.end(), list.items[i].members,
                     list.items[i].members + list.items[i].memberCount);
        out.push_back(entry);
    }
    engine.itf_tov_releaseClusterInfo(&list);
    return out;
}

// In the child: loads the faces, limits the address space to what the
// process uses now plus `headroom` (a fraction of the request's own
// estimate) and runs the request. Exits with an Outcome.
[[noreturn]] void requestWithHeadroom(double headroom, int expected) {
    FaceRecognition engine;
    if (engine.itf_tov_Init(kConfig) != 256) std::exit(kSetupFailed);
    loadGallery(engine);
    const std::vector<std::vector<int>> before = report(engine);
    std::size_t estimate = 0;
    if (!requestWorkingSet(kFaces, EigenSolver::Jacobi, 0, 0, &estimate)) std::exit(kSetupFailed);

    // The limit counts from what is mapped right before the request.
    const unsigned long long used = procStatusBytes("VmSize");
    if (used == 0) std::exit(kSetupFailed);
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) std::exit(kSetupFailed);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = static_cast<rlim_t>(
        used + static_cast<unsigned long long>(headroom * static_cast<double>(estimate)));
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(kSetupFailed);
    if (obtainableMemory() > static_cast<std::size_t>(limit.rlim_cur - used)) std::exit(kNoLimit);

    const unsigned long long peakBefore = procStatusBytes("VmHWM");
    if (engine.itf_tov_runClustering(nullptr) != expected) std::exit(kWrongResult);
    if (expected == 1) std::exit(kPassed);

    // Refused: before the kernel was allocated, and with nothing changed.
    if (procStatusBytes("VmHWM") > peakBefore + estimate / 10) std::exit(kAllocated);
    if (report(engine) != before) std::exit(kReportChanged);
    limit.rlim_cur = hard;
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(kSetupFailed);
    if (engine.itf_tov_runClustering(nullptr) != 1) std::exit(kFacesLost);
    int clustered = 0;
    for (const std::vector<int>& entry : report(engine))
        if (entry[0] >= 0) clustered += static_cast<int>(entry.size()) - 1;
    std::exit(clustered == kFaces ? kPassed : kFacesLost);
}

bool underValgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

// False where a lowered RLIMIT_AS does not hold (a user-mode emulator keeps
// it for itself and reports its own). Lowers the soft limit for a moment and
// puts it back.
bool addressLimitTakesEffect() {
    struct rlimit saved;
    if (getrlimit(RLIMIT_AS, &saved) != 0) return false;
    struct rlimit lowered = saved;
    lowered.rlim_cur = rlim_t{1} << 30;
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < lowered.rlim_cur) return false;
    if (setrlimit(RLIMIT_AS, &lowered) != 0) return false;
    struct rlimit seen;
    const bool holds = getrlimit(RLIMIT_AS, &seen) == 0 && seen.rlim_cur == lowered.rlim_cur;
    setrlimit(RLIMIT_AS, &saved);
    return holds;
}

TEST(MemoryLimit, ARequestIsRefusedJustBelowItsEstimateAndRunsJustAboveIt) {
    if (underValgrind()) GTEST_SKIP() << "Valgrind manages the address space itself";
    if (!addressLimitTakesEffect()) GTEST_SKIP() << "RLIMIT_AS does not take effect here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char* what;
        double headroom;  // of the estimate
        int expected;
    } cases[] = {
        {"a little less than the estimate: refused", 0.99, -1},
        {"half the estimate: refused", 0.5, -1},
        {"a little more than the estimate: runs to the end", 1.03, 1},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(requestWithHeadroom(c.headroom, c.expected), ::testing::ExitedWithCode(kPassed),
                    "")
            << c.what;
}

// In the child: loads `faces` faces in `mode`, limits the address space to
// what the process uses now plus the exact working set of kFaces faces, then
// asks itf_tov_estimateClustering and runs the request. Exits kPassed when
// both give `accepted`, and the query's figures are the request's.
[[noreturn]] void estimateAndRequest(int faces, int mode, bool accepted) {
    FaceRecognition engine;
    if (engine.itf_tov_Init(kConfig) != 256) std::exit(kSetupFailed);
    if (engine.itf_tov_setClusteringMode(mode) != 1) std::exit(kSetupFailed);
    loadGallery(engine, faces);
    std::size_t bar = 0, working = 0;
    const EigenSolver solver =
        mode == FaceRecognition::kModeFast ? EigenSolver::TopK : EigenSolver::Jacobi;
    if (!requestWorkingSet(kFaces, EigenSolver::Jacobi, 0, 0, &bar) ||
        !requestWorkingSet(static_cast<std::size_t>(faces), solver, 0, 0, &working))
        std::exit(kSetupFailed);
    const unsigned long long used = procStatusBytes("VmSize");
    struct rlimit limit;
    if (used == 0 || getrlimit(RLIMIT_AS, &limit) != 0) std::exit(kSetupFailed);
    limit.rlim_cur = static_cast<rlim_t>(used + bar);
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(kSetupFailed);

    double needed = 0.0, available = 0.0;
    const int verdict = engine.itf_tov_estimateClustering(faces, nullptr, &needed, &available);
    if (needed != static_cast<double>(working) || available > static_cast<double>(bar))
        std::exit(kWrongResult);
    if (verdict != (accepted ? 1 : 0)) std::exit(kWrongResult);
    if (engine.itf_tov_runClustering(nullptr) != (accepted ? 1 : -1)) std::exit(kReportChanged);
    std::exit(kPassed);
}

// The query and the request decide alike on both sides of the bar, in both
// modes (the fast mode's bound is larger), with the faces already loaded.
TEST(MemoryLimit, TheEstimateQueryDecidesAsTheRequestDoes) {
    if (underValgrind()) GTEST_SKIP() << "Valgrind manages the address space itself";
    if (!addressLimitTakesEffect()) GTEST_SKIP() << "RLIMIT_AS does not take effect here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kExact = FaceRecognition::kModeExact;
    constexpr int kFast = FaceRecognition::kModeFast;
    const struct {
        int faces;
        int mode;
        bool accepted;
    } cases[] = {
        {200, kExact, true}, {540, kExact, true}, {660, kExact, false}, {900, kExact, false},
        {400, kFast, true},  {540, kFast, false}, {900, kFast, false},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(estimateAndRequest(c.faces, c.mode, c.accepted),
                    ::testing::ExitedWithCode(kPassed), "")
            << c.faces << " faces, mode " << c.mode;
}

// Arguments the request would refuse give -1 with nothing written; a count
// beyond the address space is refused for memory, with an infinite need.
TEST(MemoryLimit, TheEstimateQueryChecksItsArguments) {
    FaceRecognition engine;
    double needed = 7.0, available = 7.0;
    EXPECT_EQ(engine.itf_tov_estimateClustering(10, nullptr, &needed, &available), -1);
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    std::vector<float> feature(256, 0.5f);
    int members[] = {1, 2};
    itf_tov_clusteritem item{0, 2, members, 256, feature.data(), 1};
    itf_tov_clusteritem twice[] = {item, item};
    itf_tov_clusteritem shortFeature = item;
    shortFeature.featureLength = 255;
    const struct {
        const char* what;
        int faces;
        itf_tov_clusterinfo list;
        bool withList;
    } refused[] = {
        {"a negative count", -1, {0, nullptr}, false},
        {"a negative list count", 10, {-1, nullptr}, true},
        {"null items", 10, {1, nullptr}, true},
        {"an id given twice", 10, {2, twice}, true},
        {"a short feature", 10, {1, &shortFeature}, true},
    };
    for (auto c : refused) {
        EXPECT_EQ(engine.itf_tov_estimateClustering(c.faces, c.withList ? &c.list : nullptr,
                                                    &needed, &available),
                  -1)
            << c.what;
        EXPECT_EQ(needed, 7.0) << c.what;
        EXPECT_EQ(available, 7.0) << c.what;
    }

    // The list's copy counts; the outputs may be left out.
    itf_tov_clusterinfo one{1, &item};
    double withList = 0.0;
    ASSERT_EQ(engine.itf_tov_estimateClustering(100, nullptr, &needed, nullptr), 1);
    ASSERT_EQ(engine.itf_tov_estimateClustering(100, &one, &withList, nullptr), 1);
    EXPECT_GE(withList, needed + 258 * sizeof(float));
    EXPECT_EQ(engine.itf_tov_estimateClustering(100, nullptr, nullptr, nullptr), 1);

    const int huge = sizeof(std::size_t) > 4 ? std::numeric_limits<int>::max() : 1 << 16;
    EXPECT_EQ(engine.itf_tov_estimateClustering(huge, nullptr, &needed, &available), 0);
    EXPECT_GT(needed, available);
    engine.itf_tov_Release();
}

TEST(MemoryLimit, EstimatesGrowWithTheSizesAndRefuseWhatSizeTCannotHold) {
    std::size_t small = 0, large = 0, withList = 0, fast = 0, bytes = 0;
    ASSERT_TRUE(requestWorkingSet(1000, EigenSolver::Jacobi, 0, 0, &small));
    ASSERT_TRUE(requestWorkingSet(1000, EigenSolver::TopK, 0, 0, &fast));
    ASSERT_TRUE(requestWorkingSet(2000, EigenSolver::Jacobi, 0, 0, &large));
    ASSERT_TRUE(requestWorkingSet(1000, EigenSolver::Jacobi, 10, 5000, &withList));
    // About 20 N^2 bytes exact and 29 N^2 fast: the N^2 terms dominate.
    EXPECT_GT(small, 20u * 1000 * 1000);
    EXPECT_LT(small, 22u * 1000 * 1000);
    EXPECT_GT(fast, 28u * 1000 * 1000);
    EXPECT_LT(fast, 31u * 1000 * 1000);
    EXPECT_GT(large, 4 * small - 4 * 1000 * 2000);
    EXPECT_GE(withList, small + 5000 * sizeof(float));
    EXPECT_FALSE(requestWorkingSet(SIZE_MAX / 8, EigenSolver::Jacobi, 0, 0, &bytes));
    EXPECT_FALSE(requestWorkingSet(SIZE_MAX, EigenSolver::TopK, 0, 0, &bytes));
    EXPECT_FALSE(requestWorkingSet(0, EigenSolver::Jacobi, 0, SIZE_MAX, &bytes));
    EXPECT_FALSE(clusterFeatureWorkingSet(SIZE_MAX / 1024, 0, &bytes));
    ASSERT_TRUE(clusterFeatureWorkingSet(1000, 0, &bytes));
    EXPECT_GT(bytes, 4u * 1000 * 1000 + 1024 * 1000);
}

}  // namespace
