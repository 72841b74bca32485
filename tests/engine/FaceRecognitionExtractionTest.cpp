// Feature extraction and comparison of FaceRecognition against the model
// double: argument checks, what reaches the model library, the lent feature
// buffer, and the mapping of matching scores to 0..1023.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "double/ModelDouble.h"
#include "engine/FaceRecognition.h"
#include "engine/yuv420.h"
#include "tools/prng.h"

namespace {

char kConfig[] = "any";
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// Size of a YUV 4:2:0 frame: one full luma plane and two chroma planes whose sides are halved and
// rounded up. 7 x 5 gives 35 + 2 * 4 * 3 = 59 bytes.
std::size_t frameBytes(int w, int h) {
    const std::size_t cw = (static_cast<std::size_t>(w) + 1) / 2;
    const std::size_t ch = (static_cast<std::size_t>(h) + 1) / 2;
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) + 2 * cw * ch;
}

// Gives each test an initialised engine and a frame of fixed pseudo-random bytes. Both sides of
// the frame are odd, so the rounding of the chroma planes is exercised as well.
class Extraction : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before Init: it clears the results and counts left by an earlier test, and a
        // refused init left over would make Init fail.
        modeldouble::reset();
        ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
        SplitMix64 prng(7);
        frame.resize(frameBytes(kWidth, kHeight));
        for (unsigned char& byte : frame) byte = static_cast<unsigned char>(prng.below(256));
    }
    void TearDown() override {
        engine.itf_tov_Release();
        // Checked after the release, so every test also verifies that the engine kept to the
        // object's life cycle, the release included.
        EXPECT_EQ(modeldouble::calls().misuse, 0);
    }

    // Calls the overload without landmarks. The result is the engine's own lent buffer, so tests
    // copy it when they need the values later and do not free it.
    float* extract(itf_tov_faceroi face = {0, 0, 4, 4}) {
        return engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, face);
    }
    int modelExtractions() const {
        return modeldouble::calls().extract + modeldouble::calls().extractLandmarks;
    }

    static constexpr int kWidth = 7;
    static constexpr int kHeight = 5;
    FaceRecognition engine;
    std::vector<unsigned char> frame;
};

// Each row spoils one argument and leaves the others valid, so a null result can be traced to that
// argument alone.
TEST_F(Extraction, MissingArgumentsReturnNullWithoutModelCall) {
    itf_tov_faceroi face{0, 0, 4, 4};
    itf_tov_landmark landmarks{};
    struct {
        bool nullFrame;
        int frameParam;
        int width;
        int height;
        bool nullLandmarks;  // landmark overload only
    } cases[] = {
        {true, 1, kWidth, kHeight, false},   {false, 0, kWidth, kHeight, false},
        {false, -1, kWidth, kHeight, false}, {false, 1, 0, kHeight, false},
        {false, 1, -3, kHeight, false},      {false, 1, kWidth, 0, false},
        {false, 1, kWidth, kIntMin, false},  {false, 1, kWidth, kHeight, true},
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        unsigned char* f = cases[i].nullFrame ? nullptr : frame.data();
        itf_tov_landmark* lm = cases[i].nullLandmarks ? nullptr : &landmarks;
        EXPECT_EQ(engine.itf_tov_extractFeature(f, cases[i].frameParam, cases[i].width,
                                                cases[i].height, face, lm),
                  nullptr)
            << "case " << i;
        // The row with null landmarks is valid for the overload that takes none, which would
        // extract a feature, so it is tried on the landmark overload only.
        if (!cases[i].nullLandmarks) {
            EXPECT_EQ(engine.itf_tov_extractFeature(f, cases[i].frameParam, cases[i].width,
                                                    cases[i].height, face),
                      nullptr)
                << "case " << i;
        }
    }
    EXPECT_EQ(modelExtractions(), 0);
}

