// Two FaceRecognition objects used on two threads at once share nothing: full
// requests (extraction, loading, clustering, report, recommendation, cluster
// feature, a second request merging with the first one's clusters, release)
// give, run side by side, exactly the outcomes they give run one after the
// other. One object shared by two threads takes the calls in turns: each call
// sees the object as some serial order of the calls would leave it. Built
// with ThreadSanitizer by tests/threads/run-tsan.sh, which fails on any
// report; without it, the comparisons alone still hold.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/FaceRecognition.h"
#include "tools/prng.h"

namespace {

constexpr int kDim = 256;
constexpr int kFirstFaces = 60;   // faces of the first request
constexpr int kSecondFaces = 24;  // faces of the second request
constexpr int kPersons = 6;       // prototypes the synthetic faces spread around
constexpr float kSpread = 0.35f;  // noise around a prototype, relative to its values
constexpr int kFrameSide = 32;    // frames the extraction sees
constexpr int kFrames = 3;
constexpr int kProbes = 6;  // features offered to recommendation
constexpr int kClusterFeatureInputs = 8;
constexpr int kConcurrentRounds = 10;
constexpr int kLateFaces = 3;     // faces loaded by a second thread during a request
constexpr int kSharedRounds = 4;  // rounds of the one-object tests
constexpr int kReportReads = 20;  // report reads per thread and round
char kConfig[] = "standin-v1";    // the stand-in model's accepted initialisation text

using Feature = std::vector<float>;

// The data of one request sequence, all derived from one seed.
struct Dataset {
    std::vector<Feature> first;
    std::vector<Feature> second;
    std::vector<Feature> probes;
    std::vector<std::vector<unsigned char>> frames;
};

Dataset makeDataset(std::uint64_t seed) {
    SplitMix64 prng(seed);
    std::vector<Feature> persons(kPersons, Feature(kDim));
    for (Feature& p : persons)
        for (float& v : p) v = prng.uniform(-1.0f, 1.0f);
    auto face = [&](int person) {
        Feature f = persons[person];
        for (float& v : f) v += kSpread * prng.uniform(-1.0f, 1.0f);
        return f;
    };
    Dataset d;
    for (int i = 0; i < kFirstFaces; ++i)
        d.first.push_back(face(static_cast<int>(prng.below(kPersons))));
    for (int i = 0; i < kSecondFaces; ++i)
        d.second.push_back(face(static_cast<int>(prng.below(kPersons))));
    for (int i = 0; i < kProbes; ++i) d.probes.push_back(face(i % kPersons));
    const std::size_t frameBytes =
        kFrameSide * kFrameSide + 2 * (kFrameSide / 2) * (kFrameSide / 2);
    for (int i = 0; i < kFrames; ++i) {
        std::vector<unsigned char> frame(frameBytes);
        for (unsigned char& b : frame) b = static_cast<unsigned char>(prng.below(256));
        d.frames.push_back(frame);
    }
    return d;
}

struct Cluster {
    std::int32_t id;
    std::vector<std::int32_t> members;
    Feature feature;
    std::int32_t representativeId;
    bool operator==(const Cluster& o) const {
        return id == o.id && members == o.members && representativeId == o.representativeId &&
               feature.size() == o.feature.size() &&
               (feature.empty() ||
                std::memcmp(feature.data(), o.feature.data(), feature.size() * sizeof(float)) == 0);
    }
};

// Everything a request sequence hands back to its caller.
struct Outcome {
    std::vector<Feature> extracted;
    std::vector<Cluster> firstReport;
    std::vector<int> recommended;
    Feature clusterFeature;
    std::vector<Cluster> secondReport;
    std::vector<int> scores;
    int released = 0;

