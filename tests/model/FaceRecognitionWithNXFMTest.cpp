// The engine driving the stand-in model: initialisation text, extraction of
// a YUV frame, comparison, and the engine's behaviour when memory runs out
// while it initialises or allocates the colour planes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "common/FailingAllocation.h"
#include "engine/FaceRecognition.h"
#include "engine/yuv420.h"
#include "model/NXFM.h"
#include "model/syntheticFaces.h"

#if defined(__SANITIZE_ADDRESS__)
// A malloc that cannot be served returns null here, as it does without the
// sanitizer, instead of ending the process.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    // The sanitizer runtime looks this function up by its unmangled name at start-up, which is why
    // it has C linkage and default visibility.
    return "allocator_may_return_null=1";
}
#endif

namespace {

char kConfig[] = "standin-v1";
constexpr int kWidth = 96;
constexpr int kHeight = 80;

// Each test gets a fresh fixture object and so an engine of its own. TearDown also runs after a
// failed ASSERT, and after tests that have already released the engine, so a second release has to
// be harmless.
class EngineWithStandIn : public ::testing::Test {
protected:
    void TearDown() override { engine.itf_tov_Release(); }

    // The offset shifts all luma values alike: with 20, the darkest part goes from 30 to 50 and
    // the oval from 170 to 190, so nothing is clamped and the contrast stays the same. A frame is
    // 7680 luma bytes followed by 3840 chroma bytes of 128.
    std::vector<unsigned char> faceFrame(int person, int offset = 0) {
        const std::vector<unsigned char> luma = synthetic::drawLuma(
            kWidth, kHeight, synthetic::person(person, kWidth, kHeight), offset);
        return synthetic::greyFrame(luma, kWidth, kHeight);
    }
    // Returns a copy, so that descriptors of several frames can be held side by side. A refused
    // extraction is recorded as a failure and gives an empty vector, which callers must not index.
    std::vector<float> extract(std::vector<unsigned char>& frame) {
        float* feature = engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, kFace);
        EXPECT_NE(feature, nullptr);
        return feature != nullptr ? std::vector<float>(feature, feature + 256)
                                  : std::vector<float>();
    }

    // Extraction and comparison refuse in a state that is not ready.
    void expectNotReady() {
        // This frame and region are accepted by a ready engine, so a null result here comes from
        // the engine's state and not from the input.
        std::vector<unsigned char> frame = faceFrame(0);
        EXPECT_EQ(engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, kFace), nullptr);
        std::vector<float> a(256, 0.5f);
        EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), a.data()), -1);
    }

    // Left, top, width and height: the region ends at column 88 and row 76, inside the 96 x 80
    // frame.
    const itf_tov_faceroi kFace{8, 6, 80, 70};
    FaceRecognition engine;
};

TEST_F(EngineWithStandIn, InitialisesWithTheStandInsConfigOnly) {
    char wrong[] = "standin-v0";
    char empty[] = "";
    EXPECT_EQ(engine.itf_tov_Init(wrong), 0);
    expectNotReady();
    EXPECT_EQ(engine.itf_tov_Init(nullptr), 0);
    expectNotReady();
    EXPECT_EQ(engine.itf_tov_Init(empty), 0);
    EXPECT_EQ(engine.itf_tov_Release(), 1)
        << "the stand-in releases a refused model without complaint";

    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    std::vector<unsigned char> frame = faceFrame(0);
    EXPECT_FALSE(extract(frame).empty());
    // A refused text also costs a ready engine its model: it does not fall back to the one that
    // worked a moment ago.
    EXPECT_EQ(engine.itf_tov_Init(wrong), 0);
    expectNotReady();
    EXPECT_EQ(engine.itf_tov_Release(), 1);
    expectNotReady();
}

TEST_F(EngineWithStandIn, ExtractionGivesTheModelsDescriptorOfTheConvertedFrame) {
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    std::vector<unsigned char> frame = faceFrame(2);
    // Colour in the chroma, so that the planes differ from each other.
    for (std::size_t k = kWidth * kHeight; k < frame.size(); ++k)
        frame[k] = static_cast<unsigned char>(100 + (k * 37) % 56);
    const std::vector<float> got = extract(frame);

    // The expected descriptor is built by hand with the same two steps, colour conversion and then
    // a direct model call, on a separate model object.
    std::vector<unsigned char> b(kWidth * kHeight), g(b.size()), r(b.size());
    yuv420_to_bgr(frame.data(), b.data(), g.data(), r.data(), kWidth, kHeight);
    NXFM model{};
    ASSERT_EQ(model.NX_FM_Init("standin-v1"), 0);
    std::vector<float> want(256);
    // The model takes corners where the engine takes a size: {8, 6, 80, 70} becomes right = 8 + 80
    // = 88 and bottom = 6 + 70 = 76.
    ASSERT_EQ(model.NX_FM_Feature_Extraction(frame.data(), b.data(), g.data(), r.data(), kWidth,
                                             kHeight, FaceRect{8, 6, 88, 76}, want.data()),
              0);
    model.NX_FM_ReleaseAll();
    // Compared without tolerance: the same conversion and model on the same bytes must give
    // identical floats.
    EXPECT_EQ(got, want);
}

