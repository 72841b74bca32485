// The landmark step against the package's own results on the committed
// photos (fixtures/parity.json): the same 112 x 112 input bit for bit, the
// network's outputs, the 68 points, the aligned box and the recogniser's
// input, on every compute path and with threads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "facenet/photoFixtures.h"
#include "model/facenet/faceAlign.h"
#include "model/facenet/landmarkNet.h"
#include "model/facenet/sha256.h"

namespace {

using facenet::FeatureMap;

const facenet::LandmarkNet& landmarkNet() {
    static const std::unique_ptr<facenet::LandmarkNet> net = [] {
        const facenet::Weights w =
            facenet::loadWeights(FC_TEST_FACENET_WEIGHTS, facenet::kLandmarkStem,
                                 facenet::LandmarkNet::architecture(), {});
        return std::make_unique<facenet::LandmarkNet>(w);
    }();
    return *net;
}

// SHA-256 of a map's floats as little-endian bytes, as the fixtures hash them.
std::string floatsSha(const FeatureMap& m) {
    std::vector<unsigned char> bytes(m.values.size() * 4);
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        std::uint32_t u;
        std::memcpy(&u, &m.values[i], 4);
        for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<unsigned char>(u >> (8 * k));
    }
    return facenet::sha256Hex(bytes.data(), bytes.size());
}

// Largest difference between a map and the fixture's every 61st value.
double sampledDifference(const FeatureMap& m, const nlohmann::json& digest) {
    double worst = 0.0;
    const auto& every = digest.at("every61");
    for (std::size_t k = 0; k < every.size(); ++k)
        worst = std::max(worst, std::fabs(m.values.at(61 * k) - every[k].get<double>()));
    return worst;
}

const char kPinnedOutputs[] = "6806858ec0ca3eedd05dccad3bf8fd25dd652bace6b137c11e5a7d3ed38bbd26";

// Every face the package found in the photos, with its photo.
struct FixtureFace {
    std::string file;
    int index;
    const nlohmann::json* face;
};

std::vector<FixtureFace> fixtureFaces() {
    std::vector<FixtureFace> faces;
    for (const auto& photo : facetest::parity().at("photos")) {
        int i = 0;
        for (const auto& face : photo.at("faces"))
            faces.push_back({photo.at("file").get<std::string>(), i++, &face});
    }
    return faces;
}

