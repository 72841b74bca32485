#include <gtest/gtest.h>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;

class Retry : public EngineFixture {};

// An unclustered face with a partner in every later batch is loaded again by
// kRetries batches after its own, then waits for a consolidation, which
// starts the count again.
TEST_F(Retry, UnclusteredFaceIsTriedByTwoLaterBatches) {
    SplitMix64 rng(5);
    const std::vector<float> lone = synthetic::unitNoise(rng);
    // Each batch: a tight person of 6 faces around a direction at cosine
    // about 0.55 to the lone face, so one of them is its partner.
    const auto batch = [&](int first, float toLone = 0.52f) {
        const std::vector<float> centre =
            synthetic::blend(lone, toLone, synthetic::unitNoise(rng), 0.8f);
        std::vector<fcgallery::NewFace> faces;
        for (int i = 0; i < 6; ++i)
            faces.push_back(
                {first + i, synthetic::blend(centre, 0.95f, synthetic::unitNoise(rng), 0.3f)});
        return faces;
    };
    FaceGallery g;
    std::vector<fcgallery::NewFace> start = batch(1, 0.0f);
    start.push_back({0, lone});
    g.addBatch(engine, start);
    ASSERT_EQ(g.unclustered(), std::vector<int>{0});
    std::vector<int> reloaded;
    for (int b = 1; b <= 4; ++b) reloaded.push_back(g.addBatch(engine, batch(10 * b)).reloaded);
    ASSERT_EQ(g.unclustered(), std::vector<int>{0});
    EXPECT_EQ(reloaded, (std::vector<int>{1, 1, 0, 0}));
    g.consolidate(engine);
    ASSERT_EQ(g.unclustered(), std::vector<int>{0});
    EXPECT_EQ(g.addBatch(engine, batch(100)).reloaded, 1);
}

}  // namespace
