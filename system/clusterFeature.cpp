#include <cassert>
#include <cstddef>
#include <utility>

#include "model/NXFM.h"
#include "system/FaceClusteringSystem.h"
#include "system/constants.h"

namespace {

// Recommendation on the 0..1023 score scale: a cluster is offered only when
// the truncated score is above this bar; anything from 1024 up reports as the
// top score.
constexpr float kRecommendBar = 921.0f;  // truncated score > 920 <=> value >= 921
constexpr float kScoreCeiling = 1024.0f;
constexpr int kNotRecommended = -1;

}  // namespace

void FaceClusteringSystem::getClusterFeature(Cluster& cluster, Vec<int> rows) {
    const int b = static_cast<int>(rows.size());
    cluster.members.reserve(cluster.members.size() + rows.size());
    for (int r : rows) cluster.members.push_back(m_faces[r].id);
    // Without a member there is no face to stand for the cluster.
    if (b == 0) return;

    // When no mean rises above 0.0 (all members unrelated on the kernel) the
    // first member given stands for the cluster, so the representative is
    // always one of the members.
    int chosen = rows[0];
    if (b >= 2) {
        const float w = 1.0f / static_cast<float>(b - 1);
        float best = 0.0f;
        for (int r : rows) {
            const Vec<float>& k = m_kernel[r];
            float sum = 0.0f;
            for (int s : rows) sum += k[s];
            const float mean = (sum - k[r]) * w;
            // Strict >: the first member with the largest mean wins; NaN never does.
            if (mean > best) {
                best = mean;
                chosen = r;
            }
        }
    }

    const Vec<float>& row = m_featureMatrices[0][chosen];
    cluster.feature.assign(row.begin(), row.begin() + kFeatureLength);
    cluster.representativeId = m_faces[chosen].id;
}

Vec<float> FaceClusteringSystem::getClusterFeature(float* features, int count, Vec<int> ids,
                                                   int* representativeId) {
    resetStore();
    if (features == nullptr || count <= 0) return Vec<float>();
    if (count == 1) return Vec<float>(features, features + kFeatureLength);

    assert(representativeId != nullptr && ids.size() >= static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        loadFeatureVector(features + static_cast<std::size_t>(i) * kFeatureLength, ids[i]);
    Mat<int> noConstraints;
    updateKernelwithFeatureMatching(m_featureMatrices, noConstraints);

    Vec<int> allRows(count);
    for (int i = 0; i < count; ++i) allRows[i] = i;
    Cluster group;
    getClusterFeature(group, std::move(allRows));
    *representativeId = group.representativeId;
    return group.feature;
}

Vec<float> FaceClusteringSystem::getClusterFeature(float* features, int count) {
    if (features == nullptr || count <= 0) return Vec<float>();
    Vec<int> ids(count);
    for (int i = 0; i < count; ++i) ids[i] = i;
    int representative = 0;
    return getClusterFeature(features, count, std::move(ids), &representative);
}

int FaceClusteringSystem::recommendCluster(float* clusterFeature, float* faceFeature,
                                           int /*unused*/) {
    const float m = m_model->NX_FM_Feature_Matching(clusterFeature, faceFeature);
    const float value = scaledScore(m);
    // Decided on the float before any conversion, so that a score outside
    // [-1, 1], an infinity or a NaN never reaches an undefined float-to-int
    // cast; for in-range scores this is the truncated value's own test.
    if (!(value >= kRecommendBar)) return kNotRecommended;
    if (value >= kScoreCeiling) return kTopScore;
    return static_cast<int>(value);
}
