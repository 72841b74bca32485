// The similarity kernel built over several lanes against the literal
// row-by-row build: every entry the same bits, for any lane count.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/FaceClusteringSystemAccess.h"
#include "common/syntheticGallery.h"
#include "model/NXFM.h"
#include "system/FaceClusteringSystem.h"

namespace {

constexpr int kFeatureLength = 256;

// The kernel built the plain way: rows in ascending order, the matching call
// for j > i with face i first, the lower triangle copied from rows already
// built, 1.0 on the diagonal.
std::vector<float> literalKernel(NXFM& model, const std::vector<float>& features, int n) {
    std::vector<float> k(static_cast<std::size_t>(n) * n, 0.0f);
    float a[kFeatureLength];
    float b[kFeatureLength];
    for (int i = 0; i < n; ++i) {
        std::memcpy(a, &features[static_cast<std::size_t>(i) * kFeatureLength], sizeof a);
        for (int j = 0; j < n; ++j) {
            if (j > i) {
                std::memcpy(b, &features[static_cast<std::size_t>(j) * kFeatureLength], sizeof b);
                const float m = model.NX_FM_Feature_Matching(a, b);
                k[i * n + j] = (m + 1.0f) * 0.5f;
            } else if (j == i) {
                k[i * n + j] = 1.0f;
            } else {
                k[i * n + j] = k[j * n + i];
            }
        }
    }
    return k;
}

TEST(KernelLanes, EveryEntryMatchesTheLiteralBuild) {
    NXFM model{};
    ASSERT_EQ(model.NX_FM_Init("standin-v1"), 0);
    // Sizes around the mirror's 64-row tiles, and more lanes than rows.
    const int sizes[] = {1, 2, 3, 63, 64, 65, 130, 257};
    const int laneCounts[] = {1, 2, 3, 4};
    for (int n : sizes) {
        const SyntheticGallery g =
            syntheticGallery(static_cast<std::size_t>(n), GalleryModel::Dense, 100 + n);
        const std::vector<float> expected = literalKernel(model, g.features, n);
        for (int lanes : laneCounts) {
            FaceClusteringSystem system;
            system.init(&model);
            system.setThreadCount(lanes);
            std::vector<Mat<float>> rows(1);
            for (int i = 0; i < n; ++i)
                rows[0].push_back(Vec<float>(&g.features[i * kFeatureLength],
                                             &g.features[(i + 1) * kFeatureLength]));
            Mat<int> unused;
            system.updateKernelwithFeatureMatching(rows, unused);
            const Mat<float>& k = FaceClusteringSystemAccess(system).kernel();
            ASSERT_EQ(k.size(), static_cast<std::size_t>(n)) << n << " faces, " << lanes;
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(k[i].size(), static_cast<std::size_t>(n));
                ASSERT_EQ(std::memcmp(k[i].data(), &expected[i * n], n * sizeof(float)), 0)
                    << "row " << i << " of " << n << " faces, " << lanes << " lanes";
            }
        }
    }
}

}  // namespace
