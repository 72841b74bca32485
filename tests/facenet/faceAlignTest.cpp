// The package's crop, pad, resize and alignment steps on small cases whose
// results are worked out by hand from the package's rules.

#include <gtest/gtest.h>

#include <vector>

#include "model/facenet/faceAlign.h"
#include "model/facenet/landmarkNet.h"

namespace {

using facenet::FeatureMap;
using facenet::IntBox;

bool sameBox(const IntBox& a, const IntBox& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(FaceAlign, ClipBoxKeepsTheInsideAndFloors) {
    struct {
        double x, y, w, h;
        int frameW, frameH;
        IntBox want;
    } cases[] = {
        {10, 20, 30, 40, 100, 100, {10, 20, 30, 40}},        // inside: unchanged
        {-5, -3, 20, 10, 100, 100, {0, 0, 15, 7}},           // past the top left
        {90, 95, 20, 20, 100, 100, {90, 95, 10, 5}},         // past the bottom right
        {10.7, 5.2, 20.6, 10.5, 100, 100, {10, 5, 20, 10}},  // each value floored
        {120, 0, 10, 10, 100, 100, {120, 0, -20, 10}},       // right of the frame: width < 0
        {-30, 0, 10, 10, 100, 100, {0, 0, -20, 10}},         // left of the frame: width < 0
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const IntBox got = facenet::clipBox(c.x, c.y, c.w, c.h, c.frameW, c.frameH);
        EXPECT_TRUE(sameBox(got, c.want)) << "case " << i << ": " << got.x << " " << got.y << " "
                                          << got.width << " " << got.height;
    }
}

// A frame of rows of red values v (green v + 1, blue v + 2 where v > 0),
// with the planes it lends.
struct RowFrame {
    explicit RowFrame(const std::vector<std::vector<int>>& rows)
        : width(static_cast<int>(rows[0].size())), height(static_cast<int>(rows.size())) {
        for (const auto& row : rows)
            for (int v : row) {
                r.push_back(static_cast<unsigned char>(v));
                g.push_back(static_cast<unsigned char>(v > 0 ? v + 1 : 0));
                b.push_back(static_cast<unsigned char>(v > 0 ? v + 2 : 0));
            }
    }
    facenet::Planes planes() const { return {b.data(), g.data(), r.data(), width, height}; }
    int width, height;
    std::vector<unsigned char> b, g, r;
};

TEST(FaceAlign, SquareInputPadsThenResizes) {
    struct {
        const char* what;
        std::vector<std::vector<int>> in;
        int size;
        std::vector<std::vector<float>> want;  // red values
    } cases[] = {
        {"wide by 2: one row of zeros before, one after",
         {{5, 6, 7}},
         3,
         {{0, 0, 0}, {5, 6, 7}, {0, 0, 0}}},
        {"wide by 1: the odd row of padding goes after", {{5, 6}}, 2, {{5, 6}, {0, 0}}},
        {"tall by 1: the odd column goes after", {{5}, {6}}, 2, {{5, 0}, {6, 0}}},
        // ratio 1/2: rows and columns at source 0, 0.5, 1 and 1.5, the last
        // clamped to the edge; (1, 1) = 55 + (120 - 55) / 2.
        {"2 x 2 up to 4 x 4",
         {{10, 100}, {200, 40}},
         4,
         {{10, 55, 100, 100}, {105, 87.5, 70, 70}, {200, 120, 40, 40}, {200, 120, 40, 40}}},
        {"4 x 4 down to 2 x 2 takes every second sample",
         {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}},
         2,
         {{1, 3}, {9, 11}}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const RowFrame frame(c.in);
        const FeatureMap got =
            facenet::squareInput(frame.planes(), {0, 0, frame.width, frame.height}, c.size);
        ASSERT_EQ(got.height, c.size) << "case " << i;
        ASSERT_EQ(got.width, c.size) << "case " << i;
        for (int y = 0; y < c.size; ++y)
            for (int x = 0; x < c.size; ++x) {
                EXPECT_FLOAT_EQ(got.at(y, x)[0], c.want[y][x])
                    << "case " << i << " (" << c.what << ") at " << y << "," << x;
                if (c.size == frame.width && c.want[y][x] > 0) {  // no resize: B = R + 2
                    EXPECT_EQ(got.at(y, x)[2], c.want[y][x] + 2) << "case " << i;
                }
            }
    }
}

TEST(FaceAlign, LandmarkPointsUndoThePadding) {
    // A 50 x 100 crop at (7, 9): scaled by 1.12 into the square it is 56 x
    // 112, with 28 pixels of padding on the left.
    struct {
        float rawX, rawY;
        double wantX, wantY;
    } cases[] = {
        {0.5f, 0.25f, 7 + 25.0, 9 + 25.0},  // the square's centre column is the crop's
        {0.25f, 0.0f, 7 + 0.0, 9 + 0.0},    // the padding's edge is the crop's left edge
        {0.75f, 1.0f, 7 + 50.0, 9 + 100.0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<float> raw(136, 0.0f);
        raw[0] = cases[i].rawX;
        raw[1] = cases[i].rawY;
        const facenet::Landmarks p = facenet::landmarkPoints(raw.data(), 50, 100, 7, 9);
        EXPECT_NEAR(p[0].x, cases[i].wantX, 1e-5) << "case " << i;
        EXPECT_NEAR(p[0].y, cases[i].wantY, 1e-5) << "case " << i;
    }
}

// Landmarks with every eye point at one place and every mouth point at one.
facenet::Landmarks face(facenet::Point leftEye, facenet::Point rightEye, facenet::Point mouth) {
    facenet::Landmarks p{};
    for (int i = 36; i < 42; ++i) p[i] = leftEye;
    for (int i = 42; i < 48; ++i) p[i] = rightEye;
    for (int i = 48; i < 68; ++i) p[i] = mouth;
    return p;
}

TEST(FaceAlign, AlignedBoxFromEyesAndMouth) {
    // Eye-to-mouth distance sqrt(10^2 + 30^2) = 31.62, / 0.45 = 70.3: side 70.
    struct {
        facenet::Landmarks points;
        int cropW, cropH;
        IntBox want;
    } cases[] = {
        // centre (50, 60): corner (50 - 35, floor(60 - 30.1))
        {face({40, 50}, {60, 50}, {50, 80}), 100, 100, {15, 29, 70, 70}},
        // corner kept at >= 0, the side bounded by the crop's size + corner
        {face({10, 10}, {30, 10}, {20, 40}), 50, 60, {0, 0, 50, 60}},
        // all points in one place: side 0
        {face({10, 10}, {10, 10}, {10, 10}), 50, 60, {10, 10, 0, 0}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const IntBox got = facenet::alignedBox(cases[i].points, cases[i].cropW, cases[i].cropH);
        EXPECT_TRUE(sameBox(got, cases[i].want)) << "case " << i << ": " << got.x << " " << got.y
                                                 << " " << got.width << " " << got.height;
    }
}

// A landmark network whose weights are all zero puts every point at the
// crop's top left corner, so the aligned box is empty.
facenet::Weights zeroWeights() {
    facenet::Weights w;
    for (const facenet::TensorSpec& entry : facenet::LandmarkNet::architecture()) {
        facenet::Tensor t;
        t.shape = entry.shape;
        std::size_t n = 1;
        for (int d : entry.shape) n *= static_cast<std::size_t>(d);
        t.values.assign(n, 0.0f);
        w.put(entry.name, t);
    }
    return w;
}

TEST(FaceAlign, PrepareFaceRefusesWhatHasNothingInside) {
    const facenet::LandmarkNet net(zeroWeights());
    std::vector<unsigned char> plane(40 * 30, 128);
    facenet::Planes planes;
    planes.b = planes.g = planes.r = plane.data();
    planes.width = 40;
    planes.height = 30;
    struct {
        const char* what;
        FaceRect rect;  // left, top, right, bottom
    } cases[] = {
        {"rectangle right of the frame", {40, 0, 50, 10}},
        {"rectangle above the frame", {0, -20, 10, -10}},
        {"empty rectangle", {5, 5, 5, 20}},
        {"reversed rectangle", {20, 5, 5, 20}},
        {"empty aligned box", {5, 5, 25, 25}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        facenet::FaceInput out;
        out.rect = {-1, -1, -1, -1};
        EXPECT_FALSE(facenet::prepareFace({}, net, planes, cases[i].rect, &out))
            << "case " << i << " (" << cases[i].what << ")";
        EXPECT_EQ(out.rect.x, -1) << "case " << i << ": out written";
    }
}

TEST(LandmarkNet, RefusesWeightsOfAnotherShape) {
    facenet::Weights w = zeroWeights();
    facenet::Tensor wrong;
    wrong.shape = {256, 68};
    wrong.values.assign(256 * 68, 0.0f);
    w.put("fc/weights", wrong);
    try {
        facenet::LandmarkNet net(w);
        FAIL() << "accepted fc/weights of 256 x 68";
    } catch (const facenet::WeightsError& e) {
        EXPECT_EQ(e.fault(), facenet::WeightsFault::kArchitecture);
    }
}

}  // namespace
