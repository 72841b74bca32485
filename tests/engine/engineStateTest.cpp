// Every method of FaceRecognition in every state: its result, and which
// states reach the model. Outside Ready, the methods that need a model give
// their error value and no call reaches the model library.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "double/ModelDouble.h"
#include "engine/FaceRecognition.h"

namespace {

// Crosses a table of calls with the engine states, using a fresh engine for each pair. The double
// is reset, enter drives the engine into the state, the double's counters are copied, then the
// call is made and its result and the counters are compared. Each call is wrapped to return one
// number, so that int and pointer results fit the same table. The double is shared by all pairs,
// so its reset has to come before the engine is set up.
char kConfig[] = "model";  // the double accepts or refuses whatever the test chose

// The order is shared with kStateNames and the columns of expected, and kStates stays last so that
// it equals the number of states. A column left out of a row would silently read as 0.
enum State { NeverInitialised, Released, FirstInitRefused, ReinitRefused, Ready, kStates };
const char* const kStateNames[kStates] = {"never initialised", "released", "first init refused",
                                          "re-init refused after a success", "ready"};

void refuseInit(FaceRecognition& engine) {
    modeldouble::setInitResult(3);
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 0);
    // Put back so that the call under test meets a double that accepts again: the itf_tov_Init row
    // expects 256 from both refused states.
    modeldouble::setInitResult(0);
}

void enter(FaceRecognition& engine, State state) {
    if (state == NeverInitialised) return;
    if (state == FirstInitRefused) return refuseInit(engine);
    // Released, ReinitRefused and Ready get this far, and Ready needs nothing more. A failed
    // ASSERT leaves only this helper, so the test body would still go on to its call.
    ASSERT_EQ(engine.itf_tov_Init(kConfig), 256);
    if (state == Released) engine.itf_tov_Release();
    if (state == ReinitRefused) {
        // The old system, with a loaded face, stays behind the refused model.
        std::vector<float> f = modeldouble::faceFeature(1);
        ASSERT_EQ(engine.itf_tov_loadFaceFeature(f.data(), 1), 1);
        refuseInit(engine);
    }
}

// What one call handed back, as a number: an int result as it is, a pointer
// result as 0 (null) or 1 (a pointer).
using Call = std::function<long long(FaceRecognition&)>;

long long pointer(const void* p) { return p != nullptr ? 1 : 0; }