    bool operator==(const Outcome& o) const {
        return extracted == o.extracted && firstReport == o.firstReport &&
               recommended == o.recommended && clusterFeature == o.clusterFeature &&
               secondReport == o.secondReport && scores == o.scores && released == o.released;
    }
};

std::vector<Cluster> readReport(FaceRecognition& engine, itf_tov_clusterinfo& list) {
    std::vector<Cluster> report;
    const int count = engine.itf_tov_getClusterInfo(&list);
    for (int i = 0; i < count; ++i) {
        const itf_tov_clusteritem& item = list.items[i];
        report.push_back(Cluster{
            item.id, std::vector<std::int32_t>(item.members, item.members + item.memberCount),
            item.feature ? Feature(item.feature, item.feature + item.featureLength) : Feature(),
            item.representativeId});
    }
    return report;
}

// One full sequence on a fresh object; the object is released at the end.
Outcome runRequests(const Dataset& d) {
    FaceRecognition engine;
    Outcome out;
    if (engine.itf_tov_Init(kConfig) != kDim) return out;

    for (const std::vector<unsigned char>& frame : d.frames) {
        std::vector<unsigned char> copy = frame;
        const float* f = engine.itf_tov_extractFeature(copy.data(), 1, kFrameSide, kFrameSide,
                                                       itf_tov_faceroi{4, 4, 24, 24});
        out.extracted.push_back(f ? Feature(f, f + kDim) : Feature());
    }

    int id = 100;
    for (const Feature& f : d.first)
        engine.itf_tov_loadFaceFeature(const_cast<float*>(f.data()), id++);
    engine.itf_tov_runClustering(nullptr);
    itf_tov_clusterinfo list{0, nullptr};
    out.firstReport = readReport(engine, list);

    for (const Feature& probe : d.probes)
        out.recommended.push_back(
            engine.itf_tov_recommendCluster(&list, const_cast<float*>(probe.data()), 0));

    std::vector<float> inputs;
    for (int i = 0; i < kClusterFeatureInputs; ++i)
        inputs.insert(inputs.end(), d.first[i].begin(), d.first[i].end());
    float* representative = engine.itf_tov_getClusterFeature(inputs.data(), kClusterFeatureInputs);
    if (representative != nullptr) {
        out.clusterFeature.assign(representative, representative + kDim);
        std::free(representative);
    }

    // The second request merges with the clusters of the first.
    for (const Feature& f : d.second)
        engine.itf_tov_loadFaceFeature(const_cast<float*>(f.data()), id++);
    engine.itf_tov_runClustering(&list);
    engine.itf_tov_releaseClusterInfo(&list);
    out.secondReport = readReport(engine, list);
    engine.itf_tov_releaseClusterInfo(&list);

    for (std::size_t i = 0; i + 1 < d.probes.size(); ++i)
        out.scores.push_back(engine.itf_tov_compareFeature(
            const_cast<float*>(d.probes[i].data()), const_cast<float*>(d.probes[i + 1].data())));
    out.released = engine.itf_tov_Release();
    return out;
}

// Runs the two sequences on two threads, released together.
void runSideBySide(const Dataset& a, const Dataset& b, Outcome& outA, Outcome& outB) {
    std::atomic<int> waiting{2};
    auto worker = [&waiting](const Dataset& d, Outcome& out) {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        out = runRequests(d);
    };
    std::thread first(worker, std::cref(a), std::ref(outA));
    std::thread second(worker, std::cref(b), std::ref(outB));
    first.join();
    second.join();
}

class ConcurrentRequests : public ::testing::Test {
protected:
    void SetUp() override {
        m_a = makeDataset(0x5eed0001);
        m_b = makeDataset(0x5eed0002);
        m_expectedA = runRequests(m_a);
        m_expectedB = runRequests(m_b);
    }

