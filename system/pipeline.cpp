#include <cstddef>
#include <utility>

#include "system/FaceClusteringSystem.h"

namespace {

// Threshold of both passes: the partner bar of the initial clustering and the
// pruning bar of the refinement.
constexpr float kPassThreshold = 0.75f;
// Faces that the first pass put into one cluster count as fully similar in
// the second pass and in the merge.
constexpr float kCoMemberSimilarity = 1.0f;
constexpr int kUnclustered = -1;

// Runs the clean-up however the request ends, so that the next request starts
// from an empty store also after an exception.
template <typename CleanUp>
class AtExit {
public:
    explicit AtExit(CleanUp cleanUp) : m_cleanUp(cleanUp) {}
    ~AtExit() { m_cleanUp(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    CleanUp m_cleanUp;
};

}  // namespace

void FaceClusteringSystem::clusteringFace(std::vector<clusterinfo> existing) {
    const auto cleanUp = [this]() noexcept {
        resetStore();
        m_passClusters.clear();
    };
    AtExit<decltype(cleanUp)> reset(cleanUp);
    const std::size_t n = m_featureMatrices.empty() ? 0 : m_featureMatrices[0].size();
    if (n == 0) return;

    // Carries nothing; the stages accept it and do not read it.
    Mat<int> constraints;
    updateKernelwithFeatureMatching(m_featureMatrices, constraints);

    {
        Vec<int> firstLabels;
        clustering(firstLabels, kPassThreshold);
        refineClustering(firstLabels, constraints, kPassThreshold, true);
    }

    for (const auto& entry : m_passClusters) {
        if (entry.first == kUnclustered) continue;
        const Vec<int>& rows = entry.second;
        for (std::size_t p = 0; p < rows.size(); ++p) {
            for (std::size_t q = p + 1; q < rows.size(); ++q) {
                m_kernel[rows[p]][rows[q]] = kCoMemberSimilarity;
                m_kernel[rows[q]][rows[p]] = kCoMemberSimilarity;
            }
        }
    }

    Vec<int> secondLabels;
    clustering(secondLabels, kPassThreshold);
    refineClustering(secondLabels, constraints, kPassThreshold, true);

    // Until here the cluster table holds the previous result: only the merge
    // replaces it, so a request that fails before never half-changes it.
    mergeInitialCluster(std::move(existing));
}
