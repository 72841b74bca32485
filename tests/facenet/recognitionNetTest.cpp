// The recogniser with the fetched weights: pinned descriptors of drawn
// faces, the same bits on every path, at every thread count and on every
// platform (the ARM build runs this under qemu-arm). The pinned values were
// checked against the package's own forward pass in Node on the same input
// (1 - cos about 1e-13).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "common/bitHash.h"
#include "facenet/faceImages.h"
#include "model/facenet/faceInput.h"
#include "model/facenet/recognitionNet.h"
#include "model/facenet/weights.h"

namespace {

using facenet::Compute;
using facenet::Simd;

const facenet::RecognitionNet& net() {
    static const auto loaded = std::make_unique<facenet::RecognitionNet>(
        facenet::loadWeights(FC_TEST_FACENET_WEIGHTS, facenet::kRecognitionStem,
                             facenet::recognitionArchitecture(), {}));
    return *loaded;
}

std::vector<float> input(int person, std::uint64_t seed) {
    const facetest::Frame f = facetest::drawnFace(person, 180, 200, seed, 12);
    return facenet::squareCrop(
        facenet::Planes{f.b.data(), f.g.data(), f.r.data(), f.width, f.height},
        facenet::PixelBox{15, 20, 165, 190});
}

TEST(RecognitionNet, PinnedDescriptorsOnEveryPathAndThreadCount) {
    facenet::WorkerPool pool3(3);
    facenet::WorkerPool pool4(4);
    const std::vector<float> faces[] = {input(0, 1), input(3, 2)};
    std::vector<std::vector<float>> want;
    for (const auto& face : faces)
        want.push_back(net().describe(Compute{facenet::bestSimd(), &pool4}, face));

    // Pinned on x86-64; the same on 32-bit ARM.
    std::uint64_t h = kBitHashSeed;
    for (const auto& d : want) h = bitHash(d, h);
    EXPECT_EQ(h, 1343675902132520827ull) << "descriptor hash";
    for (const auto& d : want) {
        ASSERT_EQ(d.size(), 128u);
        double norm = 0.0;
        for (float v : d) norm += static_cast<double>(v) * v;
        EXPECT_GT(norm, 0.01);  // a real descriptor, not zeros
    }

    for (Simd path : {Simd::kScalar, Simd::kSse2, Simd::kAvx2}) {
        if (!facenet::simdAvailable(path)) continue;
        for (facenet::WorkerPool* pool :
             {static_cast<facenet::WorkerPool*>(nullptr), &pool3, &pool4}) {
            const std::vector<float> got = net().describe(Compute{path, pool}, faces[0]);
            EXPECT_EQ(bitHash(got), bitHash(want[0]))
                << "path " << static_cast<int>(path) << " lanes " << (pool ? pool->size() : 1);
        }
    }
}

}  // namespace
