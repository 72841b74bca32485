// The face network through the model library's interface: every refusal of
// an init text or weight folder in one table, the feature, and matching
// that agrees with the stand-in's mapped cosine, so that a map the tool's
// calibrate fits (printed for the stand-in) means the same here.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "facenet/faceImages.h"
#include "model/NXFM.h"
#include "model/facenet/faceInput.h"
#include "model/facenet/facenetModel.h"
#include "model/facenet/recognitionNet.h"

namespace {

namespace fs = std::filesystem;

const std::string kWeights = FC_TEST_FACENET_WEIGHTS;
const std::string kManifest = "face_recognition_model-weights_manifest.json";
const std::string kShard = "face_recognition_model.bin";
const std::string kLandmarkManifest = "face_landmark_68_model-weights_manifest.json";
const std::string kLandmarkShard = "face_landmark_68_model.bin";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// An object that is released whatever a test does, as the engine does.
struct Model {
    ~Model() { model.NX_FM_ReleaseAll(); }
    NXFM model{};
};

bool uninitialised(NXFM& m) {
    const facetest::Frame f = facetest::drawnFace(0, 64, 64, 1, 0);
    std::vector<float> out(256, 7.0f);
    std::vector<float> a(256, 1.0f);
    const int status = m.NX_FM_Feature_Extraction(
        nullptr, const_cast<unsigned char*>(f.b.data()), const_cast<unsigned char*>(f.g.data()),
        const_cast<unsigned char*>(f.r.data()), 64, 64, FaceRect{0, 0, 64, 64}, out.data());
    return status == -1 && out[0] == 7.0f && m.NX_FM_Feature_Matching(a.data(), a.data()) == 0.0f;
}

class FacenetFolder : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("fc_facenet_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // A copy of the real folder with the recogniser's manifest and shard as
    // given ("-" leaves the file out), and the landmark network's files as
    // given or the real ones.
    std::string folder(
        const std::string& manifest, const std::string& shard,
        const std::string& landmarkManifest = slurp(fs::path(kWeights) / kLandmarkManifest),
        const std::string& landmarkShard = slurp(fs::path(kWeights) / kLandmarkShard)) {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        if (manifest != "-") spit(m_dir / kManifest, manifest);
        if (shard != "-") spit(m_dir / kShard, shard);
        if (landmarkManifest != "-") spit(m_dir / kLandmarkManifest, landmarkManifest);
        if (landmarkShard != "-") spit(m_dir / kLandmarkShard, landmarkShard);
        return m_dir.string();
    }
    fs::path m_dir;
};

TEST_F(FacenetFolder, EveryRefusalHasItsStatusAndLeavesTheObjectUninitialised) {
    const std::string manifest = slurp(fs::path(kWeights) / kManifest);
    const std::string shard = slurp(fs::path(kWeights) / kShard);
    ASSERT_GT(shard.size(), 1000u);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = manifest;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    std::string flipped = shard;
    flipped[shard.size() / 2] = static_cast<char>(flipped[shard.size() / 2] ^ 1);

    struct {
        const char* what;
        std::string manifest;  // "-": no file; empty: no folder made at all
        std::string shard;
        const char* words;  // after "facenet-v1 model=DIR"
        int status;
    } cases[] = {
        {"no folder", "", "", "", -6},
        {"no manifest", "-", shard, "", -7},
        {"no shard", manifest, "-", "", -7},
        {"short shard", manifest, shard.substr(0, shard.size() - 1), "", -8},
        {"empty shard", manifest, "", "", -8},
        {"manifest not JSON", manifest.substr(0, manifest.size() / 2), shard, "", -9},
        {"unknown encoding", replaced("\"uint8\"", "\"int4\""), shard, "", -9},
        {"renamed tensor", replaced("conv32_down/conv/bias", "conv32_down/conv/biax"), shard, "",
         -10},
        {"other shape", replaced("[7,7,3,32]", "[7,3,7,32]"), shard, "", -10},
        {"altered shard", manifest, flipped, "", -11},
        {"altered manifest", manifest + "\n", shard, "", -11},
        // Malformed texts are refused before any file is read.
        {"trailing blank", manifest, shard, " ", -2},
        {"double blank", manifest, shard, "  a=2", -2},
        {"unknown word", manifest, shard, " fast", -2},
        {"unknown key", manifest, shard, " speed=2", -2},
        {"a not positive", manifest, shard, " a=0", -2},
        {"a twice", manifest, shard, " a=2 a=3", -2},
        {"b not finite", manifest, shard, " b=inf", -2},
        {"threads 0", manifest, shard, " threads=0", -2},
        {"threads 65", manifest, shard, " threads=65", -2},
        {"threads not a number", manifest, shard, " threads=4x", -2},
        {"unknown path", manifest, shard, " simd=neon", -2},
        {"model twice", manifest, shard, " model=/tmp", -2},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string dir = c.manifest.empty() && c.shard.empty() ? (m_dir / "absent").string()
                                                                      : folder(c.manifest, c.shard);
        const std::string text = "facenet-v1 model=" + dir + c.words;
        Model m;
        EXPECT_EQ(m.model.NX_FM_Init(text.c_str()), c.status)
            << "case " << i << " (" << c.what << ")";
        EXPECT_TRUE(uninitialised(m.model)) << "case " << i << " (" << c.what << ")";
    }
    // The landmark network's files are held to the same checks.
    const std::string lmManifest = slurp(fs::path(kWeights) / kLandmarkManifest);
    const std::string lmShard = slurp(fs::path(kWeights) / kLandmarkShard);
    std::string lmFlipped = lmShard;
    lmFlipped[lmShard.size() / 2] = static_cast<char>(lmFlipped[lmShard.size() / 2] ^ 1);
    struct {
        const char* what;
        std::string manifest, shard;
        int status;
    } landmarkCases[] = {
        {"no landmark shard", lmManifest, "-", -7},
        {"short landmark shard", lmManifest, lmShard.substr(0, lmShard.size() - 4), -8},
        {"landmark tensor renamed",
         lmManifest.substr(0, lmManifest.find("fc/bias")) + "fc/biax" +
             lmManifest.substr(lmManifest.find("fc/bias") + 7),
         lmShard, -10},
        {"altered landmark shard", lmManifest, lmFlipped, -11},
    };
    for (std::size_t i = 0; i < std::size(landmarkCases); ++i) {
        const auto& c = landmarkCases[i];
        const std::string text = "facenet-v1 model=" + folder(manifest, shard, c.manifest, c.shard);
        Model m;
        EXPECT_EQ(m.model.NX_FM_Init(text.c_str()), c.status)
            << "landmark case " << i << " (" << c.what << ")";
        EXPECT_TRUE(uninitialised(m.model)) << "landmark case " << i << " (" << c.what << ")";
    }
    // Texts the stand-in's words do not make a face-network text.
    for (const char* text : {"facenet-v2", "facenet-v1x", " facenet-v1", "facenet-v1 model="}) {
        Model m;
        EXPECT_EQ(m.model.NX_FM_Init(text), -2) << text;
        EXPECT_TRUE(uninitialised(m.model)) << text;
    }
}

TEST_F(FacenetFolder, AcceptedTextsAndTheirDefaults) {
    struct {
        std::string text;
        double a, b;  // the map matching then uses
    } cases[] = {
        // No folder named: the build tree's library uses the build tree's
        // weights (tests/packaging/check.sh tries an installed one).
        {"facenet-v1", facenet::kDefaultMapA, facenet::kDefaultMapB},
        {"facenet-v1 model=" + kWeights, facenet::kDefaultMapA, facenet::kDefaultMapB},
        {"facenet-v1 b=-0.5 model=" + kWeights + " a=2 threads=3 simd=sse2", 2.0, -0.5},
        {"facenet-v1 a=3 simd=scalar threads=64", 3.0,
         0.0},  // one key given: the other as the stand-in's
        {"facenet-v1 a=1 b=0", 1.0, 0.0},
    };
    const std::vector<float> x = {0.3f, -0.2f, 0.5f};
    std::vector<float> u(256, 0.0f), v(256, 0.0f);
    for (int k = 0; k < 128; ++k) {
        u[k] = std::sin(0.1f * k);
        v[k] = std::sin(0.1f * k + 0.4f);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Model m;
        ASSERT_EQ(m.model.NX_FM_Init(cases[i].text.c_str()), 0) << "case " << i;
        // The stand-in's mapped cosine with the same map: the same bits.
        Model standin;
        char config[96];
        std::snprintf(config, sizeof config, "standin-v1 cosine a=%.17g b=%.17g", cases[i].a,
                      cases[i].b);
        ASSERT_EQ(standin.model.NX_FM_Init(config), 0) << config;
        EXPECT_EQ(m.model.NX_FM_Feature_Matching(u.data(), v.data()),
                  standin.model.NX_FM_Feature_Matching(u.data(), v.data()))
            << "case " << i;
        EXPECT_EQ(m.model.NX_FM_Feature_Matching(u.data(), v.data()),
                  m.model.NX_FM_Feature_Matching(v.data(), u.data()))
            << "case " << i;
    }
}

TEST(FacenetModel, FeatureIsTheDescriptorThenZeros) {
    Model m;
    ASSERT_EQ(m.model.NX_FM_Init(("facenet-v1 threads=4 model=" + kWeights).c_str()), 0);
    facetest::Frame f = facetest::drawnFace(1, 160, 120, 3, 10);
    const FaceRect rect{20, 5, 140, 115};
    std::vector<float> plain(256, 9.0f), withPoints(256, 9.0f);
    ASSERT_EQ(m.model.NX_FM_Feature_Extraction(nullptr, f.b.data(), f.g.data(), f.r.data(), f.width,
                                               f.height, rect, plain.data()),
              0);
    KTRZ13PT_KEY_POINT_2D points[13];
    for (int i = 0; i < 13; ++i) points[i] = {30.0f + 5 * i, 40.0f + 3 * i};
    ASSERT_EQ(m.model.NX_FM_Feature_Extraction(nullptr, f.b.data(), f.g.data(), f.r.data(), f.width,
                                               f.height, rect, withPoints.data(), points),
              0);
    // The network's descriptor of the aligned crop, computed here directly.
    const facenet::RecognitionNet net(facenet::loadWeights(kWeights, facenet::kRecognitionStem,
                                                           facenet::recognitionArchitecture(), {}));
    const facenet::LandmarkNet landmarks(facenet::loadWeights(
        kWeights, facenet::kLandmarkStem, facenet::LandmarkNet::architecture(), {}));
    facenet::WorkerPool pool(4);
    const facenet::Compute compute{facenet::Simd::kScalar, &pool};
    const std::vector<float> want = net.describe(
        compute,
        facenet::faceCrop(compute, landmarks,
                          {f.b.data(), f.g.data(), f.r.data(), f.width, f.height}, rect, nullptr));
    for (int k = 0; k < 128; ++k) EXPECT_EQ(plain[k], want[k]) << k;
    for (int k = 128; k < 256; ++k) EXPECT_EQ(plain[k], 0.0f) << k;
    EXPECT_EQ(withPoints, plain) << "the 13 points are not used";
    // Default map: clamp(5.93 cos - 4.96); a face with itself scores 0.97.
    EXPECT_FLOAT_EQ(m.model.NX_FM_Feature_Matching(plain.data(), plain.data()), 5.93f - 4.96f);
}

TEST(FacenetModel, ExtractionRefusalsLeaveTheOutputUnwritten) {
    Model m;
    ASSERT_EQ(m.model.NX_FM_Init(("facenet-v1 model=" + kWeights).c_str()), 0);
    facetest::Frame f = facetest::drawnFace(2, 64, 48, 4, 0);
    unsigned char* b = f.b.data();
    struct {
        unsigned char* plane;
        int width, height;
        FaceRect rect;
        bool nullOut;
        int status;
    } cases[] = {
        {nullptr, 64, 48, {0, 0, 64, 48}, false, -3},  // a null plane
        {b, 64, 48, {0, 0, 64, 48}, true, -3},         // a null output
        {b, 0, 48, {0, 0, 64, 48}, false, -3},         // no width
        {b, 64, -1, {0, 0, 64, 48}, false, -3},        // negative height
        {b, 64, 48, {10, 10, 10, 20}, false, -4},      // empty rectangle
        {b, 64, 48, {30, 20, 10, 40}, false, -4},      // reversed rectangle
        {b, 64, 48, {64, 0, 80, 20}, false, -4},       // right of the frame
        {b, 64, 48, {0, -30, 20, 0}, false, -4},       // above the frame
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::vector<float> out(256, 5.0f);
        EXPECT_EQ(
            m.model.NX_FM_Feature_Extraction(nullptr, c.plane, f.g.data(), f.r.data(), c.width,
                                             c.height, c.rect, c.nullOut ? nullptr : out.data()),
            c.status)
            << "case " << i;
        EXPECT_EQ(out, std::vector<float>(256, 5.0f)) << "case " << i;
    }
}

}  // namespace