// The face comes as left, top, width and height, and the model gets edges: {10, 20, 30, 40}
// becomes right 10 + 30 = 40 and bottom 20 + 40 = 60. Negative sizes are added in the same way, so
// -5 + 3 gives right -2.
TEST_F(Extraction, ModelReceivesFrameConvertedPlanesAndEdges) {
    struct {
        itf_tov_faceroi face;
        FaceRect expected;
    } cases[] = {
        {{10, 20, 30, 40}, {10, 20, 40, 60}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},  // empty goes through untested
        {{-5, -7, 3, -2}, {-5, -7, -2, -9}},
        // Edges beyond int saturate instead of overflowing.
        {{kIntMax - 5, 1, 100, 1}, {kIntMax - 5, 1, kIntMax, 2}},
        {{kIntMin + 3, kIntMin, -100, kIntMin}, {kIntMin + 3, kIntMin, kIntMin, kIntMin}},
        {{1, kIntMax, 2, kIntMax}, {1, kIntMax, 3, kIntMax}},
    };
    std::vector<unsigned char> b(kWidth * kHeight), g(b.size()), r(b.size());
    // The expected planes come from the converter itself, so this test covers which plane arrives
    // in which argument, not whether the colours are right.
    yuv420_to_bgr(frame.data(), b.data(), g.data(), r.data(), kWidth, kHeight);
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        ASSERT_NE(extract(cases[i].face), nullptr) << "case " << i;
        const modeldouble::Calls& c = modeldouble::calls();
        EXPECT_EQ(c.lastRect.left, cases[i].expected.left) << "case " << i;
        EXPECT_EQ(c.lastRect.top, cases[i].expected.top) << "case " << i;
        EXPECT_EQ(c.lastRect.right, cases[i].expected.right) << "case " << i;
        EXPECT_EQ(c.lastRect.bottom, cases[i].expected.bottom) << "case " << i;
        // Compares addresses: the model must get the caller's frame, not a copy of it.
        EXPECT_EQ(c.lastFrame, frame.data()) << "case " << i;
        EXPECT_EQ(c.lastWidth, kWidth) << "case " << i;
        EXPECT_EQ(c.lastHeight, kHeight) << "case " << i;
        EXPECT_EQ(c.lastBlue, b) << "case " << i;
        EXPECT_EQ(c.lastGreen, g) << "case " << i;
        EXPECT_EQ(c.lastRed, r) << "case " << i;
    }
    EXPECT_EQ(modeldouble::calls().extractLandmarks, 0);
}

TEST_F(Extraction, FrameParamOnlyNeedsToBePositive) {
    itf_tov_faceroi face{0, 0, 4, 4};
    EXPECT_NE(engine.itf_tov_extractFeature(frame.data(), kIntMax, kWidth, kHeight, face), nullptr);
    // The largest frameParam must not leak into the dimensions; the model still sees a width of 7.
    EXPECT_EQ(modeldouble::calls().lastWidth, kWidth);
}

TEST_F(Extraction, LandmarksReachModelByteForByte) {
    itf_tov_landmark landmarks;
    SplitMix64 prng(11);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&landmarks);
    for (std::size_t k = 0; k < sizeof(landmarks); ++k)
        bytes[k] = static_cast<unsigned char>(prng.below(256));
    // Values no arithmetic would keep: a signalling-NaN pattern and -0.
    const std::uint32_t snan = 0x7f800001u;
    const float negativeZero = -0.0f;
    // Written as raw bytes, because passing a signalling NaN through a float may change its bits.
    // The first x and the last y are used, so both ends of the array are covered.
    std::memcpy(&landmarks.points[0].x, &snan, 4);
    std::memcpy(&landmarks.points[12].y, &negativeZero, 4);
    itf_tov_landmark before = landmarks;

    itf_tov_faceroi face{10, 20, 30, 40};
    float* feature =
        engine.itf_tov_extractFeature(frame.data(), 3, kWidth, kHeight, face, &landmarks);
    ASSERT_NE(feature, nullptr);
    // Compared as bytes, since with float comparison a NaN differs even from itself and -0 equals
    // 0, which would hide a lost sign.
    EXPECT_EQ(std::memcmp(modeldouble::calls().lastLandmarks, &landmarks, sizeof(landmarks)), 0);
    EXPECT_EQ(std::memcmp(&before, &landmarks, sizeof(landmarks)), 0) << "caller's copy untouched";
    EXPECT_EQ(modeldouble::calls().extractLandmarks, 1);
    EXPECT_EQ(modeldouble::calls().extract, 0);
    EXPECT_EQ(modeldouble::calls().lastRect.right, 40);
    EXPECT_EQ(modeldouble::calls().lastRect.bottom, 60);
}

// A second extraction overwrites what the first pointer shows, even when the other overload makes
// it; callers that keep a feature must copy it.
TEST_F(Extraction, BothOverloadsLendTheSameBuffer) {
    itf_tov_landmark landmarks{};
    modeldouble::setExtractOutput(std::vector<float>(256, 0.25f));
    float* first = extract();
    ASSERT_NE(first, nullptr);
    std::vector<float> second(256);
    // The values run from -100.5 to 154.5 without repeating, so a short or shifted copy would
    // show.
    for (int k = 0; k < 256; ++k) second[k] = static_cast<float>(k) - 100.5f;
    modeldouble::setExtractOutput(second);
    float* again =
        engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, {1, 1, 3, 3}, &landmarks);
    EXPECT_EQ(again, first);
    EXPECT_EQ(std::memcmp(again, second.data(), 256 * sizeof(float)), 0) << "all 256 values copied";
}

