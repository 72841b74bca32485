// The initial clustering holds the kernel as its upper triangle while the
// spectral step runs; against the plain build of the candidate kernel it must
// give the same labels and leave the kernel the same bits.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "clustering/kernelClustering.h"
#include "common/FaceClusteringSystemAccess.h"
#include "common/matrixBits.h"
#include "common/syntheticGallery.h"
#include "model/NXFM.h"
#include "numeric/vectorOps.h"
#include "system/FaceClusteringSystem.h"

namespace {

constexpr int kFeatureLength = 256;
constexpr float kLeaderThreshold = 0.7f;
constexpr float kPartnerThreshold = 0.75f;

// The initial clustering in its plain form: partner test, a copy of the candidate
// rows and columns, leader groups, cut at 0.7, spectral clustering.
Vec<int> literalClustering(const Mat<float>& kernel, float threshold) {
    const std::size_t n = kernel.size();
    Vec<int> labels(n, 0);
    Vec<int> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        float best = 0.0f;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i && kernel[i][j] > best) best = kernel[i][j];
        if (threshold <= best) {
            candidates.push_back(static_cast<int>(i));
        } else {
            labels[i] = -1;
        }
    }
    if (candidates.empty()) return labels;
    const std::size_t m = candidates.size();
    Mat<float> candidateKernel(m, Vec<float>(m));
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = 0; b < m; ++b)
            candidateKernel[a][b] = kernel[candidates[a]][candidates[b]];
    Vec<int> start;
    const int k = kernelToLabels(candidateKernel, start, kLeaderThreshold);
    thresholding(candidateKernel, kLeaderThreshold);
    Vec<int> result;
    spectralClustering(candidateKernel, k, start, result);
    for (std::size_t a = 0; a < m; ++a) labels[candidates[a]] = result[a];
    return labels;
}

Mat<float> galleryKernel(NXFM& model, std::size_t n, GalleryModel shape, std::uint64_t seed) {
    const SyntheticGallery g = syntheticGallery(n, shape, seed);
    std::vector<Mat<float>> rows(1);
    for (std::size_t i = 0; i < n; ++i)
        rows[0].push_back(
            Vec<float>(&g.features[i * kFeatureLength], &g.features[(i + 1) * kFeatureLength]));
    FaceClusteringSystem system;
    system.init(&model);
    Mat<int> unused;
    system.updateKernelwithFeatureMatching(rows, unused);
    return FaceClusteringSystemAccess(system).kernel();
}

TEST(InitialClustering, SameLabelsAndKernelAsThePlainCandidateCopy) {
    NXFM model{};
    ASSERT_EQ(model.NX_FM_Init("standin-v1"), 0);
    const Mat<float> separated = galleryKernel(model, 300, GalleryModel::Separated, 41);
    const Mat<float> dense = galleryKernel(model, 200, GalleryModel::Dense, 42);
    const Mat<float> small = galleryKernel(model, 40, GalleryModel::Separated, 43);
    Mat<float> lopsided = separated;  // not exactly symmetric: copied, not packed
    lopsided[7][3] = 0.95f;
    Mat<float> raised = separated;  // the second pass's kind: co-members at 1.0
    for (int i = 0; i < 60; ++i)
        for (int j = 0; j < 60; ++j)
            if (i != j && (i % 3) == (j % 3)) raised[i][j] = 1.0f;
    Mat<float> loners = dense;  // a high partner bar leaves many faces out
    const struct {
        const Mat<float>* kernel;
        float threshold;
        const char* what;
    } cases[] = {
        {&separated, kPartnerThreshold, "well-separated, 300 faces"},
        {&dense, kPartnerThreshold, "dense, 200 faces"},
        {&small, kPartnerThreshold, "40 faces, below the packing size"},
        {&lopsided, kPartnerThreshold, "one entry off its mirror"},
        {&raised, kPartnerThreshold, "co-members raised to 1.0"},
        {&loners, 0.9f, "partner bar 0.9"},
    };
    for (const auto& c : cases) {
        FaceClusteringSystem system;
        system.init(&model);
        FaceClusteringSystemAccess(system).setKernel(*c.kernel);
        Vec<int> labels;
        system.clustering(labels, c.threshold);
        EXPECT_EQ(labels, literalClustering(*c.kernel, c.threshold)) << c.what;
        EXPECT_TRUE(sameBits(FaceClusteringSystemAccess(system).kernel(), *c.kernel)) << c.what;
    }
}

}  // namespace
