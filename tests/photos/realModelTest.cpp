// Photos through the real face network (where the model library has it):
// the two photos of one person score above every pair of different persons,
// whatever the thread count.

#include <gtest/gtest.h>

#include <functional>

#include "engine/FaceRecognition.h"
#include "photos/photoFaces.h"
#include "photos/photoFiles.h"

#if FC_PHOTOS_FACENET

namespace {

// The leader grouping's threshold (0.7 on the kernel (m + 1) / 2, so m > 0.4)
// on the engine's score scale 511.5 + 511.5 m, truncated: a score above it
// joins.
constexpr int kLeaderScore = 716;

// tests/facenet/photos/README.md: the astronaut files are one person, the
// cruise files another, every other face a person of its own ("").
std::string personOf(const std::string& photo) {
    for (const char* who : {"astronaut", "cruise"})
        if (photo.find(std::string("/") + who) != std::string::npos) return who;
    return "";
}

struct PairScores {
    std::vector<int> same;  // the same person's pairs
    int otherAbove = 0;     // different persons' pairs above kLeaderScore
    int highestOther = -1;
};

// Every face the detector finds in the network's photos, extracted in the
// rectangle boxOf makes of the detector's box, and every pair scored.
PairScores scorePairs(
    const std::function<fcphotos::DetectedFace(const fcphotos::DetectedFace&, int, int)>& boxOf) {
    FaceRecognition engine;
    char text[] = "facenet-v1 threads=4";
    EXPECT_EQ(engine.itf_tov_Init(text), 256);
    fcphotos::FaceDetector detector;
    std::vector<std::vector<float>> features;
    std::vector<std::string> persons;
    for (const std::string& path : fcphotos::listPhotos({FC_FACENET_PHOTOS}).photos) {
        const fcphotos::PhotoImage photo = fcphotos::readPhoto(path);
        std::vector<unsigned char> frame = fcphotos::toYuv420(photo);
        for (const fcphotos::DetectedFace& box : detector.detect(photo)) {
            const fcphotos::DetectedFace r = boxOf(box, photo.width, photo.height);
            const float* f = engine.itf_tov_extractFeature(
                frame.data(), 1, photo.width, photo.height, {r.x, r.y, r.width, r.height});
            EXPECT_NE(f, nullptr) << path;
            if (f == nullptr) continue;
            features.emplace_back(f, f + fcphotos::kFeatureLength);
            persons.push_back(personOf(path));
        }
    }
    PairScores scores;
    for (std::size_t i = 0; i < features.size(); ++i) {
        for (std::size_t j = i + 1; j < features.size(); ++j) {
            const int s = engine.itf_tov_compareFeature(features[i].data(), features[j].data());
            if (!persons[i].empty() && persons[i] == persons[j]) {
                scores.same.push_back(s);
            } else {
                scores.otherAbove += s > kLeaderScore;
                scores.highestOther = std::max(scores.highestOther, s);
            }
        }
    }
    engine.itf_tov_Release();
    return scores;
}

TEST(PhotosRealModel, ExtractionBoxesRaiseTheSamePersonsScores) {
    // The detector's own boxes against extractionBox's. Measured: the same
    // person's pairs 952 and 892 with the detector's boxes, 951 and 968 with
    // extractionBox's; different persons' pairs above the leader threshold 4
    // of 76 either way, the highest 797 and 808. The box decides little for
    // different persons here and much for one person's second photo.
    const PairScores detected =
        scorePairs([](const fcphotos::DetectedFace& box, int, int) { return box; });
    const PairScores grown = scorePairs(fcphotos::extractionBox);
    ASSERT_EQ(detected.same.size(), 2u);
    ASSERT_EQ(grown.same.size(), 2u);
    const int lowestDetected = std::min(detected.same[0], detected.same[1]);
    const int lowestGrown = std::min(grown.same[0], grown.same[1]);
    EXPECT_GT(lowestGrown, kLeaderScore);
    EXPECT_GT(lowestGrown, lowestDetected + 40);
    EXPECT_GT(lowestGrown - grown.highestOther, lowestDetected - detected.highestOther + 40);
    EXPECT_LE(grown.otherAbove, detected.otherAbove);
}

TEST(PhotosRealModel, SamePersonsPhotosScoreAboveEveryOtherPair) {
    const std::vector<std::string> paths = fcphotos::listPhotos({FC_FACENET_PHOTOS}).photos;
    fcphotos::PhotoOptions options;
    options.modelConfig = "facenet-v1";
    options.threads = 2;
    const fcphotos::PhotoBatch b = fcphotos::readPhotos(paths, options);
    ASSERT_EQ(b.faces.size(), 13u);
    options.threads = 1;
    const fcphotos::PhotoBatch one = fcphotos::readPhotos(paths, options);
    ASSERT_EQ(one.faces.size(), b.faces.size());
    for (std::size_t i = 0; i < b.faces.size(); ++i)
        EXPECT_TRUE(one.faces[i].feature == b.faces[i].feature) << i;

    const auto person = personOf;
    FaceRecognition engine;
    char text[] = "facenet-v1";
    ASSERT_EQ(engine.itf_tov_Init(text), 256);
    int lowestSame = 1024, highestOther = -1, samePairs = 0;
    for (std::size_t i = 0; i < b.faces.size(); ++i) {
        for (std::size_t j = i + 1; j < b.faces.size(); ++j) {
            std::vector<float> x = b.faces[i].feature, y = b.faces[j].feature;
            const int score = engine.itf_tov_compareFeature(x.data(), y.data());
            const std::string p = person(b.faces[i].photo);
            if (!p.empty() && p == person(b.faces[j].photo)) {
                lowestSame = std::min(lowestSame, score);
                ++samePairs;
            } else {
                highestOther = std::max(highestOther, score);
            }
        }
    }
    engine.itf_tov_Release();
    EXPECT_EQ(samePairs, 2);
    EXPECT_GT(lowestSame, highestOther);
}

}  // namespace

#endif