// What the package gets, photo by photo: the landmark input bit for bit, the
// network's 136 outputs within 1e-6 of the square's side (the package rounds
// each multiply-add of a convolution once, we twice), the points within
// 0.001 pixels, the aligned box and the recogniser's input exactly.
TEST(LandmarkParity, MatchesThePackageOnEveryFace) {
    const std::vector<FixtureFace> faces = fixtureFaces();
    ASSERT_GE(faces.size(), 10u);
    double worstRaw = 0.0;
    double worstPoint = 0.0;
    FeatureMap allRaw(1, 136, static_cast<int>(faces.size()));  // every face's outputs
    std::size_t filled = 0;
    for (const FixtureFace& f : faces) {
        SCOPED_TRACE(f.file + " face " + std::to_string(f.index));
        const nlohmann::json& want = *f.face;
        const facetest::Photo photo = facetest::readPhoto(f.file);
        const facenet::Planes planes = photo.planes();
        const facenet::IntBox rect = facetest::boxOf(want.at("rect"));

        const FeatureMap lmInput = facenet::squareInput(planes, rect, facenet::kLandmarkInputSize);
        EXPECT_EQ(floatsSha(lmInput), want.at("landmarkInput").at("sha256").get<std::string>())
            << "largest sampled difference "
            << sampledDifference(lmInput, want.at("landmarkInput"));

        const std::vector<float> raw = landmarkNet().forward({}, lmInput);
        const auto& wantRaw = want.at("landmarkRaw");
        ASSERT_EQ(raw.size(), wantRaw.size());
        for (std::size_t i = 0; i < raw.size(); ++i)
            worstRaw = std::max(worstRaw, std::fabs(raw[i] - wantRaw[i].get<double>()));
        std::copy(raw.begin(), raw.end(), allRaw.values.begin() + filled);
        filled += raw.size();

        // prepareFace's steps one by one (the descriptor parity test runs
        // prepareFace itself), so that each is held to the package's.
        const facenet::Landmarks points =
            facenet::landmarkPoints(raw.data(), rect.width, rect.height, rect.x, rect.y);
        const auto& wantPoints = want.at("landmarks");
        for (int i = 0; i < 68; ++i) {
            worstPoint =
                std::max(worstPoint, std::fabs(points[i].x - wantPoints[i][0].get<double>()));
            worstPoint =
                std::max(worstPoint, std::fabs(points[i].y - wantPoints[i][1].get<double>()));
        }
        const facenet::IntBox aligned = facenet::alignedBox(points, rect.width, rect.height);
        const facenet::IntBox wantAligned = facetest::boxOf(want.at("aligned"));
        EXPECT_EQ(aligned.x, wantAligned.x);
        EXPECT_EQ(aligned.y, wantAligned.y);
        EXPECT_EQ(aligned.width, wantAligned.width);
        EXPECT_EQ(aligned.height, wantAligned.height);
        const facenet::IntBox crop = facenet::clipBox(aligned.x, aligned.y, aligned.width,
                                                      aligned.height, photo.width, photo.height);
        const FeatureMap input = facenet::squareInput(planes, crop, facenet::kRecogniserInputSize);
        EXPECT_EQ(floatsSha(input), want.at("recogInput").at("sha256").get<std::string>())
            << "largest sampled difference " << sampledDifference(input, want.at("recogInput"));
    }
    EXPECT_LE(worstRaw, 1e-6);
    // The outputs' bits, pinned from an x86-64 run: the same on 32-bit ARM.
    EXPECT_EQ(floatsSha(allRaw), kPinnedOutputs);
    EXPECT_LE(worstPoint, 1e-3);
    std::printf("landmark parity: %zu faces, outputs within %.3g, points within %.3g px\n",
                faces.size(), worstRaw, worstPoint);
}

// The network's outputs are the same bits on every compute path this
// processor runs and with a pool of threads.
TEST(LandmarkNet, SameBitsOnEveryPathAndThreadCount) {
    const FixtureFace f = fixtureFaces().front();
    const facetest::Photo photo = facetest::readPhoto(f.file);
    const FeatureMap input = facenet::squareInput(
        photo.planes(), facetest::boxOf(f.face->at("rect")), facenet::kLandmarkInputSize);
    const std::vector<float> reference = landmarkNet().forward({}, input);
    facenet::WorkerPool pool(4);
    for (facenet::Simd simd :
         {facenet::Simd::kScalar, facenet::Simd::kSse2, facenet::Simd::kAvx2}) {
        if (!facenet::simdAvailable(simd)) continue;
        for (facenet::WorkerPool* p : {static_cast<facenet::WorkerPool*>(nullptr), &pool}) {
            const std::vector<float> got = landmarkNet().forward({simd, p}, input);
            EXPECT_EQ(0, std::memcmp(got.data(), reference.data(), got.size() * sizeof(float)))
                << "path " << static_cast<int>(simd) << (p ? " with 4 threads" : "");
        }
    }
}

// A rectangle whose width does not fit an int is clipped to the frame like
// any other: the same face as the frame's own rectangle.
TEST(PrepareFace, RectangleBeyondTheIntRangeIsClippedLikeTheFrame) {
    const facetest::Photo photo = facetest::readPhoto("cruise.png");
    facenet::FaceInput whole, huge;
    ASSERT_TRUE(facenet::prepareFace({}, landmarkNet(), photo.planes(),
                                     {0, 0, photo.width, photo.height}, &whole));
    ASSERT_TRUE(facenet::prepareFace({}, landmarkNet(), photo.planes(),
                                     {-2000000000, -2000000000, 2000000000, 2000000000}, &huge));
    EXPECT_EQ(huge.rect.width, photo.width);
    EXPECT_EQ(huge.rect.height, photo.height);
    EXPECT_EQ(huge.input.values, whole.input.values);
}

}  // namespace
