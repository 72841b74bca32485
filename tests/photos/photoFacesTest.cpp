// Photos to faces with features: the engine's frame layout, the threads, the
// skipped photos, progress and stopping.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "engine/FaceRecognition.h"
#include "engine/yuv420.h"
#include "photos/photoFaces.h"
#include "photos/photoFixtures.h"

namespace {

using fcphotos::PhotoImage;
using fctest::photoData;

constexpr const char* kStandIn = "standin-v1";

PhotoImage uniform(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    PhotoImage p;
    p.width = w;
    p.height = h;
    for (int k = 0; k < w * h; ++k) p.rgb.insert(p.rgb.end(), {r, g, b});
    return p;
}

TEST(PhotoFrame, ConvertsBackThroughTheEnginesConverter) {
    // Real pixels at even and odd sizes, and plain colours: the frame made
    // here, converted back by the engine's yuv420_to_bgr24, gives the
    // photo's colours within what 8-bit planes and shared chroma allow.
    const PhotoImage photo = fcphotos::readPhoto(photoData("2008_001009.jpg"));
    const struct {
        PhotoImage image;
        int tolerance;  // per channel, grey levels
    } cases[] = {{uniform(1, 1, 200, 30, 90), 2},
                 {uniform(3, 5, 128, 128, 128), 0},
                 {uniform(4, 2, 0, 255, 0), 2},
                 {fctest::crop(photo, 120, 80, 101, 77), 60},
                 {fctest::crop(photo, 120, 80, 100, 78), 60}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const PhotoImage& p = cases[i].image;
        std::vector<unsigned char> frame = fcphotos::toYuv420(p);
        const std::size_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(p.width) * p.height + 2 * cw * ch);
        std::vector<unsigned char> bgr(p.rgb.size());
        yuv420_to_bgr24(frame.data(), p.width, p.height, bgr.data());
        int worst = 0;
        double total = 0.0;
        for (std::size_t k = 0; k < p.rgb.size(); k += 3) {
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(bgr[k + 2 - c]) - int(p.rgb[k + c]));
                worst = std::max(worst, d);
                total += d;
            }
        }
        EXPECT_LE(worst, cases[i].tolerance) << "case " << i;
        // Shared chroma moves edges, not the whole: small on average.
        EXPECT_LE(total / p.rgb.size(), 3.0) << "case " << i;
    }
    // Grey is exact: Y is the level, both chroma planes 128.
    const std::vector<unsigned char> grey = fcphotos::toYuv420(uniform(2, 2, 77, 77, 77));
    EXPECT_EQ(grey, (std::vector<unsigned char>{77, 77, 77, 77, 128, 128}));
}

class PhotoFaces : public ::testing::Test {
protected:
    void SetUp() override {
        // Real photos, and the bad inputs of a folder of photos beside them.
        for (const char* f : {"2008_001009.jpg", "2008_001322.jpg", "2008_004176.jpg"}) {
            paths.push_back(dir / f);
            fctest::writeBytes(paths.back(), fctest::fileBytes(photoData(f)));
        }
        const std::vector<std::uint8_t> jpeg = fctest::fileBytes(photoData("2008_002470.jpg"));
        paths.push_back(dir / "cut short.jpg");
        fctest::writeBytes(paths.back(), {jpeg.begin(), jpeg.begin() + jpeg.size() / 3});
        paths.push_back(dir / "empty.jpg");
        fctest::writeBytes(paths.back(), {});
        paths.push_back(dir / "bomb.png");
        fctest::writeBytes(paths.back(), fctest::pngHeaderOnly(60000, 60000));
        paths.push_back(dir / "gone.jpg");
    }

    fcphotos::PhotoOptions options(int threads) const {
        fcphotos::PhotoOptions o;
        o.modelConfig = kStandIn;
        o.threads = threads;
        return o;
    }

    fctest::ScratchDir dir;
    std::vector<std::string> paths;
};

TEST(PhotoFaceBox, GrowsAndRaisesTheDetectorsBoxWithinThePhoto) {
    // By hand: side 1.15 x the longer side, centre raised by 0.06 of it,
    // corners rounded halves up, then clipped.
    const struct {
        fcphotos::DetectedFace box;
        int width, height;  // the photo
        int x, y, w, h;     // expected
    } cases[] = {
        // 100: side 115, centre (150, 143.1), corners 92.5 -> 93, 85.6 -> 86
        {{100, 100, 100, 100, 1.5}, 400, 400, 93, 86, 115, 115},
        // a HOG box of 73: side 83.95, centre (36.5, 31.463)
        {{0, 0, 73, 73, 0.5}, 400, 400, 0, 0, 78, 73},
        // clipped at the bottom (73 x 62): the longer side decides, side 83.95
        {{157, 101, 73, 62, 0.4}, 462, 163, 152, 85, 83, 78},
        // reaching past the right and bottom edges
        {{60, 60, 50, 50, 1.0}, 100, 100, 56, 53, 44, 47},
        // empty or outside the photo: an empty rectangle
        {{10, 10, 0, 20, 1.0}, 100, 100, 0, 0, 0, 0},
        {{300, 10, 20, 20, 1.0}, 100, 100, 0, 0, 0, 0},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        const fcphotos::DetectedFace r = fcphotos::extractionBox(c.box, c.width, c.height);
        EXPECT_EQ(r.x, c.x) << "case " << i;
        EXPECT_EQ(r.y, c.y) << "case " << i;
        EXPECT_EQ(r.width, c.w) << "case " << i;
        EXPECT_EQ(r.height, c.h) << "case " << i;
        EXPECT_EQ(r.score, c.box.score) << "case " << i;
    }
}

