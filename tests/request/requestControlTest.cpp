// Request settings through the engine: refused values, the exact mode's
// report for any thread count (pinned), progress reports, and cancellation
// from another thread at every stage.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "request/requestHelpers.h"

namespace {

using namespace requesttest;

char kConfig[] = "standin-v1";

// GoogleTest builds a new fixture for each test, so settings never pass from one test to another.
// Inside a test the one engine keeps its mode, thread count and callback between requests, so
// loops set what they depend on.
class RequestControlTest : public ::testing::Test {
protected:
    // A successful Init returns the feature length, not 1. If this assertion fails, GoogleTest
    // skips the test body but still calls TearDown.
    void SetUp() override { ASSERT_EQ(m_engine.itf_tov_Init(kConfig), kFeatureLength); }
    void TearDown() override { m_engine.itf_tov_Release(); }

    // Loads the gallery and runs one request; returns the request's result.
    int run(const SyntheticGallery& g) {
        // 0 differs from both 1 for a completed request and -1 for a cancelled one, so a caller
        // expecting 1 also catches a failed load.
        if (!loadGallery(m_engine, g)) return 0;
        return m_engine.itf_tov_runClustering(nullptr);
    }

    FaceRecognition m_engine;
};

TEST(RequestSettings, RefusedValuesChangeNothing) {
    // A local engine instead of the fixture's, because the first checks need one that has not been
    // initialised yet.
    FaceRecognition engine;
    // Not ready: every setting is refused.
    EXPECT_EQ(engine.itf_tov_setClusteringMode(FaceRecognition::kModeExact), -1);
    EXPECT_EQ(engine.itf_tov_setThreadCount(1), -1);
    EXPECT_EQ(engine.itf_tov_setProgressCallback(nullptr, nullptr), -1);
    EXPECT_EQ(engine.itf_tov_cancelClustering(), -1);

    ASSERT_EQ(engine.itf_tov_Init(kConfig), kFeatureLength);
    const struct {
        int mode;
        int result;
    } modes[] = {
        {FaceRecognition::kModeExact, 1}, {FaceRecognition::kModeFast, 1}, {2, -1}, {-1, -1}};
    for (const auto& c : modes)
        EXPECT_EQ(engine.itf_tov_setClusteringMode(c.mode), c.result) << "mode " << c.mode;
    // Both ends of the accepted range are tried with their outer neighbours: 1 and kMaxThreads
    // pass, 0 and kMaxThreads + 1 are refused.
    const struct {
        int threads;
        int result;
    } counts[] = {{1, 1},  {4, 1},   {FaceRecognition::kMaxThreads, 1},
                  {0, -1}, {-3, -1}, {FaceRecognition::kMaxThreads + 1, -1}};
    for (const auto& c : counts)
        EXPECT_EQ(engine.itf_tov_setThreadCount(c.threads), c.result) << c.threads << " threads";
    // The last accepted value in the table above was the fast mode, so the request below would not
    // run the exact mode without this line.
    ASSERT_EQ(engine.itf_tov_setClusteringMode(FaceRecognition::kModeExact), 1);
    // A cancel while nothing runs is forgotten by the next request.
    EXPECT_EQ(engine.itf_tov_cancelClustering(), 1);
    const SyntheticGallery g = syntheticGallery(40, GalleryModel::Separated, 3);
    ASSERT_TRUE(loadGallery(engine, g));
    // The result must be 1. A cancel remembered from the idle engine would end this request with
    // -1.
    EXPECT_EQ(engine.itf_tov_runClustering(nullptr), 1);
    engine.itf_tov_Release();
}

// Reports of the exact algorithm, pinned from the engine before the
// request settings and the lanes existed. Every thread count gives them.
TEST_F(RequestControlTest, ExactModeGivesThePinnedReportForAnyThreadCount) {
    // The pinned values depend on syntheticGallery and digest as well as on the clustering, so a
    // change to any of the three moves them.
    const struct {
        GalleryModel model;
        std::size_t faces;
        std::uint64_t seed;
        std::uint64_t pinned;
    } cases[] = {
        {GalleryModel::Separated, 400, 11, 0xe515b33976072460ull},
        {GalleryModel::Dense, 400, 12, 0xdfe8b89b541ec3b7ull},
        {GalleryModel::Separated, 1000, 13, 0x13c694118f6bfbe9ull},
        {GalleryModel::Dense, 1000, 14, 0xbe29c36290479509ull},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const SyntheticGallery g = syntheticGallery(cases[i].faces, cases[i].model, cases[i].seed);
        // The gallery is loaded again before each request on the same engine, so equal digests
        // also show that a finished request leaves nothing behind that alters the next one.
        for (int threads : {1, 2, 4}) {
            ASSERT_EQ(m_engine.itf_tov_setThreadCount(threads), 1);
            ASSERT_EQ(run(g), 1);
            EXPECT_EQ(digest(report(m_engine)), cases[i].pinned)
                << "case " << i << ", " << threads << " threads";
        }
    }
}

// The vector has no lock, so reports must arrive one at a time even when the request uses four
// threads.
struct ProgressLog {
    std::vector<std::pair<int, float>> calls;
    // Static, so that it can be passed as a plain function pointer; self is the second argument of
    // itf_tov_setProgressCallback.
    static void record(int stage, float fraction, void* self) {
        static_cast<ProgressLog*>(self)->calls.emplace_back(stage, fraction);
    }
};

TEST_F(RequestControlTest, ProgressRisesThroughTheStagesToOne) {
    const SyntheticGallery g = syntheticGallery(300, GalleryModel::Separated, 5);
    // The stages in the order they run, each listed once per visit.
    const std::vector<int> order = {itf_tov_stageKernel,   itf_tov_stageLeaderGrouping,
                                    itf_tov_stageSpectral, itf_tov_stageSplitMerge,
                                    itf_tov_stagePruning,  itf_tov_stageLeaderGrouping,
                                    itf_tov_stageSpectral, itf_tov_stageSplitMerge,
                                    itf_tov_stagePruning,  itf_tov_stageExistingMerge};
    for (int mode : {FaceRecognition::kModeExact, FaceRecognition::kModeFast}) {
        for (int threads : {1, 4}) {
            const std::string what =
                "mode " + std::to_string(mode) + ", " + std::to_string(threads) + " threads";
            // The callback is given this object's address, and the object dies with the pass. The
            // next pass registers its own log before it runs, and the last one is cleared after
            // the loops.
            ProgressLog log;
            ASSERT_EQ(m_engine.itf_tov_setClusteringMode(mode), 1);
            ASSERT_EQ(m_engine.itf_tov_setThreadCount(threads), 1);
            ASSERT_EQ(m_engine.itf_tov_setProgressCallback(&ProgressLog::record, &log), 1);
            ASSERT_EQ(run(g), 1);
            ASSERT_FALSE(log.calls.empty());
            // Both ends are compared exactly, so the request must report 0 and 1 themselves and
            // not a sum that only comes close.
            EXPECT_EQ(log.calls.front().second, 0.0f) << what;
            EXPECT_EQ(log.calls.back().second, 1.0f) << what;
            std::vector<int> visits;
            int spectralReports = 0;
            for (std::size_t c = 0; c < log.calls.size(); ++c) {
                if (c > 0) {
                    EXPECT_LE(log.calls[c - 1].second, log.calls[c].second) << what;
                }
                // Consecutive reports of one stage fold into one visit: kernel, kernel, grouping,
                // grouping gives kernel, grouping. A stage that returns after another one counts
                // again, which is how the second round shows up in the list.
                if (visits.empty() || visits.back() != log.calls[c].first)
                    visits.push_back(log.calls[c].first);
                // Adds 1 for each report of the spectral stage over both of its visits. One report
                // at the start of each would give only 2.
                spectralReports += log.calls[c].first == itf_tov_stageSpectral;
            }
            EXPECT_EQ(visits, order) << what;
            // The eigensolver reports while it runs, not only the stage's start.
            EXPECT_GT(spectralReports, 10) << what;
        }
    }
    ASSERT_EQ(m_engine.itf_tov_setClusteringMode(FaceRecognition::kModeExact), 1);
    // Without a callback nothing is reported any more.
    ASSERT_EQ(m_engine.itf_tov_setProgressCallback(nullptr, nullptr), 1);
    EXPECT_EQ(run(g), 1);
}

// Holds the request at the start of one stage until another thread has
// cancelled it.
struct CancelAt {
    FaceRecognition* engine = nullptr;
    int stage = 0;
    // Guards reached and cancelled, the two flags through which the request and the cancelling
    // thread hand over to each other.
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool cancelled = false;

