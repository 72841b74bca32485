// The face detector on real photos: several faces a photo, the doubled-image
// retry, the minimum face size and faces cut by the photo's border.

#include <gtest/gtest.h>

#include "photos/faceDetector.h"
#include "photos/photoFixtures.h"

namespace {

using fcphotos::DetectedFace;
using fcphotos::DetectOptions;
using fcphotos::FaceDetector;
using fcphotos::PhotoImage;
using fctest::photoData;

void expectInside(const std::vector<DetectedFace>& faces, const PhotoImage& p, std::size_t c) {
    for (const DetectedFace& f : faces) {
        EXPECT_GE(f.x, 0) << "case " << c;
        EXPECT_GE(f.y, 0) << "case " << c;
        EXPECT_LE(f.x + f.width, p.width) << "case " << c;
        EXPECT_LE(f.y + f.height, p.height) << "case " << c;
        EXPECT_GE(f.width, fcphotos::kMinFaceSide) << "case " << c;
        EXPECT_GT(f.score, 0.0) << "case " << c;
    }
}

TEST(FaceDetector, FindsEveryFaceOfRealPhotos) {
    // Counts checked by eye on each photo (data/README.md).
    const struct {
        const char* file;
        std::size_t faces;
    } cases[] = {{"2008_001009.jpg", 2},
                 {"2008_001322.jpg", 3},
                 {"2008_002470.jpg", 4},
                 {"2008_004176.jpg", 0},
                 {"faceapi-sample2.jpg", 1}};
    FaceDetector detector;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PhotoImage p = fcphotos::readPhoto(photoData(cases[i].file));
        // The large sample at a third of its size: the face is still 60
        // pixels, and an emulated run stays short.
        if (p.width > 1000) p = fctest::shrink(p, 3);
        const std::vector<DetectedFace> faces = detector.detect(p);
        EXPECT_EQ(faces.size(), cases[i].faces) << "case " << i << " " << cases[i].file;
        expectInside(faces, p, i);
        for (std::size_t k = 1; k < faces.size(); ++k)
            EXPECT_GE(faces[k - 1].score, faces[k].score) << "case " << i << ": surest first";
    }
}

TEST(FaceDetector, BoxesAreTheSameOnEveryPlatform) {
    // The boxes of 2008_001322 as found on x86-64; the detector runs on the
    // same grey bytes everywhere, so 32-bit ARM must find them too.
    const struct {
        int x, y, width, height;
    } cases[] = {{342, 146, 105, 105}, {221, 213, 73, 73}, {109, 165, 73, 73}};
    FaceDetector detector;
    const std::vector<DetectedFace> faces =
        detector.detect(fcphotos::readPhoto(photoData("2008_001322.jpg")));
    ASSERT_EQ(faces.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(faces[i].x, cases[i].x) << "case " << i;
        EXPECT_EQ(faces[i].y, cases[i].y) << "case " << i;
        EXPECT_EQ(faces[i].width, cases[i].width) << "case " << i;
        EXPECT_EQ(faces[i].height, cases[i].height) << "case " << i;
    }
}

TEST(FaceDetector, SmallFacesNeedTheDoubledImageAndTheMinimumDecides) {
    // The one face of the sample, 180 pixels wide, shrunk to about 53 pixels (found
    // only in the doubled image) and about 37 (found there, but below the
    // default minimum side).
    const PhotoImage big = fcphotos::readPhoto(photoData("faceapi-sample2.jpg"));
    DetectOptions single;
    single.retryDoubled = false;
    DetectOptions anySize;
    anySize.minFace = 1;
    const struct {
        int shrink;
        DetectOptions options;
        std::size_t faces;
    } cases[] = {{4, single, 0}, {4, {}, 1}, {5, {}, 0}, {5, anySize, 1}, {3, single, 1}};
    FaceDetector detector;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const PhotoImage p = fctest::shrink(big, cases[i].shrink);
        const std::vector<DetectedFace> faces = detector.detect(p, cases[i].options);
        EXPECT_EQ(faces.size(), cases[i].faces) << "case " << i;
        if (faces.size() == 1) {
            // Back in the shrunk photo's pixels: near the face's place there.
            EXPECT_NEAR(faces[0].x, 1448 / cases[i].shrink, 12 / cases[i].shrink + 8)
                << "case " << i;
        }
    }
}

TEST(FaceDetector, MinimumFaceSideDropsSmallerFaces) {
    // 2008_001322 holds faces of 105, 73 and 73 pixels.
    const PhotoImage p = fcphotos::readPhoto(photoData("2008_001322.jpg"));
    FaceDetector detector;
    DetectOptions o;
    o.minFace = 100;
    const std::vector<DetectedFace> faces = detector.detect(p, o);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_GE(faces[0].width, 100);
}

TEST(FaceDetector, FacesCutByTheBorderAreClippedToThePhoto) {
    // Cropped through the upper face of 2008_001009 (73 pixels at x 149),
    // 11 pixels of it cut off: the detector's box reaches past the left edge
    // and comes back clipped.
    const PhotoImage whole = fcphotos::readPhoto(photoData("2008_001009.jpg"));
    const PhotoImage cut = fctest::crop(whole, 160, 0, whole.width - 160, whole.height);
    FaceDetector detector;
    const std::vector<DetectedFace> faces = detector.detect(cut);
    ASSERT_FALSE(faces.empty());
    expectInside(faces, cut, 0);
    EXPECT_EQ(faces[0].x, 0);
    EXPECT_LT(faces[0].width, 73);
    EXPECT_EQ(detector.detect(PhotoImage{}).size(), 0u);
}

}  // namespace
