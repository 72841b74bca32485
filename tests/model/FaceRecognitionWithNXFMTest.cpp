// The engine driving the stand-in model: initialisation text, extraction of
// a YUV frame, comparison, and the engine's behaviour when memory runs out
// while it initialises or allocates the colour planes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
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
    return "allocator_may_return_null=1";
}
#endif

namespace {

char kConfig[] = "standin-v1";
constexpr int kWidth = 96;
constexpr int kHeight = 80;

class EngineWithStandIn : public ::testing::Test {
protected:
    void TearDown() override { engine.itf_tov_Release(); }

    std::vector<unsigned char> faceFrame(int person, int offset = 0) {
        const std::vector<unsigned char> luma = synthetic::drawLuma(
            kWidth, kHeight, synthetic::person(person, kWidth, kHeight), offset);
        return synthetic::greyFrame(luma, kWidth, kHeight);
    }
    std::vector<float> extract(std::vector<unsigned char>& frame) {
        float* feature = engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, kFace);
        EXPECT_NE(feature, nullptr);
        return feature != nullptr ? std::vector<float>(feature, feature + 256)
                                  : std::vector<float>();
    }

    // Extraction and comparison refuse in a state that is not ready.
    void expectNotReady() {
        std::vector<unsigned char> frame = faceFrame(0);
        EXPECT_EQ(engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, kFace), nullptr);
        std::vector<float> a(256, 0.5f);
        EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), a.data()), -1);
    }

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

    std::vector<unsigned char> b(kWidth * kHeight), g(b.size()), r(b.size());
    yuv420_to_bgr(frame.data(), b.data(), g.data(), r.data(), kWidth, kHeight);
    NXFM model{};
    ASSERT_EQ(model.NX_FM_Init("standin-v1"), 0);
    std::vector<float> want(256);
    ASSERT_EQ(model.NX_FM_Feature_Extraction(frame.data(), b.data(), g.data(), r.data(), kWidth,
                                             kHeight, FaceRect{8, 6, 88, 76}, want.data()),
              0);
    model.NX_FM_ReleaseAll();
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
    EXPECT_EQ(engine.itf_tov_compareFeature(b.data(), a.data()), different);
}

TEST_F(EngineWithStandIn, FailedExtractionKeepsTheLastFeature) {
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    std::vector<unsigned char> frame = faceFrame(3);
    float* feature = engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, kFace);
    ASSERT_NE(feature, nullptr);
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
        for (; failAt < 100; ++failAt) {
            if (fromReady) {
                ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
            }
            int result = 0;
            {
                // Fails the allocation numbered failAt, counting from 1.
                failalloc::FailingAllocation fail(failAt - 1, false);
                result = engine.itf_tov_Init(kConfig);
            }
            if (result == 256) break;
            EXPECT_EQ(result, 0) << "allocation " << failAt;
            expectNotReady();
            engine.itf_tov_Release();
            expectNotReady();
            ASSERT_EQ(engine.itf_tov_Init(kConfig), 256) << "allocation " << failAt;
            EXPECT_FALSE(extract(frame).empty()) << "allocation " << failAt;
            engine.itf_tov_Release();
        }
        EXPECT_GT(failAt, 3) << "the model, the system and the buffer are allocated";
        EXPECT_LT(failAt, 100);
        std::vector<float> a = extract(frame);
        EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), a.data()), 1023);
        engine.itf_tov_Release();
    }
}

}  // namespace
