/*
 * Measures how much clustering quality is lost when faces reach a gallery in several batches
 * instead of one request. Each case clusters the same synthetic faces twice, in one request
 * through oneRequestF and in slices, and scores both against the true persons. The sliced score
 * may fall short by the case's tolerance, and consolidating must then bring it level with the
 * reference.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "gallery/galleryFixture.h"

namespace {

using fcgallery::FaceGallery;

class BatchQuality : public EngineFixture {};

// One request over every face, as the reference.
double oneRequestF(FaceRecognition& engine, const std::vector<synthetic::Face>& faces) {
    FaceGallery g;
    g.addBatch(engine, asBatch(faces, 0, faces.size()));
    return synthetic::bcubedF(galleryLabels(g, faces), truthOf(faces));
}

TEST_F(BatchQuality, BatchesStayCloseToOneRequest) {
    const struct {
        int faces;
        int batches;
        double tolerance;
        std::uint64_t seed;
    } cases[] = {
        {600, 2, 0.02, 11},
        {600, 10, 0.04, 12},
        {900, 2, 0.02, 13},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        const std::vector<synthetic::Face> faces = synthetic::gallery(c.faces, c.seed);
        const double reference = oneRequestF(engine, faces);
        FaceGallery g;
        for (int b = 0; b < c.batches; ++b) {
            // Slice b ends where slice b + 1 starts, so no face is skipped or added twice even
            // when the division leaves a remainder. For 600 faces in 10 batches, slice 3 is [180,
            // 240).
            g.addBatch(engine, asBatch(faces, faces.size() * b / c.batches,
                                       faces.size() * (b + 1) / c.batches));
        }
        const double batched = synthetic::bcubedF(galleryLabels(g, faces), truthOf(faces));
        std::printf("case %zu: %d faces in %d batches: F %.4f, one request %.4f\n", i, c.faces,
                    c.batches, batched, reference);
        // Only a loss is bounded; a batched score above the reference passes.
        EXPECT_GE(batched, reference - c.tolerance) << "case " << i;
        EXPECT_EQ(g.faceCount(), faces.size()) << "case " << i;

        // Consolidating gives the one request's partition.
        g.consolidate(engine);
        const double consolidated = synthetic::bcubedF(galleryLabels(g, faces), truthOf(faces));
        EXPECT_DOUBLE_EQ(consolidated, reference) << "case " << i;
    }
}

}  // namespace
