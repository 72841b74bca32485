// A model library that is not the one the engine was linked with: it accepts
// any configuration, extracts all-zero features and scores every pair 0.25,
// which the engine maps to 511.5 + 511.5 * 0.25 = 639.375, truncated to 639.

#include <cstring>

#include "model/NXFM.h"

namespace {

constexpr float kStubScore = 0.25f;

}  // namespace

int NXFM::NX_FM_Init(const char*) { return 0; }

int NXFM::NX_FM_ReleaseAll() { return 0; }

int NXFM::NX_FM_Feature_Extraction(unsigned char*, unsigned char*, unsigned char*, unsigned char*,
                                   int, int, FaceRect, float* out) {
    std::memset(out, 0, 256 * sizeof(float));
    return 0;
}

int NXFM::NX_FM_Feature_Extraction(unsigned char* frame, unsigned char* b, unsigned char* g,
                                   unsigned char* r, int width, int height, FaceRect rect,
                                   float* out, KTRZ13PT_KEY_POINT_2D*) {
    return NX_FM_Feature_Extraction(frame, b, g, r, width, height, rect, out);
}

float NXFM::NX_FM_Feature_Matching(float*, float*) { return kStubScore; }