    static void onProgress(int stage, float, void* self) {
        auto* c = static_cast<CancelAt*>(self);
        std::unique_lock<std::mutex> lock(c->mutex);
        // Only the first report of the chosen stage blocks. Later reports, including those of a
        // second visit to the same stage, return at once.
        if (c->reached || stage != c->stage) return;
        c->reached = true;
        c->changed.notify_all();
        // Waiting releases the mutex, which the other thread needs in order to cancel. The
        // predicate keeps a spurious wake-up from letting the request go on early.
        c->changed.wait(lock, [c] { return c->cancelled; });
    }
    // On the other thread.
    void cancelWhenReached() {
        std::unique_lock<std::mutex> lock(mutex);
        // If the request got there before this thread started, reached is already true and the
        // wait returns at once. The stage has to be reported at least once, since neither this
        // wait nor the join in the test ends otherwise.
        changed.wait(lock, [this] { return reached; });
        // The cancel comes before the flag that frees the request, so the request cannot finish
        // its remaining work before it has been cancelled.
        engine->itf_tov_cancelClustering();
        cancelled = true;
        changed.notify_all();
    }
};

TEST_F(RequestControlTest, CancelFromAnotherThreadLeavesEverythingAsItWas) {
    const SyntheticGallery earlier = syntheticGallery(60, GalleryModel::Separated, 21);
    const SyntheticGallery g = syntheticGallery(300, GalleryModel::Separated, 22);
    Report expected;
    {
        // An uninterrupted run on a separate engine supplies the report that the cancelled engine
        // must still be able to produce afterwards, with one thread and with four.
        FaceRecognition reference;
        ASSERT_EQ(reference.itf_tov_Init(kConfig), kFeatureLength);
        ASSERT_TRUE(loadGallery(reference, g));
        ASSERT_EQ(reference.itf_tov_runClustering(nullptr), 1);
        expected = report(reference);
        reference.itf_tov_Release();
    }
    // Stages that run twice are listed once, because CancelAt stops the request at the first
    // visit.
    const int stages[] = {itf_tov_stageKernel,   itf_tov_stageLeaderGrouping,
                          itf_tov_stageSpectral, itf_tov_stageSplitMerge,
                          itf_tov_stagePruning,  itf_tov_stageExistingMerge};
    for (int threads : {1, 4}) {
        for (int stage : stages) {
            ASSERT_EQ(m_engine.itf_tov_setThreadCount(threads), 1);
            ASSERT_EQ(m_engine.itf_tov_setProgressCallback(nullptr, nullptr), 1);
            // A smaller gallery is clustered first, so that there is an earlier report to keep and
            // results leaking from the cancelled request would differ from it.
            ASSERT_EQ(run(earlier), 1);
            const Report before = report(m_engine);

            ASSERT_TRUE(loadGallery(m_engine, g));
            // A new object for each pass, since its flags work only once. It must outlive both the
            // thread and its registration as callback.
            CancelAt cancel;
            cancel.engine = &m_engine;
            cancel.stage = stage;
            ASSERT_EQ(m_engine.itf_tov_setProgressCallback(&CancelAt::onProgress, &cancel), 1);
            std::thread other(&CancelAt::cancelWhenReached, &cancel);
            const int result = m_engine.itf_tov_runClustering(nullptr);
            other.join();
            EXPECT_EQ(result, -1) << "stage " << stage << ", " << threads << " threads";
            EXPECT_TRUE(report(m_engine) == before)
                << "stage " << stage << ", " << threads << " threads";

            // The faces are still loaded: the next request clusters them.
            ASSERT_EQ(m_engine.itf_tov_setProgressCallback(nullptr, nullptr), 1);
            // Runs without loading again, and also shows that the cancel was used up by the
            // request it stopped.
            EXPECT_EQ(m_engine.itf_tov_runClustering(nullptr), 1);
            EXPECT_TRUE(report(m_engine) == expected)
                << "stage " << stage << ", " << threads << " threads";
        }
    }
}

}  // namespace
