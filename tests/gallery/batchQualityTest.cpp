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

// Batches stay close to one request on the score shapes of both models, and
// consolidating gives the one request's partition. Handing persons back as
// their plain mean features fused model B's persons (F 0.56 in two batches
// of 1,000 faces against 0.96 in one request).
TEST_F(BatchQuality, BatchesStayCloseToOneRequest) {
    const struct {
        const synthetic::Shape& shape;
        int faces;
        int batches;
        double tolerance;
        std::uint64_t seed;
    } cases[] = {
        {synthetic::kLookAlike, 600, 2, 0.02, 11},
        {synthetic::kLookAlike, 600, 10, 0.04, 12},
        {synthetic::kModelA, 600, 2, 0.02, 11},
        {synthetic::kModelA, 600, 10, 0.03, 12},
        {synthetic::kModelB, 600, 2, 0.02, 11},
        // Model B in ten batches of 60 is 0.05 below one request (0.02-0.04
        // with batches of 100): small batches of a shifted scale lose recall.
        {synthetic::kModelB, 600, 10, 0.07, 12},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        ModelEngine model(modelConfigOf(c.shape));
        FaceRecognition& e = model.engine;
        const std::vector<synthetic::Face> faces = synthetic::gallery(c.faces, c.shape, c.seed);
        const double reference = oneRequestF(e, faces);
        FaceGallery g;
        for (int b = 0; b < c.batches; ++b) {
            g.addBatch(e, asBatch(faces, faces.size() * b / c.batches,
                                  faces.size() * (b + 1) / c.batches));
        }
        const double batched = synthetic::bcubedF(galleryLabels(g, faces), truthOf(faces));
        std::printf("case %zu: %s, %d faces in %d batches: F %.4f, one request %.4f\n", i,
                    c.shape.name, c.faces, c.batches, batched, reference);
        EXPECT_GE(batched, reference - c.tolerance) << "case " << i;
        EXPECT_EQ(g.faceCount(), faces.size()) << "case " << i;

        g.consolidate(e);
        const double consolidated = synthetic::bcubedF(galleryLabels(g, faces), truthOf(faces));
        EXPECT_DOUBLE_EQ(consolidated, reference) << "case " << i;
    }
}

}  // namespace
