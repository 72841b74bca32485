// Photos through the real face network (where the model library has it):
// the two photos of one person score above every pair of different persons,
// whatever the thread count.

#include <gtest/gtest.h>

#include "engine/FaceRecognition.h"
#include "photos/photoFaces.h"
#include "photos/photoFiles.h"

#if FC_PHOTOS_FACENET

namespace {

TEST(PhotosRealModel, SamePersonsPhotosScoreAboveEveryOtherPair) {
    // tests/facenet/photos/README.md: the astronaut files are one person, the
    // cruise files another, every other face a person of its own.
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

    const auto person = [](const std::string& photo) -> std::string {
        for (const char* who : {"astronaut", "cruise"})
            if (photo.find(std::string("/") + who) != std::string::npos) return who;
        return "";
    };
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