TEST_F(PhotoFaces, ReadsGoodPhotosAndSkipsBadOnesByName) {
    const fcphotos::PhotoBatch b = fcphotos::readPhotos(paths, options(2));
    EXPECT_EQ(b.photos, paths.size());
    ASSERT_EQ(b.faces.size(), 5u);  // 2 + 3
    for (std::size_t i = 0; i < b.faces.size(); ++i) {
        EXPECT_EQ(b.faces[i].photo, paths[i < 2 ? 0 : 1]) << i;
        EXPECT_EQ(b.faces[i].feature.size(), 256u) << i;
    }
    EXPECT_EQ(b.withoutFace, std::vector<std::string>{paths[2]});
    ASSERT_EQ(b.skipped.size(), 4u);
    const char* says[] = {"Premature end", "an empty file", "pixels, more than", "cannot open"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b.skipped[i].photo, paths[3 + i]) << "case " << i;
        EXPECT_EQ(b.skipped[i].reason.rfind(paths[3 + i] + ": ", 0), 0u) << "case " << i;
        EXPECT_NE(b.skipped[i].reason.find(says[i]), std::string::npos)
            << "case " << i << ": " << b.skipped[i].reason;
    }
}

TEST_F(PhotoFaces, FeaturesAreTheEnginesAndTheSameOnAnyThreadCount) {
    // The literal path: one engine, the photo's frame, one extraction a face
    // in extractionBox's rectangle; the batch keeps the detector's box.
    FaceRecognition engine;
    char text[] = "standin-v1";
    ASSERT_EQ(engine.itf_tov_Init(text), 256);
    const PhotoImage photo = fcphotos::readPhoto(paths[1]);
    std::vector<unsigned char> frame = fcphotos::toYuv420(photo);
    fcphotos::FaceDetector detector;
    const std::vector<fcphotos::DetectedFace> boxes = detector.detect(photo);

    const fcphotos::PhotoBatch one = fcphotos::readPhotos(paths, options(1));
    for (int threads : {3, 7}) {
        const fcphotos::PhotoBatch many = fcphotos::readPhotos(paths, options(threads));
        ASSERT_EQ(many.faces.size(), one.faces.size()) << threads;
        for (std::size_t i = 0; i < one.faces.size(); ++i) {
            EXPECT_EQ(many.faces[i].photo, one.faces[i].photo) << threads;
            EXPECT_EQ(many.faces[i].box.x, one.faces[i].box.x) << threads;
            EXPECT_TRUE(many.faces[i].feature == one.faces[i].feature) << threads << " " << i;
        }
    }
    ASSERT_EQ(boxes.size(), 3u);
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        const fcphotos::PhotoFace& f = one.faces[2 + k];
        EXPECT_EQ(f.box.y, boxes[k].y);
        EXPECT_EQ(f.box.height, boxes[k].height);
        const fcphotos::DetectedFace r =
            fcphotos::extractionBox(boxes[k], photo.width, photo.height);
        const float* direct =
            engine.itf_tov_extractFeature(frame.data(), 1, photo.width, photo.height,
                                          itf_tov_faceroi{r.x, r.y, r.width, r.height});
        ASSERT_NE(direct, nullptr);
        EXPECT_TRUE(std::equal(f.feature.begin(), f.feature.end(), direct)) << k;
    }
    engine.itf_tov_Release();
}

TEST_F(PhotoFaces, ProgressCountsUpAndMayStopTheWork) {
    std::vector<std::size_t> seen;
    fcphotos::readPhotos(paths, options(3), [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, paths.size());
        seen.push_back(done);
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), paths.size());

    struct Stop {};
    EXPECT_THROW(
        fcphotos::readPhotos(paths, options(3), [](std::size_t, std::size_t) { throw Stop{}; }),
        Stop);
    const std::atomic<bool> cancel{true};
    EXPECT_THROW(fcphotos::readPhotos(paths, options(2), {}, &cancel), fcphotos::PhotosCancelled);
}

TEST_F(PhotoFaces, RefusedModelTextAndBadThreadCountsFailFirst) {
    fcphotos::PhotoOptions bad = options(1);
    bad.modelConfig = "no-such-model";
    EXPECT_THROW(fcphotos::readPhotos(paths, bad), std::runtime_error);
    for (int threads : {0, -1, fcphotos::kMaxPhotoThreads + 1})
        EXPECT_THROW(fcphotos::readPhotos(paths, options(threads)), std::invalid_argument);
    const fcphotos::PhotoBatch none = fcphotos::readPhotos({}, options(4));
    EXPECT_TRUE(none.faces.empty());
    EXPECT_EQ(none.photos, 0u);
}

}  // namespace
