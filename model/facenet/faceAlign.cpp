// The package's crop, pad and resize steps. Where the package computes with
// JavaScript numbers, so do we, in double and in its order; where it keeps
// float32 tensors, values are rounded to float at the same places.

#include "model/facenet/faceAlign.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>

namespace facenet {

namespace {

// The package's alignment constants: the reference point's place in the box
// and the eye-to-mouth distance as a share of the box's side.
constexpr double kRelX = 0.5;
constexpr double kRelY = 0.43;
constexpr double kRelScale = 0.45;

// The mean of points first .. first + count - 1, summed from 0 in order.
Point centre(const Landmarks& points, int first, int count) {
    Point sum;
    for (int i = first; i < first + count; ++i) {
        sum.x = sum.x + points[i].x;
        sum.y = sum.y + points[i].y;
    }
    return {sum.x / count, sum.y / count};
}

double distance(const Point& a, const Point& b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

IntBox clipBox(double x, double y, double width, double height, int frameWidth, int frameHeight) {
    const double right = x + width;
    const double bottom = y + height;
    const double cx = std::max(x, 0.0);
    const double cy = std::max(y, 0.0);
    const double cw = std::min(right - cx, frameWidth - cx);
    const double ch = std::min(bottom - cy, frameHeight - cy);
    return {static_cast<int>(std::floor(cx)), static_cast<int>(std::floor(cy)),
            static_cast<int>(std::floor(cw)), static_cast<int>(std::floor(ch))};
}

FeatureMap squareInput(const Planes& planes, const IntBox& box, int size) {
    assert(box.x >= 0 && box.y >= 0 && box.width >= 1 && box.height >= 1 &&
           box.x + box.width <= planes.width && box.y + box.height <= planes.height && size >= 1);
    const int side = std::max(box.width, box.height);
    const int diff = side - std::min(box.width, box.height);
    const int before = diff / 2;  // round(diff / 2) goes after, halves up
    const int padX = box.height > box.width ? before : 0;
    const int padY = box.width > box.height ? before : 0;
    const unsigned char* channel[3] = {planes.r, planes.g, planes.b};
    // The padded square at (x, y), channel k; read from the planes, so that
    // neither the crop nor the square is ever made.
    const auto at = [&](int x, int y, int k) -> float {
        const int ix = x - padX;
        const int iy = y - padY;
        if (ix < 0 || ix >= box.width || iy < 0 || iy >= box.height) return 0.0f;
        return channel[k][static_cast<std::ptrdiff_t>(box.y + iy) * planes.width + box.x + ix];
    };

    // Source position ratio * i, its floor and the next sample (clamped).
    // At ratio 1 every fraction is 0 and each value is its sample exactly.
    const double ratio = static_cast<double>(side) / size;
    FeatureMap out(size, size, 3);
    for (int r = 0; r < size; ++r) {
        const double fr = ratio * r;
        const int r0 = std::max(0, static_cast<int>(std::floor(fr)));
        const double rowFrac = fr - r0;
        const int r1 = std::min(side - 1, static_cast<int>(std::ceil(fr)));
        for (int c = 0; c < size; ++c) {
            const double fc = ratio * c;
            const int c0 = std::max(0, static_cast<int>(std::floor(fc)));
            const double colFrac = fc - c0;
            const int c1 = std::min(side - 1, static_cast<int>(std::ceil(fc)));
            float* dst = out.at(r, c);
            for (int k = 0; k < 3; ++k) {
                const double tl = at(c0, r0, k);
                const double bl = at(c0, r1, k);
                const double top = tl + (at(c1, r0, k) - tl) * colFrac;
                const double bottom = bl + (at(c1, r1, k) - bl) * colFrac;
                dst[k] = static_cast<float>(top + (bottom - top) * rowFrac);
            }
        }
    }
    return out;
}

Landmarks landmarkPoints(const float* raw136, int cropWidth, int cropHeight, int originX,
                         int originY) {
    // The crop's size once scaled into the square, and the padding (in the
    // square's pixels) on its shorter side.
    const double scale = static_cast<double>(kLandmarkInputSize) / std::max(cropHeight, cropWidth);
    const double w = cropWidth * scale;
    const double h = cropHeight * scale;
    const double pad = std::abs(w - h) / 2;
    const float padX = static_cast<float>(w < h ? pad : 0.0);
    const float padY = static_cast<float>(h < w ? pad : 0.0);
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    const float side = static_cast<float>(kLandmarkInputSize);
    Landmarks points;
    for (int i = 0; i < 68; ++i) {
        // Relative to the crop, in the package's float tensors.
        const float rx = (raw136[2 * i] * side - padX) / fw;
        const float ry = (raw136[2 * i + 1] * side - padY) / fh;
        // To crop pixels, back to relative and out to frame pixels, as the
        // package's landmark objects do when they are shifted to the frame.
        const double px = static_cast<double>(rx) * cropWidth / cropWidth * cropWidth + originX;
        const double py = static_cast<double>(ry) * cropHeight / cropHeight * cropHeight + originY;
        points[i] = {px, py};
    }
    return points;
}

IntBox alignedBox(const Landmarks& points, int cropWidth, int cropHeight) {
    const Point leftEye = centre(points, 36, 6);
    const Point rightEye = centre(points, 42, 6);
    const Point mouth = centre(points, 48, 20);
    const double eyeToMouth = (distance(mouth, leftEye) + distance(mouth, rightEye)) / 2;
    const double size = std::floor(eyeToMouth / kRelScale);
    const Point ref = {(leftEye.x + rightEye.x + mouth.x) / 3,
                       (leftEye.y + rightEye.y + mouth.y) / 3};
    const double x = std::floor(std::max(0.0, ref.x - kRelX * size));
    const double y = std::floor(std::max(0.0, ref.y - kRelY * size));
    return {static_cast<int>(x), static_cast<int>(y),
            static_cast<int>(std::min(size, cropWidth + x)),
            static_cast<int>(std::min(size, cropHeight + y))};
}

bool prepareFace(const Compute& compute, const LandmarkNet& net, const Planes& planes,
                 const FaceRect& rect, FaceInput* out) {
    if (rect.right <= rect.left || rect.bottom <= rect.top) return false;
    // In double: right - left may not fit an int.
    const IntBox r =
        clipBox(rect.left, rect.top, static_cast<double>(rect.right) - rect.left,
                static_cast<double>(rect.bottom) - rect.top, planes.width, planes.height);
    if (r.width <= 0 || r.height <= 0) return false;
    const std::vector<float> raw = net.forward(compute, squareInput(planes, r, kLandmarkInputSize));
    const Landmarks points = landmarkPoints(raw.data(), r.width, r.height, r.x, r.y);
    const IntBox aligned = alignedBox(points, r.width, r.height);
    const IntBox crop =
        clipBox(aligned.x, aligned.y, aligned.width, aligned.height, planes.width, planes.height);
    if (crop.width <= 0 || crop.height <= 0) return false;
    out->rect = r;
    out->points = points;
    out->aligned = aligned;
    out->crop = crop;
    out->input = squareInput(planes, crop, kRecogniserInputSize);
    return true;
}

}  // namespace facenet