TEST_F(EngineWithStandIn, ComparisonRanksTheSameFaceAboveOthers) {
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    std::vector<unsigned char> frameA = faceFrame(0), frameA2 = faceFrame(0, 20),
                               frameB = faceFrame(1);
    std::vector<float> a = extract(frameA), a2 = extract(frameA2), b = extract(frameB);
    EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), a.data()), 1023);
    EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), a2.data()), 1023)
        << "brightness does not matter";
    const int different = engine.itf_tov_compareFeature(a.data(), b.data());
    EXPECT_LT(different, 1000);
    // The score must not depend on which feature is passed first.
    EXPECT_EQ(engine.itf_tov_compareFeature(b.data(), a.data()), different);
}

// Features of a few persons: a part all faces share (none for model A's
// shape, most of the length for model B's), the person's direction and noise.
std::vector<float> packedFaces(int count, double shared, unsigned seed) {
    // The seed fixes the generator's sequence, but the standard leaves the algorithm of
    // normal_distribution open, so values may differ between libraries. Tests should not pin
    // scores made from these features.
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    // Normal draws scaled to length 1 give a random direction; two such directions in 256
    // dimensions are nearly perpendicular. Each call advances the shared generator, so the order
    // of the calls below determines the data.
    const auto direction = [&] {
        std::vector<double> v(256);
        double squares = 0.0;
        for (double& x : v) {
            x = normal(random);
            squares += x * x;
        }
        for (double& x : v) x /= std::sqrt(squares);
        return v;
    };
    const std::vector<double> common = direction();
    std::vector<std::vector<double>> persons;
    for (int p = 0; p < 5; ++p) persons.push_back(direction());
    std::vector<float> out;
    for (int i = 0; i < count; ++i) {
        const std::vector<double> noise = direction();
        // The squared length is about shared^2 + 1 + 0.36. With shared = 0, two faces of one
        // person have a cosine near 1 / 1.36 = 0.74 and two persons near 0; with 0.8 these become
        // about 1.64 / 2 = 0.82 and 0.64 / 2 = 0.32.
        for (int j = 0; j < 256; ++j)
            out.push_back(
                static_cast<float>(shared * common[j] + persons[i % 5][j] + 0.6 * noise[j]));
    }
    return out;
}

TEST_F(EngineWithStandIn, ManyPairScoresAreThePairwiseScores) {
    struct {
        char config[64];
        double shared;
    } cases[] = {{"standin-v1", 0.0}, {"standin-v1 cosine a=3.72 b=-1.795", 0.8}};
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ASSERT_EQ(engine.itf_tov_Init(cases[i].config), 256) << "case " << i;
        constexpr int kCount = 40;
        // The probe is one more face of the same persons.
        std::vector<float> others = packedFaces(kCount + 1, cases[i].shared, 5 + i);
        // Copied before the resize below cuts it off. Its index is 40, so it belongs to person 40
        // % 5 = 0, like faces 0, 5, 10 and so on.
        std::vector<float> probe(others.end() - 256, others.end());
        others.resize(kCount * 256);
        // One bad value spoils only its own feature: entries 7 and 9 must score -1 while the call
        // still returns the full count.
        others[7 * 256 + 3] = std::numeric_limits<float>::quiet_NaN();
        others[9 * 256] = std::numeric_limits<float>::infinity();
        // Filled with -7, which is neither a score nor the error value, so an entry left unwritten
        // shows up.
        std::vector<int> scores(kCount, -7);
        ASSERT_EQ(
            engine.itf_tov_compareFeatures(probe.data(), others.data(), kCount, scores.data()),
            kCount)
            << "case " << i;
        std::set<int> distinct;
        for (int k = 0; k < kCount; ++k) {
            EXPECT_EQ(scores[k], engine.itf_tov_compareFeature(probe.data(), &others[k * 256]))
                << "case " << i << ", feature " << k;
            distinct.insert(scores[k]);
        }
        EXPECT_EQ(scores[7], -1) << "case " << i;
        EXPECT_EQ(scores[9], -1) << "case " << i;
        // Without this, the comparison above would also pass if both functions gave one constant
        // score.
        EXPECT_GT(distinct.size(), 5u) << "case " << i << ": the fixture spreads the scores";
    }
}