TEST(EngineState, EveryMethodInEveryState) {
    std::vector<unsigned char> frame(6, 128);  // 2 x 2
    std::vector<float> f = modeldouble::faceFeature(2);
    std::vector<float> g = modeldouble::faceFeature(3);
    itf_tov_clusteritem known{0, 0, nullptr, 256, g.data(), 0};

    const Call extractWithLandmarks = [&](FaceRecognition& e) {
        itf_tov_landmark landmarks{};
        return pointer(e.itf_tov_extractFeature(frame.data(), 1, 2, 2, {0, 0, 2, 2}, &landmarks));
    };
    const Call extract = [&](FaceRecognition& e) {
        return pointer(e.itf_tov_extractFeature(frame.data(), 1, 2, 2, {0, 0, 2, 2}));
    };
    // A filled list is released; any other is left untouched.
    const Call getClusterInfo = [&](FaceRecognition& e) -> long long {
        // The count 5 and the address of known are markers that show whether a refused call wrote
        // to the list.
        itf_tov_clusterinfo list{5, &known};
        const int result = e.itf_tov_getClusterInfo(&list);
        // Releasing after a refusal would hand known, a local object, to the release call.
        if (result >= 0) {
            e.itf_tov_releaseClusterInfo(&list);
            return result;
        }
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return one.
        EXPECT_EQ(list.count, 5) << "a refused call leaves the list untouched";
        EXPECT_EQ(list.items, &known);
        return result;
    };
    const Call releaseClusterInfo = [](FaceRecognition& e) -> long long {
        // Starts at 2 with no items, so the 0 expected in every state shows that the count is
        // cleared even with nothing to free.
        itf_tov_clusterinfo list{2, nullptr};
        e.itf_tov_releaseClusterInfo(&list);
        return list.count;
    };
    const Call getClusterFeature = [&](FaceRecognition& e) {
        float* out = e.itf_tov_getClusterFeature(f.data(), 1);
        const long long given = pointer(out);
        // The caller frees the feature, and std::free accepts the null of a refused call.
        std::free(out);
        return given;
    };

    struct {
        const char* method;
        Call call;
        long long expected[kStates];  // by State
        bool needsModel;              // reaches the model in Ready only
    } cases[] = {
        {"itf_tov_Init starts over from every state",
         [](FaceRecognition& e) { return e.itf_tov_Init(kConfig); },
         {256, 256, 256, 256, 256},
         false},
        {"itf_tov_Release: 1 when a model was released",
         [](FaceRecognition& e) { return e.itf_tov_Release(); },
         {0, 0, 1, 1, 1},
         false},
        {"itf_tov_getDim",
         [](FaceRecognition& e) { return e.itf_tov_getDim(); },
         {256, 256, 256, 256, 256},
         false},
        {"itf_tov_extractFeature with landmarks", extractWithLandmarks, {0, 0, 0, 0, 1}, true},
        {"itf_tov_extractFeature", extract, {0, 0, 0, 0, 1}, true},
        {"itf_tov_compareFeature",
         [&](FaceRecognition& e) { return e.itf_tov_compareFeature(f.data(), g.data()); },
         {-1, -1, -1, -1, 997},
         true},
        {"itf_tov_compareFeatures",
         [&](FaceRecognition& e) {
             int score = 0;
             return e.itf_tov_compareFeatures(f.data(), g.data(), 1, &score);
         },
         {-1, -1, -1, -1, 1},
         true},
        {"itf_tov_loadFaceFeature",
         [&](FaceRecognition& e) { return e.itf_tov_loadFaceFeature(f.data(), 7); },
         {-1, -1, -1, -1, 1},
         true},
        {"itf_tov_runClustering",
         [](FaceRecognition& e) { return e.itf_tov_runClustering(nullptr); },
         {-1, -1, -1, -1, 1},
         true},
        {"itf_tov_getClusterInfo: right after init, the unclustered item",
         getClusterInfo,
         {-1, -1, -1, -1, 1},
         true},
        {"itf_tov_releaseClusterInfo needs no model", releaseClusterInfo, {0, 0, 0, 0, 0}, false},
        {"itf_tov_recommendCluster",
         [&](FaceRecognition& e) {
             itf_tov_clusterinfo list{1, &known};
             return e.itf_tov_recommendCluster(&list, f.data(), 0);
         },
         {-1, -1, -1, -1, 0},
         true},
        {"itf_tov_getClusterFeature", getClusterFeature, {0, 0, 0, 0, 1}, true},
    };
    for (const auto& c : cases) {
        for (int s = 0; s < kStates; ++s) {
            modeldouble::reset();
            modeldouble::setMatcher([](const float*, const float*) { return 0.95f; });  // 997
            FaceRecognition engine;
            enter(engine, static_cast<State>(s));
            // Copied after enter, because reaching a state makes engine calls of its own and only
            // what the tested call adds should count.
            const modeldouble::Calls before = modeldouble::calls();

            EXPECT_EQ(c.call(engine), c.expected[s]) << c.method << ", " << kStateNames[s];
            const modeldouble::Calls& after = modeldouble::calls();
            if (c.needsModel && s != Ready) {
                EXPECT_EQ(after.match, before.match) << c.method << ", " << kStateNames[s];
                // The two extraction counters are summed, so a call is caught whichever of them it
                // raises.
                EXPECT_EQ(after.extract + after.extractLandmarks,
                          before.extract + before.extractLandmarks)
                    << c.method << ", " << kStateNames[s];
            }
            EXPECT_EQ(after.misuse, 0) << c.method << ", " << kStateNames[s];
            engine.itf_tov_Release();
        }
    }
}

}  // namespace
