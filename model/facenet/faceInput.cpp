// The face crop as the package makes it from an image tensor: slice, pad to
// a square, bilinear resize (TensorFlow's resize without aligned corners).

#include "model/facenet/faceInput.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "model/facenet/recognitionNet.h"

namespace facenet {

namespace {

// The box clipped to the frame, as the package's clipAtImageBorders.
PixelBox clip(const PixelBox& box, int width, int height) {
    return PixelBox{std::max(box.left, 0), std::max(box.top, 0), std::min(box.right, width),
                    std::min(box.bottom, height)};
}

}  // namespace

std::vector<float> squareCrop(const Planes& planes, const PixelBox& wanted) {
    const PixelBox box = clip(wanted, planes.width, planes.height);
    if (box.right <= box.left || box.bottom <= box.top) return {};
    const int w = box.right - box.left;
    const int h = box.bottom - box.top;
    // Padding to the square: round(diff / 2) after, the rest before.
    const int side = std::max(w, h);
    const int diff = side - std::min(w, h);
    const int before = diff - (diff + 1) / 2;
    const int offsetX = w < h ? before : 0;
    const int offsetY = h < w ? before : 0;

    // Value of the padded square at (x, y), channel c (0 red, 1 green, 2 blue).
    const unsigned char* channel[3] = {planes.r, planes.g, planes.b};
    const auto at = [&](int x, int y, int c) -> double {
        const int ix = x - offsetX;
        const int iy = y - offsetY;
        if (ix < 0 || ix >= w || iy < 0 || iy >= h) return 0.0;
        const std::size_t p =
            static_cast<std::size_t>(box.top + iy) * static_cast<std::size_t>(planes.width) +
            static_cast<std::size_t>(box.left + ix);
        return channel[c][p];
    };

    std::vector<float> out(static_cast<std::size_t>(kFaceSize) * kFaceSize * 3);
    const double scale = static_cast<double>(side) / kFaceSize;
    for (int oy = 0; oy < kFaceSize; ++oy) {
        const double sy = scale * oy;
        const int y0 = static_cast<int>(std::floor(sy));
        const int y1 = std::min(side - 1, static_cast<int>(std::ceil(sy)));
        const double fy = sy - y0;
        for (int ox = 0; ox < kFaceSize; ++ox) {
            const double sx = scale * ox;
            const int x0 = static_cast<int>(std::floor(sx));
            const int x1 = std::min(side - 1, static_cast<int>(std::ceil(sx)));
            const double fx = sx - x0;
            float* dst = out.data() + (static_cast<std::size_t>(oy) * kFaceSize + ox) * 3;
            for (int c = 0; c < 3; ++c) {
                const double topLeft = at(x0, y0, c);
                const double top = topLeft + (at(x1, y0, c) - topLeft) * fx;
                const double bottomLeft = at(x0, y1, c);
                const double bottom = bottomLeft + (at(x1, y1, c) - bottomLeft) * fx;
                dst[c] = static_cast<float>(top + (bottom - top) * fy);
            }
        }
    }
    return out;
}

std::vector<float> faceCrop(const Planes& planes, const FaceRect& rect,
                            const KTRZ13PT_KEY_POINT_2D* /*landmarks*/) {
    if (rect.right <= rect.left || rect.bottom <= rect.top) return {};
    return squareCrop(planes, PixelBox{rect.left, rect.top, rect.right, rect.bottom});
}

}  // namespace facenet
