/*
 * Answers the engine's model calls from one shared state. Setters store the answers a test chose;
 * each NXFM member counts its call and adds its letter to the sequence before it throws or
 * returns, so failed calls are recorded too. A mark in the object's first word follows its life
 * from fresh to ready or refused and then to released, and a call that does not fit the mark adds
 * to misuse but is still answered. Tests reset the state first, because it outlives a test.
 */
#include "double/ModelDouble.h"

#include <cstring>
#include <new>

namespace modeldouble {
namespace {

// Marks kept in the first word of the model object's 20 bytes.
constexpr std::int32_t kFresh = 0;  // zero-filled by the engine
// The three marks are nonzero and distinct, so zero-filled memory can only read as fresh.
constexpr std::int32_t kReady = 0x52454459;
constexpr std::int32_t kRefused = 0x52454655;
constexpr std::int32_t kReleased = 0x52454c53;

struct State {
    Calls calls;
    int initResult = 0;
    int releaseResult = 0;
    int extractResult = 0;
    std::vector<float> extractOutput;
    std::vector<std::vector<float>> table;
    Matcher matcher;
    Throwing throwing;
};

State& state() {
    static State s;
    return s;
}

std::int32_t& mark(NXFM* object) {
    // The double owns the object's layout, as the real library does.
    return *reinterpret_cast<std::int32_t*>(object);
}

void checkReady(NXFM* object) {
    if (mark(object) != kReady) ++state().calls.misuse;
}

// Records the arguments before it can throw or refuse, so a test can inspect a failed call. On
// failure out keeps what it held.
int extract(NXFM* object, unsigned char* frame, const unsigned char* b, const unsigned char* g,
            const unsigned char* r, int width, int height, FaceRect rect, float* out) {
    checkReady(object);
    State& s = state();
    s.calls.lastRect = rect;
    s.calls.lastWidth = width;
    s.calls.lastHeight = height;
    s.calls.lastFrame = frame;
    // A width or height of zero or less gives 0 bytes, where casting a negative number would give
    // a huge count; 7 x 5 gives 35.
    const std::size_t bytes =
        width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
                                : 0;
    s.calls.lastBlue.assign(b, b + bytes);
    s.calls.lastGreen.assign(g, g + bytes);
    s.calls.lastRed.assign(r, r + bytes);
    if (s.throwing.extract) throw std::bad_alloc();
    if (s.extractResult != 0) return s.extractResult;
    if (s.extractOutput.empty()) {
        std::memset(out, 0, 256 * sizeof(float));
        // The caller has already counted this call, so the first extraction after a reset writes
        // 1, whichever overload it is.
        out[0] = static_cast<float>(s.calls.extract + s.calls.extractLandmarks);
    } else {
        std::memcpy(out, s.extractOutput.data(), 256 * sizeof(float));
    }
    return 0;
}

}  // namespace

void reset() { state() = State(); }
Calls& calls() { return state().calls; }
void setInitResult(int result) { state().initResult = result; }
void setReleaseResult(int result) { state().releaseResult = result; }
void setExtractResult(int result) { state().extractResult = result; }
void setThrowing(const Throwing& throwing) { state().throwing = throwing; }
void setExtractOutput(const std::vector<float>& feature) {
    state().extractOutput = feature;
    // Extraction copies exactly 256 floats, so shorter input is padded and longer input cut. Empty
    // input becomes 256 zeros and does not bring back the call number.
    state().extractOutput.resize(256, 0.0f);
}
void setScoreTable(const std::vector<std::vector<float>>& table) {
    state().table = table;
    // A matcher takes precedence over the table, so one left in place would hide the new scores.
    state().matcher = nullptr;
}
void setMatcher(Matcher matcher) { state().matcher = std::move(matcher); }

std::vector<float> faceFeature(int index) {
    std::vector<float> f(256, 0.0f);
    f[0] = static_cast<float>(index);
    return f;
}

std::vector<std::vector<float>> scoresFromKernel(const std::vector<std::vector<float>>& kernel) {
    // m = 2k - 1 maps back exactly for k >= 0.25 (and to within rounding below).
    std::vector<std::vector<float>> scores = kernel;
    for (auto& row : scores)
        for (float& v : row) v = v * 2.0f - 1.0f;
    return scores;
}

}  // namespace modeldouble

using modeldouble::state;

int NXFM::NX_FM_Init(const char* config) {
    (void)config;
    ++state().calls.init;
    state().calls.sequence += 'I';
    auto& m = modeldouble::mark(this);
    if (m != modeldouble::kFresh) ++state().calls.misuse;
    if (state().throwing.init) {
        // Marked before the throw, so a release after a failed init is not counted as misuse.
        m = modeldouble::kRefused;
        throw std::bad_alloc();
    }
    m = state().initResult == 0 ? modeldouble::kReady : modeldouble::kRefused;
    return state().initResult;
}

int NXFM::NX_FM_ReleaseAll() {
    ++state().calls.release;
    state().calls.sequence += 'R';
    auto& m = modeldouble::mark(this);
    if (m == modeldouble::kReleased || m == modeldouble::kFresh) ++state().calls.misuse;
    // Set even when the release then throws or reports failure, so a second release counts as
    // misuse.
    m = modeldouble::kReleased;
    if (state().throwing.release) throw std::bad_alloc();
    return state().releaseResult;
}

int NXFM::NX_FM_Feature_Extraction(unsigned char* frame, unsigned char* b, unsigned char* g,
                                   unsigned char* r, int width, int height, FaceRect rect,
                                   float* out) {
    ++state().calls.extract;
    state().calls.sequence += 'E';
    return modeldouble::extract(this, frame, b, g, r, width, height, rect, out);
}

int NXFM::NX_FM_Feature_Extraction(unsigned char* frame, unsigned char* b, unsigned char* g,
                                   unsigned char* r, int width, int height, FaceRect rect,
                                   float* out, KTRZ13PT_KEY_POINT_2D* landmarks) {
    ++state().calls.extractLandmarks;
    state().calls.sequence += 'L';
    if (landmarks != nullptr)
        std::memcpy(state().calls.lastLandmarks, landmarks, sizeof(state().calls.lastLandmarks));
    return modeldouble::extract(this, frame, b, g, r, width, height, rect, out);
}

float NXFM::NX_FM_Feature_Matching(float* a, float* b) {
    modeldouble::checkReady(this);
    modeldouble::State& s = state();
    ++s.calls.match;
    s.calls.sequence += 'M';
    s.calls.matchLog.emplace_back(a[0], b[0]);
    if (s.matcher) return s.matcher(a, b);
    const auto i = static_cast<std::size_t>(a[0]);
    const auto j = static_cast<std::size_t>(b[0]);
    // An index outside the table scores 0 instead of failing; faceFeature(2) against
    // faceFeature(5) reads table[2][5].
    if (i < s.table.size() && j < s.table[i].size()) return s.table[i][j];
    return 0.0f;
}
