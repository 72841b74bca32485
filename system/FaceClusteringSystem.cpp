#include "system/FaceClusteringSystem.h"

#include <cstring>
#include <utility>

#include "model/NXFM.h"
#include "system/constants.h"

namespace {

// Room for one more element with geometric growth, so that the append after
// it cannot throw.
template <typename V>
void reserveOneMore(V& v) {
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 16 : 2 * v.size());
}

}  // namespace

FaceClusteringSystem::FaceClusteringSystem() = default;

FaceClusteringSystem::~FaceClusteringSystem() = default;

int FaceClusteringSystem::init(void* model) {
    m_model = static_cast<NXFM*>(model);
    m_faces.clear();
    m_clusterTable.clear();
    m_report.clear();
    m_featureMatrices.clear();
    m_kernel.clear();
    m_passClusters.clear();

    Cluster unclustered;
    unclustered.id = kUnclustered;
    m_clusterTable.emplace(kUnclustered, unclustered);
    m_featureMatrices.push_back(m_blank);
    return 1;
}

void FaceClusteringSystem::loadFeatureVector(float* feature, int id) {
    Mat<float>& rows = m_featureMatrices[0];
    // Everything that can throw happens before the store changes, so a load
    // that runs out of memory leaves the store as it was.
    Vec<float> row(feature, feature + kFeatureLength);
    reserveOneMore(rows);
    reserveOneMore(m_faces);
    rows.push_back(std::move(row));
    m_faces.push_back(Face{id});

    // Move the new row down past every row that is lexicographically larger.
    // A position where either value is NaN decides nothing; equal rows keep
    // load order. Swaps exchange storage, so `added` keeps pointing at the
    // new row's values.
    const float* added = rows.back().data();
    for (int k = static_cast<int>(rows.size()) - 2; k >= 0; --k) {
        const float* row = rows[k].data();
        bool inPlace = false;
        bool smaller = false;
        for (int i = 0; i < kFeatureLength; ++i) {
            if (added[i] > row[i]) {
                inPlace = true;
                break;
            }
            if (added[i] < row[i]) {
                smaller = true;
                break;
            }
        }
        if (inPlace) break;
        if (smaller) {
            std::swap(rows[k], rows[k + 1]);
            std::swap(m_faces[k], m_faces[k + 1]);
        }
    }
}

void FaceClusteringSystem::resetStore() {
    m_faces.clear();
    m_kernel.clear();
    // Rows of a pass mean nothing once the store is gone.
    m_passClusters.clear();
    m_featureMatrices.clear();
    m_featureMatrices.push_back(m_blank);
}

void FaceClusteringSystem::updateKernelwithFeatureMatching(std::vector<Mat<float>>& features,
                                                           Mat<int>& /*constraints*/) {
    const Mat<float>& rows = features[0];
    const int n = static_cast<int>(rows.size());
    m_kernel.assign(n, Vec<float>(n, 0.0f));
    if (n < 1) return;

    float a[kFeatureLength];
    float b[kFeatureLength];
    for (int i = 0; i < n; ++i) {
        std::memcpy(a, rows[i].data(), sizeof a);
        Vec<float>& out = m_kernel[i];
        for (int j = 0; j < i; ++j) out[j] = m_kernel[j][i];
        out[i] = 1.0f;
        for (int j = i + 1; j < n; ++j) {
            std::memcpy(b, rows[j].data(), sizeof b);
            out[j] = kernelSimilarity(m_model->NX_FM_Feature_Matching(a, b));
        }
    }
}

std::vector<clusterinfo> FaceClusteringSystem::getClusterInfo() {
    m_report.clear();
    for (const auto& entry : m_clusterTable) {
        const Cluster& c = entry.second;
        clusterinfo info;
        info.id = c.id;
        info.members = c.members;
        if (c.id < 0) {
            info.representativeId = 0;
        } else {
            info.feature = c.feature;
            info.representativeId = c.representativeId;
        }
        m_report.push_back(std::move(info));
    }
    return m_report;
}

FaceClusteringSystem::State FaceClusteringSystem::saveState() const {
    return State{m_faces, m_featureMatrices, m_kernel, m_clusterTable};
}

void FaceClusteringSystem::restoreState(State& saved) noexcept {
    m_faces.swap(saved.faces);
    m_featureMatrices.swap(saved.featureMatrices);
    m_kernel.swap(saved.kernel);
    m_clusterTable.swap(saved.clusterTable);
}
