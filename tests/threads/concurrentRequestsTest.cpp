// Two FaceRecognition objects used on two threads at once share nothing: full
// requests (extraction, loading, clustering, report, recommendation, cluster
// feature, a second request merging with the first one's clusters, release)
// give, run side by side, exactly the outcomes they give run one after the
// other. Built with ThreadSanitizer by tests/threads/run-tsan.sh, which fails
// on any report; without it, the comparison alone still holds.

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
char kConfig[] = "standin-v1";  // the stand-in model's accepted initialisation text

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

}  // namespace
