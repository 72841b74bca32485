#ifndef FC_MODEL_NXFM_H
#define FC_MODEL_NXFM_H

// Interface of the outside face-recognition model library, libtovNXFM.so.
// The engine depends on nothing else of it: any library with this interface
// (the vendor's, or the stand-in in model/) can be put in its place at load time.

#include <cstdint>

#if defined(_WIN32)
#define NXFM_API
#else
#define NXFM_API __attribute__((visibility("default")))
#endif

/// The model library's face rectangle: left, top, right, bottom, with
/// right = x + width and bottom = y + height of the caller's rectangle.
struct FaceRect {
    int left;
    int top;
    int right;
    int bottom;
};

/// One landmark point: two 32-bit values. The engine passes 13 of them as the
/// caller supplied them and never reads them.
struct KTRZ13PT_KEY_POINT_2D {
    float x;
    float y;
};
static_assert(sizeof(KTRZ13PT_KEY_POINT_2D) * 13 == 104, "13 landmark points are 104 bytes");

/// The model object. The engine creates it itself, zero-filled, 20 bytes, and
/// makes member calls on it: NX_FM_Init first, NX_FM_ReleaseAll once before it
/// is deleted (also after a refused initialisation), extraction and matching
/// any number of times in between.
class NXFM_API NXFM {
public:
    /// 0 = ready; any other value = refused.
    int NX_FM_Init(const char* config);
    /// 0 = released. The object is deleted afterwards whatever the result.
    int NX_FM_ReleaseAll();
    /// Feature of the face rectangle. frame is the caller's YUV 4:2:0 frame;
    /// b, g, r are width x height planes. 0 = the 256 floats in out are the
    /// face's feature; anything else = failure, out ignored.
    int NX_FM_Feature_Extraction(unsigned char* frame, unsigned char* b, unsigned char* g,
                                 unsigned char* r, int width, int height, FaceRect rect,
                                 float* out);
    /// As above, with 13 landmark points.
    int NX_FM_Feature_Extraction(unsigned char* frame, unsigned char* b, unsigned char* g,
                                 unsigned char* r, int width, int height, FaceRect rect, float* out,
                                 KTRZ13PT_KEY_POINT_2D* landmarks);
    /// Similarity m in [-1, 1] of two 256-float features, larger = more alike;
    /// m(a, b) == m(b, a).
    float NX_FM_Feature_Matching(float* a, float* b);

private:
    std::int32_t m_state[5];  // the whole object state: 20 bytes, zero-filled by the engine
};
static_assert(sizeof(NXFM) == 20, "the engine allocates the model object as 20 bytes");

#endif  // FC_MODEL_NXFM_H
