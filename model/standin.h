#ifndef FC_MODEL_STANDIN_H
#define FC_MODEL_STANDIN_H

// The stand-in model: an image descriptor (a 16 x 16 grey thumbnail of the
// face, mean removed, unit length) and its initialisation text.
// model/README.md describes the behaviour and the status codes.

#include "model/NXFM.h"
#include "model/scoreMap.h"

namespace model {

/// Reads "standin-v1" (the plain cosine) or "standin-v1 cosine" followed by
/// "a=A" and "b=B", each at most once, in any order, words separated by one
/// space. False for anything else: another first word, unknown or repeated
/// keys, a value that is not a finite number, A <= 0, blanks other than
/// single spaces. map is meaningful only when true is returned.
bool parseStandinConfig(const char* text, ScoreMap& map);

/// The stand-in's descriptor of the rectangle (moved onto the landmarks'
/// centroid when all 13 are finite and inside it) into out[0..255]; kOk or
/// the refusal status, out then unwritten. Checks its arguments itself.
int standinExtract(const unsigned char* b, const unsigned char* g, const unsigned char* r,
                   int width, int height, const FaceRect& rect,
                   const KTRZ13PT_KEY_POINT_2D* landmarks, float* out);

/// The checks every model makes of the planes and the frame size: kOk, or
/// kBadArgument for a null pointer, width or height <= 0 or more than 2^36
/// pixels.
int checkFrame(const unsigned char* b, const unsigned char* g, const unsigned char* r, int width,
               int height, const float* out);

}  // namespace model

#endif  // FC_MODEL_STANDIN_H