// The double writes nothing when it reports a nonzero status, so a change in the buffer could only
// come from the engine. The first extraction stored 1 in element 0, so clearing the buffer would
// be noticed too.
TEST_F(Extraction, RefusedFaceKeepsPreviousFeature) {
    float* feature = extract();
    ASSERT_NE(feature, nullptr);
    const std::vector<float> kept(feature, feature + 256);
    itf_tov_landmark landmarks{};
    // Any nonzero status means refusal, whatever its sign.
    for (int status : {1, -1, 42}) {
        modeldouble::setExtractResult(status);
        EXPECT_EQ(extract(), nullptr) << "status " << status;
        EXPECT_EQ(engine.itf_tov_extractFeature(frame.data(), 1, kWidth, kHeight, {0, 0, 4, 4},
                                                &landmarks),
                  nullptr)
            << "status " << status;
        EXPECT_EQ(std::vector<float>(feature, feature + 256), kept) << "status " << status;
    }
    // One accepted extraction and three statuses tried on two overloads: 1 + 3 * 2 = 7. A refusal
    // does not stop later calls from reaching the model.
    EXPECT_EQ(modelExtractions(), 7);
}

// The score is m * 511.5 + 511.5, cut to an integer and held within 0..1023: 0.25 gives 127.875 +
// 511.5 = 639.375, so 639. A NaN from the model gives 0, unlike a NaN inside a feature, which
// gives -1.
TEST_F(Extraction, ScoreMapping) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float floatMax = std::numeric_limits<float>::max();
    struct {
        float m;
        int expected;
    } cases[] = {
        {1.0f, 1023},
        {0.0f, 511},  // 511.5 truncated
        {-1.0f, 0},
        {0.5f, 767},   // 767.25
        {-0.5f, 255},  // 255.75: truncated, not rounded
        {0.25f, 639},
        {-0.996280015f, 1},  // 1.90
        {-0.999f, 0},        // 0.51
        // Just below 1: in single precision 511.5 + 511.49997 rounds to 1023
        // (in double it would stay 1022.99997 and give 1022).
        {0.99999994f, 1023},
        {-0.99999994f, 0},
        {1.5f, 1023},
        {1e30f, 1023},
        {floatMax, 1023},  // the product overflows to +inf
        {inf, 1023},
        {-1e30f, 0},
        {-floatMax, 0},
        {-inf, 0},
        {nan, 0},
        {-nan, 0},
    };
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        const float m = cases[i].m;
        // Captures m by value, because the double keeps the matcher after this pass of the loop
        // has ended.
        modeldouble::setMatcher([m](const float*, const float*) { return m; });
        // The matcher ignores the features, but they must be finite or the engine would answer -1
        // without asking it.
        std::vector<float> a = modeldouble::faceFeature(1), b = modeldouble::faceFeature(2);
        EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), b.data()), cases[i].expected)
            << "case " << i << " m=" << m;
    }
}

TEST_F(Extraction, ComparisonPassesFeaturesInOrder) {
    std::vector<float> a = modeldouble::faceFeature(3), b = modeldouble::faceFeature(5);
    // The matcher is deliberately not symmetric: 3 against 5 scores 1 and maps to 1023, the
    // reverse scores -1 and maps to 0. Swapped arguments would exchange the two results.
    modeldouble::setMatcher(
        [](const float* x, const float* y) { return x[0] < y[0] ? 1.0f : -1.0f; });
    EXPECT_EQ(engine.itf_tov_compareFeature(a.data(), b.data()), 1023);
    EXPECT_EQ(engine.itf_tov_compareFeature(b.data(), a.data()), 0);
    // Two entries show that the reversed comparison was asked of the model again and not answered
    // from the first.
    ASSERT_EQ(modeldouble::calls().matchLog.size(), 2u);
    EXPECT_EQ(modeldouble::calls().matchLog[0].first, 3.0f);
    EXPECT_EQ(modeldouble::calls().matchLog[0].second, 5.0f);
}

// The bad values sit at elements 0, 7, 128 and 255 and in either argument, so a check of only part
// of a feature would be caught. With no matcher or table set the double would score 0, which maps
// to 511, so -1 can only come from the engine.
TEST_F(Extraction, MissingOrNonFiniteFeaturesCompareAsMinusOneWithoutModelCall) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> good = modeldouble::faceFeature(1);
    std::vector<float> nanFirst = good, nanLast = good, infinite = good, minusInfinite = good;
    nanFirst[0] = nan;
    nanLast[255] = nan;
    infinite[128] = inf;
    minusInfinite[7] = -inf;
    struct {
        const char* what;
        float* a;
        float* b;
    } cases[] = {
        {"first null", nullptr, good.data()},
        {"second null", good.data(), nullptr},
        {"both null", nullptr, nullptr},
        {"NaN at the start of the first", nanFirst.data(), good.data()},
        {"NaN at the end of the second", good.data(), nanLast.data()},
        {"infinity", infinite.data(), good.data()},
        {"minus infinity", good.data(), minusInfinite.data()},
    };
    for (const auto& c : cases) EXPECT_EQ(engine.itf_tov_compareFeature(c.a, c.b), -1) << c.what;
    EXPECT_EQ(modeldouble::calls().match, 0);
}

}  // namespace