    Dataset m_a;
    Dataset m_b;
    Outcome m_expectedA;
    Outcome m_expectedB;
};

TEST_F(ConcurrentRequests, SequentialOutcomesAreMeaningful) {
    // The comparison below says something only if the requests do real work.
    for (const Outcome* o : {&m_expectedA, &m_expectedB}) {
        EXPECT_EQ(o->released, 1);
        for (const Feature& f : o->extracted) EXPECT_EQ(f.size(), static_cast<std::size_t>(kDim));
        EXPECT_GE(o->firstReport.size(), 3u);
        EXPECT_GE(o->secondReport.size(), 3u);
        EXPECT_EQ(o->clusterFeature.size(), static_cast<std::size_t>(kDim));
        int recommended = 0;
        for (int r : o->recommended) recommended += r >= 0;
        EXPECT_GT(recommended, 0);
    }
    EXPECT_FALSE(m_expectedA == m_expectedB);
}

TEST_F(ConcurrentRequests, TwoObjectsOnTwoThreadsMatchSequentialRuns) {
    for (int round = 0; round < kConcurrentRounds; ++round) {
        Outcome a;
        Outcome b;
        runSideBySide(m_a, m_b, a, b);
        EXPECT_TRUE(a == m_expectedA) << "round " << round;
        EXPECT_TRUE(b == m_expectedB) << "round " << round;
    }
}

TEST_F(ConcurrentRequests, SameRequestsOnTwoThreadsMatchSequentialRun) {
    Outcome first;
    Outcome second;
    runSideBySide(m_a, m_a, first, second);
    EXPECT_TRUE(first == m_expectedA);
    EXPECT_TRUE(second == m_expectedA);
}

// Starts fn(0) and fn(1) on two threads at the same moment and joins them.
template <typename Fn>
void onTwoThreads(Fn fn) {
    std::atomic<int> waiting{2};
    auto worker = [&waiting, &fn](int which) {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        fn(which);
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
}

constexpr int kFirstId = 100;  // ids of the request's faces
constexpr int kLateId = 900;   // ids of the faces loaded during the request

void loadFirst(FaceRecognition& engine, const Dataset& d) {
    int id = kFirstId;
    for (const Feature& f : d.first)
        ASSERT_EQ(engine.itf_tov_loadFaceFeature(const_cast<float*>(f.data()), id++), 1);
}

// The report of one request over the first faces and the first `late` of
// the late faces, run on one thread.
std::vector<Cluster> serialReport(const Dataset& d, int late) {
    FaceRecognition engine;
    EXPECT_EQ(engine.itf_tov_Init(kConfig), kDim);
    loadFirst(engine, d);
    for (int i = 0; i < late; ++i)
        engine.itf_tov_loadFaceFeature(const_cast<float*>(d.second[i].data()), kLateId + i);
    engine.itf_tov_runClustering(nullptr);
    itf_tov_clusterinfo list{0, nullptr};
    std::vector<Cluster> report = readReport(engine, list);
    engine.itf_tov_releaseClusterInfo(&list);
    engine.itf_tov_Release();
    return report;
}

bool holds(const std::vector<Cluster>& report, std::int32_t id) {
    for (const Cluster& c : report)
        for (std::int32_t m : c.members)
            if (m == id) return true;
    return false;
}

TEST_F(ConcurrentRequests, LoadsDuringARequestOnOneObjectTakeTheirTurn) {
    // Whichever of the late loads come first are in the request; the rest
    // wait for it to end and stay loaded for the next one.
    std::vector<std::vector<Cluster>> serial;
    for (int late = 0; late <= kLateFaces; ++late) serial.push_back(serialReport(m_a, late));
    for (int late = 1; late <= kLateFaces; ++late)
        ASSERT_FALSE(serial[late] == serial[late - 1]) << "every late face changes the report";

    for (int round = 0; round < kSharedRounds; ++round) {
        FaceRecognition engine;
        ASSERT_EQ(engine.itf_tov_Init(kConfig), kDim);
        loadFirst(engine, m_a);
        int requestResult = 0;
        int loadResults = 0;
        onTwoThreads([&](int which) {
            if (which == 0) {
                requestResult = engine.itf_tov_runClustering(nullptr);
                return;
            }
            for (int i = 0; i < kLateFaces; ++i)
                loadResults += engine.itf_tov_loadFaceFeature(
                    const_cast<float*>(m_a.second[i].data()), kLateId + i);
        });
        EXPECT_EQ(requestResult, 1) << "round " << round;
        EXPECT_EQ(loadResults, kLateFaces) << "round " << round;

        itf_tov_clusterinfo list{0, nullptr};
        const std::vector<Cluster> report = readReport(engine, list);
        engine.itf_tov_releaseClusterInfo(&list);
        int inRequest = 0;
        while (inRequest < kLateFaces && holds(report, kLateId + inRequest)) ++inRequest;
        EXPECT_TRUE(report == serial[inRequest])
            << "round " << round << ": the report of a serial order with " << inRequest
            << " late faces in the request";

        // The late faces that waited are clustered by the next request (it
        // has no list, so its report holds them alone).
        ASSERT_EQ(engine.itf_tov_runClustering(nullptr), 1);
        const std::vector<Cluster> next = readReport(engine, list);
        engine.itf_tov_releaseClusterInfo(&list);
        for (int i = inRequest; i < kLateFaces; ++i)
            EXPECT_TRUE(holds(next, kLateId + i)) << "round " << round << ", late face " << i;
        engine.itf_tov_Release();
    }
}

TEST_F(ConcurrentRequests, TwoThreadsReadTheReportOfOneObject) {
    FaceRecognition engine;
    ASSERT_EQ(engine.itf_tov_Init(kConfig), kDim);
    loadFirst(engine, m_a);
    ASSERT_EQ(engine.itf_tov_runClustering(nullptr), 1);
    const std::vector<Cluster> expected = serialReport(m_a, 0);
    ASSERT_GE(expected.size(), 3u);

    for (int round = 0; round < kSharedRounds; ++round) {
        bool same[2] = {true, true};
        onTwoThreads([&](int which) {
            for (int i = 0; i < kReportReads; ++i) {
                itf_tov_clusterinfo list{0, nullptr};
                same[which] = same[which] && readReport(engine, list) == expected;
                engine.itf_tov_releaseClusterInfo(&list);
            }
        });
        EXPECT_TRUE(same[0]) << "round " << round;
        EXPECT_TRUE(same[1]) << "round " << round;
    }
    engine.itf_tov_Release();
}

}  // namespace
