#ifndef FC_TESTS_MODELDOUBLE_H
#define FC_TESTS_MODELDOUBLE_H

// A test double of the model library. Linked into a test executable it defines
// the NXFM members, so the engine's calls land here: they are counted, checked
// against the object's state, and answered with results the test chose.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/NXFM.h"

namespace modeldouble {

/// Matching score of two features.
using Matcher = std::function<float(const float* a, const float* b)>;

struct Calls {
    int init = 0;
    int release = 0;
    int extract = 0;           ///< without landmarks
    int extractLandmarks = 0;  ///< with landmarks
    int match = 0;
    /// Calls other than init/release on an object that is not initialised, or
    /// any call on a released object.
    int misuse = 0;
    FaceRect lastRect{0, 0, 0, 0};
    int lastWidth = 0;
    int lastHeight = 0;
    unsigned char* lastFrame = nullptr;
    KTRZ13PT_KEY_POINT_2D lastLandmarks[13] = {};
    /// (a[0], b[0]) of every matching call, in call order.
    std::vector<std::pair<float, float>> matchLog;
    /// One letter per call, in call order: I init, R release, E extraction,
    /// L extraction with landmarks, M matching.
    std::string sequence;
    /// Copies of the blue, green and red planes of the last extraction
    /// (width x height bytes each).
    std::vector<unsigned char> lastBlue;
    std::vector<unsigned char> lastGreen;
    std::vector<unsigned char> lastRed;
};

/// Calls that throw std::bad_alloc instead of answering (counted all the
/// same), to exercise the engine's boundary. Matching can throw through
/// setMatcher.
struct Throwing {
    bool init = false;
    bool release = false;
    bool extract = false;
};

/// Restores the defaults: init and release succeed, extraction succeeds and
/// writes extractOutput (all zeros but element 0 = number of the call),
/// matching uses the score table.
void reset();

Calls& calls();

void setInitResult(int result);
void setReleaseResult(int result);
void setExtractResult(int result);
void setThrowing(const Throwing& throwing);
/// Values written by a successful extraction.
void setExtractOutput(const std::vector<float>& feature);

/// Scores by index: matching(a, b) = table[int(a[0])][int(b[0])]. A feature
/// built by faceFeature(i) has a[0] = i.
void setScoreTable(const std::vector<std::vector<float>>& table);
/// Arbitrary matcher; replaces the table.
void setMatcher(Matcher matcher);

/// A 256-float feature whose element 0 is index (other elements 0): faces
/// loaded in index order keep rows in index order, and the score table
/// answers for them.
std::vector<float> faceFeature(int index);

/// A score table of n faces from a kernel on the kernel scale (k = (m+1)/2),
/// so that the kernel the system builds equals the given one.
std::vector<std::vector<float>> scoresFromKernel(const std::vector<std::vector<float>>& kernel);

}  // namespace modeldouble

#endif  // FC_TESTS_MODELDOUBLE_H
