// The square crop against values worked out by hand from the package's
// rules: clip to the frame, pad to a square (odd pixel after), bilinear
// resize without aligned corners.

#include <gtest/gtest.h>

#include <vector>

#include "model/facenet/faceInput.h"
#include "model/facenet/recognitionNet.h"

namespace {

using facenet::kFaceSize;
using facenet::PixelBox;

// A frame whose red value is x % 256, green y % 256 and blue 7, so that a
// crop's source pixel can be read back from its value.
struct Ramp {
    Ramp(int w, int h) : width(w), height(h), b(w * h, 7), g(w * h), r(w * h) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                r[y * w + x] = static_cast<unsigned char>(x % 256);
                g[y * w + x] = static_cast<unsigned char>(y % 256);
            }
    }
    facenet::Planes planes() const { return {b.data(), g.data(), r.data(), width, height}; }
    int width, height;
    std::vector<unsigned char> b, g, r;
};

float value(const std::vector<float>& crop, int x, int y, int c) {
    return crop[(static_cast<std::size_t>(y) * kFaceSize + x) * 3 + c];
}

TEST(FaceInput, SquareCropFollowsThePackage) {
    const Ramp frame(400, 300);
    struct {
        const char* what;
        PixelBox box;
        int x, y;          // output pixel
        float red, green;  // expected: the source column and row it samples
    } cases[] = {
        {"same size: pixel for pixel", {10, 20, 160, 170}, 37, 99, 47.0f, 119.0f},
        {"twice the size: every other pixel", {0, 0, 300, 300}, 21, 50, 42.0f, 100.0f},
        {"half the size: halfway values", {100, 100, 175, 175}, 1, 3, 100.5f, 101.5f},
        {"half the size: the last pixel repeats", {100, 100, 175, 175}, 149, 149, 174.0f, 174.0f},
        // 150 x 100: 50 rows of padding, 25 before; row 25 is the box's row 0.
        {"wide box: padding before", {0, 0, 150, 100}, 5, 24, 0.0f, 0.0f},
        {"wide box: first row of the image", {0, 0, 150, 100}, 5, 25, 5.0f, 0.0f},
        {"wide box: last row of the image", {0, 0, 150, 100}, 5, 124, 5.0f, 99.0f},
        {"wide box: padding after", {0, 0, 150, 100}, 5, 125, 0.0f, 0.0f},
        // 147 x 150: 3 columns of padding, round(1.5) = 2 after, 1 before.
        {"tall box: one column before", {0, 0, 147, 150}, 0, 7, 0.0f, 0.0f},
        {"tall box: image from column 1", {0, 0, 147, 150}, 1, 7, 0.0f, 7.0f},
        {"tall box: two columns after", {0, 0, 147, 150}, 148, 7, 0.0f, 0.0f},
        // Clipped to the frame first: [-30, 150) x [200, 400) becomes 150 x 100.
        {"clipped box: padding of the clipped size", {-30, 200, 150, 400}, 40, 24, 0.0f, 0.0f},
        {"clipped box: image after the padding", {-30, 200, 150, 400}, 40, 25, 40.0f, 200.0f},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::vector<float> crop = facenet::squareCrop(frame.planes(), c.box);
        ASSERT_EQ(crop.size(), static_cast<std::size_t>(kFaceSize) * kFaceSize * 3) << "case " << i;
        EXPECT_EQ(value(crop, c.x, c.y, 0), c.red) << "case " << i << " (" << c.what << ")";
        EXPECT_EQ(value(crop, c.x, c.y, 1), c.green) << "case " << i << " (" << c.what << ")";
    }
}

TEST(FaceInput, NothingInsideTheFrameGivesNoCrop) {
    const Ramp frame(40, 30);
    struct {
        PixelBox box;
    } cases[] = {{{40, 0, 60, 20}},
                 {{-20, 0, 0, 20}},
                 {{0, 30, 20, 50}},
                 {{10, 10, 10, 20}},
                 {{10, 10, 20, 5}}};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(facenet::squareCrop(frame.planes(), cases[i].box).empty()) << "case " << i;
    EXPECT_FALSE(facenet::squareCrop(frame.planes(), PixelBox{39, 29, 45, 35}).empty());
}

}  // namespace
