// Lifecycle of FaceRecognition against the model double: creation and release
// of the model, the clustering system and the feature buffer, and what the
// extraction and comparison methods do in each state.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "double/ModelDouble.h"
#include "engine/FaceRecognition.h"

namespace {

char kConfig[] = "any";  // the double accepts or refuses whatever the test chose

class Lifecycle : public ::testing::Test {
protected:
    // The double's state is shared by the whole test program, so it is reset before each test;
    // otherwise counts and chosen results would leak from one test into the next.
    void SetUp() override { modeldouble::reset(); }
    // Releasing first lets the misuse check cover this last release too. A test that has already
    // released its engine loses nothing, since a release without a model returns 0 and calls
    // nothing.
    void TearDown() override {
        engine.itf_tov_Release();
        EXPECT_EQ(modeldouble::calls().misuse, 0) << "a call reached a model not initialised";
    }

    // The returned pointer leads into the engine's own feature buffer: callers here do not free
    // it, and a later successful extraction may change what it points to.
    float* extract() {
        itf_tov_faceroi face{0, 0, 2, 2};
        return engine.itf_tov_extractFeature(frame.data(), 1, 2, 2, face);
    }
    float* extractWithLandmarks() {
        itf_tov_faceroi face{0, 0, 2, 2};
        itf_tov_landmark landmarks{};
        return engine.itf_tov_extractFeature(frame.data(), 1, 2, 2, face, &landmarks);
    }
    int compare() { return engine.itf_tov_compareFeature(a.data(), b.data()); }

    // Extraction and comparison refuse and leave the model alone.
    void expectNotReady() {
        // The sequence gains a letter for every kind of call, so comparing its length catches a
        // stray init or release as well as an extraction or a matching.
        const int before = static_cast<int>(modeldouble::calls().sequence.size());
        EXPECT_EQ(extract(), nullptr);
        EXPECT_EQ(extractWithLandmarks(), nullptr);
        EXPECT_EQ(compare(), -1);
        EXPECT_EQ(static_cast<int>(modeldouble::calls().sequence.size()), before)
            << "calls: " << modeldouble::calls().sequence;
    }

    FaceRecognition engine;
    std::vector<unsigned char> frame = std::vector<unsigned char>(6, 128);  // 2 x 2 frame
    std::vector<float> a = modeldouble::faceFeature(0);
    std::vector<float> b = modeldouble::faceFeature(1);
};

TEST_F(Lifecycle, ReleaseWithoutModelReturnsZeroAndCallsNothing) {
    EXPECT_EQ(engine.itf_tov_Release(), 0);
    EXPECT_EQ(engine.itf_tov_Release(), 0);
    EXPECT_EQ(modeldouble::calls().sequence, "");

    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    EXPECT_EQ(engine.itf_tov_Release(), 1);
    EXPECT_EQ(engine.itf_tov_Release(), 0) << "second release finds nothing";
    EXPECT_EQ(modeldouble::calls().sequence, "IR");
}

TEST_F(Lifecycle, GetDimIsAlways256) {
    EXPECT_EQ(engine.itf_tov_getDim(), 256);
    modeldouble::setInitResult(3);
    EXPECT_EQ(engine.itf_tov_Init(kConfig), 0);
    EXPECT_EQ(engine.itf_tov_getDim(), 256);
    modeldouble::setInitResult(0);
    EXPECT_EQ(engine.itf_tov_Init(kConfig), 256);
    EXPECT_EQ(engine.itf_tov_getDim(), 256);
    engine.itf_tov_Release();
    EXPECT_EQ(engine.itf_tov_getDim(), 256);
    // The refused init adds the first I. The next init releases that refused model (R) before its
    // own I, and the explicit release adds the last R.
    EXPECT_EQ(modeldouble::calls().sequence, "IRIR") << "getDim calls nothing";
}

// A refused init returns 0 yet leaves the engine holding the model object. Release therefore finds
// something to release and returns 1, because the double's release status is still 0.
TEST_F(Lifecycle, RefusedFirstInitLeavesEngineUnusable) {
    modeldouble::setInitResult(-7);
    EXPECT_EQ(engine.itf_tov_Init(kConfig), 0);
    expectNotReady();
    EXPECT_EQ(engine.itf_tov_Release(), 1) << "the refused model is still released";
    EXPECT_EQ(modeldouble::calls().sequence, "IR");
}

TEST_F(Lifecycle, ReinitReleasesOldModelFirstAndReplacesBuffer) {
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    ASSERT_NE(extract(), nullptr);
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    EXPECT_EQ(modeldouble::calls().sequence, "IERI") << "old model released before the new init";
}

TEST_F(Lifecycle, RefusedReinitReleasesOldModelAndDisablesEverything) {
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    ASSERT_NE(extract(), nullptr);
    EXPECT_GE(compare(), 0);

    // From here the old model is gone whatever the new one answers: a refused init does not fall
    // back to it, so extraction and comparison stop working until an init succeeds.
    modeldouble::setInitResult(1);
    EXPECT_EQ(engine.itf_tov_Init(kConfig), 0);
    EXPECT_EQ(modeldouble::calls().sequence, "IEMRI") << "old model released before the new try";
    expectNotReady();

    modeldouble::setInitResult(0);
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256) << "a later init starts over";
    EXPECT_NE(extract(), nullptr);
    EXPECT_GE(compare(), 0);
}

