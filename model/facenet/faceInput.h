#ifndef FC_MODEL_FACENET_FACEINPUT_H
#define FC_MODEL_FACENET_FACEINPUT_H

// From the engine's colour planes to the recogniser's 150 x 150 RGB input.

#include <vector>

#include "model/NXFM.h"
#include "model/facenet/faceAlign.h"
#include "model/facenet/landmarkNet.h"

namespace facenet {

/// A box in whole pixels: [left, right) x [top, bottom).
struct PixelBox {
    int left;
    int top;
    int right;
    int bottom;
};

/// The package's face tensor of a box: the box clipped to the frame, padded
/// with black to a square (the odd pixel of padding after the image, the
/// smaller half before), resized bilinearly to 150 x 150 (corners not
/// aligned, no half-pixel centres; each value computed in double and rounded
/// to float once). 150 x 150 x 3 floats, red, green, blue in [0, 255], or
/// empty when nothing of the box lies inside the frame.
std::vector<float> squareCrop(const Planes& planes, const PixelBox& box);

/// The network's input for a face, as the package makes it: the 68
/// landmarks found by net inside the rectangle, the square crop of the box
/// they align (prepareFace). The 13 caller points are not used. Empty when
/// the rectangle is empty, outside the frame, or aligns to nothing inside it.
/// @throws std::bad_alloc
std::vector<float> faceCrop(const Compute& compute, const LandmarkNet& net, const Planes& planes,
                            const FaceRect& rect, const KTRZ13PT_KEY_POINT_2D* landmarks);

}  // namespace facenet

#endif  // FC_MODEL_FACENET_FACEINPUT_H
