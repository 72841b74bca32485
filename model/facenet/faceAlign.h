#ifndef FC_MODEL_FACENET_FACEALIGN_H
#define FC_MODEL_FACENET_FACEALIGN_H

// The package's preprocessing of a face, from the frame's colour planes and
// a rectangle to the recogniser's 150 x 150 input: crop the rectangle, pad it
// to a square and resize it to 112 x 112 for the landmark network, turn its
// 136 outputs into 68 points in frame pixels, take the box from the eye and
// mouth centres, crop that, pad and resize it to 150 x 150. Each step does
// the package's arithmetic in the package's order (IEEE double where its
// JavaScript works in numbers, single where its tensors hold float32), so
// the networks' inputs are the same bits as the package's, on every platform.

#include <array>

#include "model/NXFM.h"
#include "model/facenet/landmarkNet.h"
#include "model/facenet/layers.h"

namespace facenet {

/// The frame as the model library receives it: three width x height planes,
/// row-major, lent by the caller.
struct Planes {
    const unsigned char* b = nullptr;
    const unsigned char* g = nullptr;
    const unsigned char* r = nullptr;
    int width = 0;
    int height = 0;
};

/// An integer box: x, y of its top left corner, width, height.
struct IntBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

/// A point in frame pixels.
struct Point {
    double x = 0.0;
    double y = 0.0;
};

/// The 68 landmarks: jaw 0-16, brows 17-26, nose 27-35, left eye 36-41,
/// right eye 42-47, mouth 48-67 (the left eye is the one at smaller x).
using Landmarks = std::array<Point, 68>;

/// Side of the landmark network's square input.
constexpr int kLandmarkInputSize = 112;
/// Side of the recogniser's square input.
constexpr int kRecogniserInputSize = 150;

/// The part of a box (x, y, width, height, in pixels) inside a width x height
/// frame, its values then floored, as the package clips a box before it
/// crops. The result's width or height is <= 0 when nothing is inside.
IntBox clipBox(double x, double y, double width, double height, int frameWidth, int frameHeight);

/// The package's square network input of a box of the frame: the box's
/// pixels as R, G, B floats (0..255) with zeros padded to the shorter side to
/// make a square (round(d / 2) after, the rest before, halves rounded up),
/// then a bilinear resize to size x size without aligned corners or
/// half-pixel centres, each value formed in double from the float inputs and
/// rounded to float once (when the square is size already, its values as
/// they are). size x size x 3. box must lie inside the planes with width,
/// height >= 1; size >= 1.
FeatureMap squareInput(const Planes& planes, const IntBox& box, int size);

/// The 68 points in frame pixels from the landmark network's 136 outputs
/// (x0, y0, x1, y1, ... relative to the padded square), for a crop of
/// cropWidth x cropHeight whose top left corner is at (originX, originY).
Landmarks landmarkPoints(const float* raw136, int cropWidth, int cropHeight, int originX,
                         int originY);

/// The package's aligned box from the landmarks: a square whose side is the
/// floored mean eye-to-mouth distance / 0.45, placed so that the centre of
/// the eye and mouth centres is at 0.5 of its width and 0.43 of its height,
/// its corner floored and kept >= 0. cropWidth, cropHeight are the landmark
/// crop's, which the package uses to bound the side. The box may reach past
/// the frame's right and bottom edges (clipBox cuts it).
IntBox alignedBox(const Landmarks& points, int cropWidth, int cropHeight);

/// What the preprocessing found for one face.
struct FaceInput {
    IntBox rect;       // the rectangle clipped to the frame
    Landmarks points;  // in frame pixels
    IntBox aligned;    // the aligned box, as alignedBox gives it
    IntBox crop;       // its part inside the frame, which input is made of
    FeatureMap input;  // 150 x 150 x 3, R, G, B, 0..255
};

/// The whole preprocessing of the face in rect (frame pixels, right and
/// bottom excluded; it may reach past the frame): the rectangle clipped, its
/// landmarks by net, the aligned box clipped, and the recogniser's input
/// from it. False, out unchanged, when the rectangle is empty or it or the
/// aligned box has nothing inside the frame. The planes must be valid for
/// their size.
/// @throws std::bad_alloc
bool prepareFace(const Compute& compute, const LandmarkNet& net, const Planes& planes,
                 const FaceRect& rect, FaceInput* out);

}  // namespace facenet

#endif  // FC_MODEL_FACENET_FACEALIGN_H
