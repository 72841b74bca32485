#ifndef FC_TESTS_MODEL_SYNTHETICFACES_H
#define FC_TESTS_MODEL_SYNTHETICFACES_H

// Drawn test faces for the stand-in model: a light oval on a darker
// gradient, two dark eyes and a mouth, in integer arithmetic only, so that
// the images are the same on every platform.

#include <cstddef>
#include <vector>

#include "tools/prng.h"

namespace synthetic {

/// Where the parts of a face sit, in pixels of the image.
struct FaceShape {
    int cx, cy;          ///< centre of the oval
    int rx, ry;          ///< radii of the oval
    int eyeDx, eyeY;     ///< eye offset from the centre line; eye row
    int eyeR;            ///< eye radius
    int mouthY, mouthW;  ///< mouth row and half width
};

/// The person drawn by index: shapes differ in proportions and layout.
inline FaceShape person(int index, int w, int h) {
    const int cx = w / 2;
    const int cy = h / 2;
    switch (index % 4) {
        case 0:
            return {cx,         cy,         w * 3 / 10, h * 4 / 10, w / 8,
                    cy - h / 8, w / 24 + 1, cy + h / 5, w / 8};
        case 1:
            return {cx,          cy,         w * 4 / 10, h * 3 / 10, w / 5,
                    cy - h / 12, w / 16 + 1, cy + h / 8, w / 5};
        case 2:
            return {cx - w / 10, cy + h / 12, w * 2 / 10, h * 4 / 10, w / 12,
                    cy - h / 5,  w / 20 + 1,  cy + h / 4, w / 14};
        default:
            return {cx + w / 12, cy,         w * 35 / 100, h * 35 / 100, w / 6,
                    cy,          w / 12 + 1, cy + h / 6,   w / 10};
    }
}

/// Luma of a face: background gradient 40..80, oval 170, eyes 30, mouth 60,
/// plus offset and, with noise, a uniform jitter of +-amplitude; clamped to
/// 0..255.
inline std::vector<unsigned char> drawLuma(int w, int h, const FaceShape& s, int offset = 0,
                                           SplitMix64* noise = nullptr, int amplitude = 0) {
    std::vector<unsigned char> luma(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int value = 40 + (40 * (x + y)) / (w + h);
            const long long dx = x - s.cx;
            const long long dy = y - s.cy;
            const long long rx2 = static_cast<long long>(s.rx) * s.rx;
            const long long ry2 = static_cast<long long>(s.ry) * s.ry;
            if (dx * dx * ry2 + dy * dy * rx2 <= rx2 * ry2) value = 170;
            for (int side = -1; side <= 1; side += 2) {
                const long long ex = x - (s.cx + side * s.eyeDx);
                const long long ey = y - s.eyeY;
                if (ex * ex + ey * ey <= static_cast<long long>(s.eyeR) * s.eyeR) value = 30;
            }
            if (y >= s.mouthY - 1 && y <= s.mouthY + 1 && x >= s.cx - s.mouthW &&
                x <= s.cx + s.mouthW)
                value = 60;
            value += offset;
            if (noise != nullptr && amplitude > 0)
                value += static_cast<int>(noise->below(static_cast<uint32_t>(2 * amplitude + 1))) -
                         amplitude;
            luma[static_cast<std::size_t>(y) * w + x] =
                static_cast<unsigned char>(value < 0 ? 0 : (value > 255 ? 255 : value));
        }
    }
    return luma;
}

/// A planar YUV 4:2:0 frame with the given luma and neutral chroma, whose
/// conversion gives blue = green = red = luma.
inline std::vector<unsigned char> greyFrame(const std::vector<unsigned char>& luma, int w, int h) {
    const std::size_t cw = (static_cast<std::size_t>(w) + 1) / 2;
    const std::size_t ch = (static_cast<std::size_t>(h) + 1) / 2;
    std::vector<unsigned char> frame(luma);
    frame.resize(luma.size() + 2 * cw * ch, 128);
    return frame;
}

}  // namespace synthetic

#endif  // FC_TESTS_MODEL_SYNTHETICFACES_H
