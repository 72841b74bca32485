// The face network's feature of the committed photos against the package's
// own descriptors (fixtures/parity.json), through the model library's
// extraction from the colour planes and the face rectangle: landmarks,
// aligned crop and recogniser together.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "facenet/photoFixtures.h"
#include "model/NXFM.h"

namespace {

// Runs each fixture face through one loaded model and measures the cosine distance between the
// feature and the stored descriptor. The wrapper releases the model in its destructor, so a failed
// ASSERT that leaves the test early still releases it.
struct Model {
    ~Model() { model.NX_FM_ReleaseAll(); }
    NXFM model{};
};

TEST(DescriptorParity, EveryFixtureFaceWithin1e6OfThePackage) {
    Model m;
    const std::string text = std::string("facenet-v1 threads=4 model=") + FC_TEST_FACENET_WEIGHTS;
    ASSERT_EQ(m.model.NX_FM_Init(text.c_str()), 0);
    double worst = 0.0;
    int faces = 0;
    for (const auto& photo : facetest::parity().at("photos")) {
        facetest::Photo p = facetest::readPhoto(photo.at("file").get<std::string>());
        int index = 0;
        for (const auto& face : photo.at("faces")) {
            SCOPED_TRACE(photo.at("file").get<std::string>() + " face " + std::to_string(index++));
            const facenet::IntBox r = facetest::boxOf(face.at("rect"));
            // The buffer holds 256 floats, but only the first 128 are compared with the
            // descriptor.
            std::vector<float> feature(256);
            ASSERT_EQ(m.model.NX_FM_Feature_Extraction(
                          nullptr, p.b.data(), p.g.data(), p.r.data(), p.width, p.height,
                          {r.x, r.y, r.x + r.width, r.y + r.height}, feature.data()),
                      0);
            const auto& want = face.at("descriptor");
            double ab = 0.0, aa = 0.0, bb = 0.0;
            for (int k = 0; k < 128; ++k) {
                const double a = feature[k], b = want[k].get<double>();
                ab += a * b;
                aa += a * a;
                bb += b * b;
            }
            // Dividing by both lengths makes scale irrelevant: (3, 4) against (6, 8) gives 1 - 50
            // / sqrt(25 * 100) = 0. An all-zero feature gives NaN, which fails the check below.
            const double distance = 1.0 - ab / std::sqrt(aa * bb);
            EXPECT_LE(distance, 1e-6);
            worst = std::max(worst, distance);
            ++faces;
        }
    }
    // Without a minimum, a fixture list with no faces would pass without comparing anything.
    EXPECT_GE(faces, 10);
    std::printf("descriptor parity: %d faces, 1 - cos at most %.3g\n", faces, worst);
}

}  // namespace