TEST_F(Lifecycle, ReleaseReportsModelReleaseStatusAndFreesAll) {
    // Only status 0 counts as success; positive and negative codes alike become 0. In either case
    // the engine must end up without a model.
    struct {
        int releaseStatus;
        int expected;
    } cases[] = {{0, 1}, {1, 0}, {-1, 0}, {0x7fffffff, 0}};
    for (int i = 0; i < static_cast<int>(sizeof(cases) / sizeof(cases[0])); ++i) {
        modeldouble::reset();
        modeldouble::setReleaseResult(cases[i].releaseStatus);
        ASSERT_EQ(engine.itf_tov_Init(kConfig), 256) << "case " << i;
        EXPECT_EQ(engine.itf_tov_Release(), cases[i].expected) << "case " << i;
        expectNotReady();
        // From the second case on, a model kept after a failed release would be released by the
        // next init and show as a leading R. So IR also proves that the engine let go of it.
        EXPECT_EQ(modeldouble::calls().sequence, "IR") << "case " << i;
    }
}

// A model library that throws must not take the caller down.
TEST_F(Lifecycle, ExceptionsFromTheModelStayInsideTheEngine) {
    modeldouble::Throwing throwing;
    throwing.init = true;
    modeldouble::setThrowing(throwing);
    EXPECT_EQ(engine.itf_tov_Init(kConfig), 0);
    expectNotReady();

    modeldouble::setThrowing({});
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    float* feature = extract();
    ASSERT_NE(feature, nullptr);
    // By default the double writes the number of the call into element 0, so an unchanged value
    // after the two throwing extractions shows that they left the buffer alone.
    const float first = feature[0];

    throwing = {};
    throwing.extract = true;
    modeldouble::setThrowing(throwing);
    EXPECT_EQ(extract(), nullptr);
    EXPECT_EQ(extractWithLandmarks(), nullptr);
    EXPECT_EQ(feature[0], first) << "the feature buffer keeps the last feature";

    modeldouble::setMatcher([](const float*, const float*) -> float { throw std::bad_alloc(); });
    EXPECT_EQ(compare(), -1);

    throwing = {};
    throwing.release = true;
    modeldouble::setThrowing(throwing);
    EXPECT_EQ(engine.itf_tov_Release(), 0) << "a throwing release counts as failed";
    expectNotReady();
    modeldouble::setThrowing({});
    // The throwing release dropped the model all the same, so a new init starts afresh.
    EXPECT_EQ(engine.itf_tov_Init(kConfig), 256);
}

}  // namespace
