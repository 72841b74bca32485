#include <cassert>
#include <cstddef>

#include "clustering/kernelClustering.h"
#include "numeric/vectorOps.h"
#include "system/FaceClusteringSystem.h"

namespace {

// Leader grouping takes a face strictly above this; the spectral step keeps
// similarities at or above it (0.7 itself stays).
constexpr float kLeaderThreshold = 0.7f;
constexpr int kUnclustered = -1;

}  // namespace

void FaceClusteringSystem::clustering(Vec<int>& labels, float threshold) {
    enterStage(RequestStage::LeaderGrouping);
    const std::size_t n = m_kernel.size();
    labels.assign(n, 0);

    Vec<int> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec<float>& row = m_kernel[i];
        assert(row.size() == n);
        // Best partner over the whole row with the face's own entry read as 0,
        // so that its similarity to itself does not count.
        float best = i == 0 ? 0.0f : row[0];
        for (std::size_t j = 1; j < n; ++j) {
            const float v = j == i ? 0.0f : row[j];
            if (v > best) best = v;
        }
        // Not strict: a best partner exactly at the threshold is enough.
        if (threshold <= best) {
            candidates.push_back(static_cast<int>(i));
        } else {
            labels[i] = kUnclustered;
        }
    }
    if (candidates.empty()) return;

    const std::size_t m = candidates.size();
    Mat<float> candidateKernel(m, Vec<float>(m));
    for (std::size_t a = 0; a < m; ++a) {
        const Vec<float>& row = m_kernel[candidates[a]];
        for (std::size_t b = 0; b < m; ++b) candidateKernel[a][b] = row[candidates[b]];
    }

    // The number of clusters is the number of leader groups on the untouched
    // candidate kernel; the groups also start the k-means of the spectral step.
    Vec<int> startLabels;
    const int k = kernelToLabels(candidateKernel, startLabels, kLeaderThreshold);
    thresholding(candidateKernel, kLeaderThreshold);

    enterStage(RequestStage::Spectral);
    SpectralOptions options;
    options.solver = m_control.solver;
    options.pool = m_control.pool;
    if (m_tracker != nullptr) {
        options.cancel = m_tracker->cancelFlag();
        options.stats = m_tracker->eigenStats(m_pass);
    }
    Vec<int> resultLabels;
    spectralClustering(candidateKernel, k, startLabels, resultLabels, options);
    for (std::size_t a = 0; a < m; ++a) labels[candidates[a]] = resultLabels[a];
}
