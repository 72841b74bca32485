// The recogniser's input: the package's square crop (faceAlign.h), of a box
// or of the box a face's landmarks align.

#include "model/facenet/faceInput.h"

#include <algorithm>
#include <utility>

#include "model/facenet/recognitionNet.h"

namespace facenet {

static_assert(kFaceSize == kRecogniserInputSize, "one recogniser input size");

std::vector<float> squareCrop(const Planes& planes, const PixelBox& wanted) {
    if (wanted.right <= wanted.left || wanted.bottom <= wanted.top) return {};
    const IntBox box =
        clipBox(wanted.left, wanted.top, static_cast<double>(wanted.right) - wanted.left,
                static_cast<double>(wanted.bottom) - wanted.top, planes.width, planes.height);
    if (box.width <= 0 || box.height <= 0) return {};
    return std::move(squareInput(planes, box, kFaceSize).values);
}

std::vector<float> faceCrop(const Compute& compute, const LandmarkNet& net, const Planes& planes,
                            const FaceRect& rect, const KTRZ13PT_KEY_POINT_2D* /*landmarks*/) {
    FaceInput face;
    if (!prepareFace(compute, net, planes, rect, &face)) return {};
    return std::move(face.input.values);
}

}  // namespace facenet