namespace {

// The default map against the descriptor cosines measured on real photos
// (same person 0.953 +- 0.017, different persons 0.836 +- 0.035): each group
// within one deviation lands on its side of the engine's leader grouping,
// kernel (score + 1) / 2 > 0.7, i.e. score > 0.4.
TEST(FacenetModel, DefaultMapSeparatesTheMeasuredGroups) {
    constexpr float kLeaderScore = 0.4f;
    Model m;
    ASSERT_EQ(m.model.NX_FM_Init(("facenet-v1 model=" + kWeights).c_str()), 0);
    struct {
        double cosine;
        bool samePerson;
    } cases[] = {
        {0.953, true},  {0.953 - 0.017, true},  {0.953 + 0.017, true},
        {0.836, false}, {0.836 + 0.035, false}, {0.836 - 0.035, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Two descriptors of the package's size (length about 0.4) at the
        // given cosine, spread over all 128 values, then the 128 zeros.
        std::vector<float> a(256, 0.0f), b(256, 0.0f);
        const double s = std::sqrt(1.0 - cases[i].cosine * cases[i].cosine);
        for (int k = 0; k < 128; ++k) {
            const double e0 =
                (k % 2 == 0 ? 1.0 : -1.0) / std::sqrt(128.0);  // orthogonal unit vectors
            const double e1 = (k % 4 < 2 ? 1.0 : -1.0) / std::sqrt(128.0);
            a[k] = static_cast<float>(0.4 * e0);
            b[k] = static_cast<float>(0.4 * (cases[i].cosine * e0 + s * e1));
        }
        const float score = m.model.NX_FM_Feature_Matching(a.data(), b.data());
        EXPECT_NEAR(score, 5.93 * cases[i].cosine - 4.96, 1e-5) << "case " << i;
        EXPECT_EQ(score > kLeaderScore, cases[i].samePerson) << "case " << i << " score " << score;
    }
}

}  // namespace
