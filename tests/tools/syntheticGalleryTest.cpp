/*
 * Tests the rendered gallery and the engine session that works on it. renderGallery makes frames
 * with a known person and face rectangle, EngineSession::extract turns them into features, and
 * those are compared pair by pair or clustered. Layout and repeatability are checked first,
 * because the later tests rely on person numbers that mean the same person under each seed. The
 * last workflow runs two requests in one session and hands the first report to the second.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tools/commandLine.h"
#include "tools/engineSession.h"
#include "tools/pairScores.h"
#include "tools/syntheticGallery.h"

namespace fctool {
namespace {

// One luma byte per pixel plus two chroma planes of half the width and height, rounded up. A 5 x 3
// frame would take 15 + 2 * 3 * 2 = 27 bytes.
constexpr std::size_t kFrameBytes =
    kFrameWidth * kFrameHeight + 2 * ((kFrameWidth + 1) / 2) * ((kFrameHeight + 1) / 2);

TEST(Gallery, ImagesAreLaidOutAsDocumented) {
    const std::vector<GalleryImage> images = renderGallery(1, 3, 50);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(3 * kGalleryPersons));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const GalleryImage& image = images[i];
        EXPECT_EQ(image.faceId, 50 + static_cast<int>(i)) << "image " << i;
        // The images go round the persons, one each per round, while the face ids simply count up
        // from the first id.
        EXPECT_EQ(image.person, static_cast<int>(i) % kGalleryPersons) << "image " << i;
        EXPECT_EQ(image.frame.size(), kFrameBytes) << "image " << i;
        EXPECT_EQ(image.face.width, kFaceSize);
        EXPECT_EQ(image.face.height, kFaceSize);
        EXPECT_GE(image.face.x, 0);
        EXPECT_GE(image.face.y, 0);
        EXPECT_LE(image.face.x + image.face.width, kFrameWidth);
        EXPECT_LE(image.face.y + image.face.height, kFrameHeight);
    }
}

TEST(Gallery, SeedAloneDecidesTheImages) {
    const std::vector<GalleryImage> a = renderGallery(7, 2, 0);
    // Since the images come in rounds, asking for 4 per person instead of 2 only appends rounds,
    // and index i names the same image in both lists.
    const std::vector<GalleryImage> again =
        renderGallery(7, 4, 0);  // more images: the first ones stay
    const std::vector<GalleryImage> other = renderGallery(8, 2, 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].frame, again[i].frame) << "image " << i;
        EXPECT_EQ(a[i].face.x, again[i].face.x) << "image " << i;
        EXPECT_NE(a[i].frame, other[i].frame) << "image " << i;
    }
}

// The demo needs every person's faces to be alike and the persons apart under
// the stand-in model: the engine groups at (m + 1) / 2 >= 0.75 and merges
// clusters from 0.87, so same-person scores well above and others well below.
TEST(Gallery, PersonsSeparateUnderTheStandInModel) {
    EngineSession session(kDefaultModelConfig);
    std::vector<GalleryImage> images;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        // The first ids 100, 200 and 300 belong to the seeds. The loop variable is a plain
        // reference so that the image can be moved out of the temporary vector.
        for (GalleryImage& image : renderGallery(seed, 8, static_cast<int>(seed) * 100)) {
            images.push_back(std::move(image));
        }
    }
    std::vector<std::vector<float>> features;
    for (GalleryImage& image : images) {
        features.push_back(session.extract(image.frame, kFrameWidth, kFrameHeight, image.face));
    }
    // On the score scale 511.5 + 511.5 m: m >= 0.8 is 920 and up, m <= 0.6 is 818 and below.
    constexpr int kSamePersonFloor = 920;
    constexpr int kOtherPersonCeiling = 818;
    // The two extremes start at opposite ends of the scale, so the first score of each kind
    // replaces them unless it equals that end.
    int sameMin = 1023;
    int otherMax = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Starting at i + 1 takes each pair once and leaves out a face compared with itself, which
        // would say nothing about separation.
        for (std::size_t j = i + 1; j < images.size(); ++j) {
            const int score =
                session.engine().itf_tov_compareFeature(features[i].data(), features[j].data());
            if (images[i].person == images[j].person) {
                sameMin = std::min(sameMin, score);
            } else {
                otherMax = std::max(otherMax, score);
            }
        }
    }
    // The weakest pair of one person and the strongest pair of two persons decide, also across
    // seeds.
    EXPECT_GE(sameMin, kSamePersonFloor);
    EXPECT_LE(otherMax, kOtherPersonCeiling);
}

// Adds to truth without clearing it, so after a second call it covers both batches. The id ranges
// of the batches must not overlap, or later persons would overwrite earlier ones.
std::vector<FaceFeature> galleryFeatures(EngineSession& session, std::uint64_t seed, int firstId,
                                         std::map<int, int>& truth) {
    std::vector<FaceFeature> faces;
    for (GalleryImage& image : renderGallery(seed, 8, firstId)) {
        FaceFeature face;
        face.id = image.faceId;
        face.feature = session.extract(image.frame, kFrameWidth, kFrameHeight, image.face);
        faces.push_back(face);
        truth[image.faceId] = image.person;
    }
    return faces;
}

// The demo's workflow through the engine: a request, then new faces with the
// first result handed back, which keeps the clusters and their ids.
TEST(EngineSession, SecondRequestKeepsTheFirstClusters) {
    EngineSession session(kDefaultModelConfig);
    std::map<int, int> truth;
    session.cluster(galleryFeatures(session, 1, 0, truth), nullptr);
    // A separate object holds the first result, as it is passed back below and compared after the
    // session has run again.
    const ClusterReport first = session.report();
    EXPECT_DOUBLE_EQ(pairScores(first, truth).fscore, 1.0);

    // Only the new faces are passed; the earlier ones reach the engine through the first report.
    session.cluster(galleryFeatures(session, 2, 1000, truth), &first);
    const ClusterReport second = session.report();
    // truth now holds both batches, so a perfect score needs old and new faces of a person in the
    // same cluster.
    EXPECT_DOUBLE_EQ(pairScores(second, truth).fscore, 1.0);
    for (const ClusterRecord& old : first) {
        // A negative id marks the unclustered faces, which have no cluster to be kept.
        if (old.id < 0) continue;
        const auto now = std::find_if(second.begin(), second.end(),
                                      [&](const ClusterRecord& c) { return c.id == old.id; });
        // ASSERT leaves the test here, before now is dereferenced.
        ASSERT_NE(now, second.end()) << "cluster " << old.id;
        const std::set<int> members(now->members.begin(), now->members.end());
        for (int m : old.members)
            EXPECT_EQ(members.count(m), 1u) << "cluster " << old.id << " face " << m;
        // Strictly more members: keeping the old ones while putting the new faces into clusters of
        // their own would not pass.
        EXPECT_GT(now->members.size(), old.members.size())
            << "cluster " << old.id << " took new faces";
    }
}

TEST(EngineSession, RefusedModelConfigIsAnError) {
    EXPECT_THROW(EngineSession("no-such-model"), std::runtime_error);
}

}  // namespace
}  // namespace fctool