TEST_F(EngineWithStandIn, ManyPairScoringRefusesWithoutTouchingScores) {
    std::vector<float> probe = packedFaces(1, 0.0, 1), others = packedFaces(3, 0.0, 2);
    std::vector<float> nanProbe = probe;
    // Unlike a NaN among the others, a NaN in the probe refuses the whole call, since no pair
    // could be scored.
    nanProbe[100] = std::numeric_limits<float>::quiet_NaN();
    std::vector<int> scores(3, -7);
    EXPECT_EQ(engine.itf_tov_compareFeatures(probe.data(), others.data(), 3, scores.data()), -1)
        << "not initialised";
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    // A count of 0 succeeds with 0 even when the others and the scores are null; with a count of 3
    // either null is refused.
    struct {
        float* probe;
        float* others;
        int count;
        int* scores;
        int expected;
    } cases[] = {
        {nullptr, others.data(), 3, scores.data(), -1},
        {probe.data(), others.data(), -1, scores.data(), -1},
        {probe.data(), nullptr, 3, scores.data(), -1},
        {probe.data(), others.data(), 3, nullptr, -1},
        {nanProbe.data(), others.data(), 3, scores.data(), -1},
        {probe.data(), nullptr, 0, nullptr, 0},
        {probe.data(), others.data(), 0, scores.data(), 0},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(engine.itf_tov_compareFeatures(cases[i].probe, cases[i].others, cases[i].count,
                                                 cases[i].scores),
                  cases[i].expected)
            << "case " << i;
        EXPECT_EQ(scores, std::vector<int>(3, -7)) << "case " << i;
    }
}

TEST_F(EngineWithStandIn, FailedExtractionKeepsTheLastFeature) {
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    std::vector<unsigned char> frame = faceFrame(3);
    float* feature = engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, kFace);
    ASSERT_NE(feature, nullptr);
    // The copy is the reference; the raw pointer is kept as well, because the loop reads through
    // it again after each refusal to see that the buffer is still there and unchanged.
    const std::vector<float> kept(feature, feature + 256);
    // Planes of about 2^48 bytes fit in no address space; the frame, far
    // smaller, is then never read.
    const int huge = (1 << 24) - 1;
    struct {
        int w, h;
        itf_tov_faceroi face;
    } cases[] = {
        {kWidth, kHeight, {kWidth, 0, 10, 10}},  // right of the frame
        {kWidth, kHeight, {5, 5, 0, 10}},        // empty
        {kWidth, kHeight, {0, 0, 1, 1}},         // no contrast
        {huge, huge, kFace},                     // planes cannot be allocated
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        EXPECT_EQ(
            engine.itf_tov_extractFeature(frame.data(), 1, cases[i].w, cases[i].h, cases[i].face),
            nullptr)
            << "case " << i;
        EXPECT_EQ(std::vector<float>(feature, feature + 256), kept) << "case " << i;
    }
    EXPECT_EQ(extract(frame), kept) << "the engine works on";
}

// Every allocation of itf_tov_Init fails in turn, from an empty and from a
// ready engine: each failure returns 0 and leaves an engine that refuses
// work, releases cleanly and initialises again.
TEST_F(EngineWithStandIn, InitSurvivesEveryAllocationFailure) {
    std::vector<unsigned char> frame = faceFrame(0);
    for (bool fromReady : {false, true}) {
        int failAt = 1;
        // The bound of 100 only stops the loop if Init never succeeds; normally the break ends it.
        for (; failAt < 100; ++failAt) {
            // Each round ends with a release, so the engine has to be made ready again before the
            // next failure is armed.
            if (fromReady) {
                ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
            }
            int result = 0;
            {
                // Fails the allocation numbered failAt, counting from 1.
                failalloc::FailingAllocation fail(failAt - 1, false);
                // The failure is armed for this call only. The scope closes before the checks,
                // whose own vectors need to allocate.
                result = engine.itf_tov_Init(kConfig);
            }
            // Success means Init finished without reaching allocation failAt, so it makes failAt -
            // 1 of them and each has been failed once. The engine is left ready for the checks
            // after the loop.
            if (result == 256) break;
            EXPECT_EQ(result, 0) << "allocation " << failAt;
            expectNotReady();
            engine.itf_tov_Release();
            expectNotReady();
            ASSERT_EQ(engine.itf_tov_Init(kConfig), 256) << "allocation " << failAt;
            EXPECT_FALSE(extract(frame).empty()) << "allocation " << failAt;
            engine.itf_tov_Release();
        }
        // More than 3 means at least three different allocations were failed, so the loop did not
        // pass by testing nothing.
        EXPECT_GT(failAt, 3) << "the model, the system and the buffer are allocated";
        EXPECT_LT(failAt, 100);
        std::vector<float> a = extract(frame);
        EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), a.data()), 1023);
        // Leaves the engine empty for the next pass, whose first step makes it ready itself.
        engine.itf_tov_Release();
    }
}

}  // namespace
