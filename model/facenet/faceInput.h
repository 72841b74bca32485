#ifndef FC_MODEL_FACENET_FACEINPUT_H
#define FC_MODEL_FACENET_FACEINPUT_H

// From the engine's colour planes to the recogniser's 150 x 150 RGB input.

#include <vector>

#include "model/NXFM.h"

namespace facenet {

/// The caller's frame: three width x height planes, row-major.
struct Planes {
    const unsigned char* b;
    const unsigned char* g;
    const unsigned char* r;
    int width;
    int height;
};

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

/// The network's input for a face: today the square crop of the rectangle
/// (the landmarks are not used). Empty when the rectangle is empty or
/// outside the frame.
std::vector<float> faceCrop(const Planes& planes, const FaceRect& rect,
                            const KTRZ13PT_KEY_POINT_2D* landmarks);

}  // namespace facenet

#endif  // FC_MODEL_FACENET_FACEINPUT_H
