#include <cstddef>
#include <utility>

#include "system/FaceClusteringSystem.h"
#include "system/constants.h"

namespace {

// Threshold of both passes: the partner bar of the initial clustering and the
// pruning bar of the refinement.
constexpr float kPassThreshold = 0.75f;
// Faces that the first pass put into one cluster count as fully similar in
// the second pass and in the merge.
constexpr float kCoMemberSimilarity = 1.0f;

// Empties the face store, the kernel and the pass's clusters however the
// request ends, so that the next request starts from an empty store also after
// an exception.
class StoreReset {
public:
    explicit StoreReset(FaceClusteringSystem& system) : m_system(system) {}
    ~StoreReset() { m_system.resetStore(); }
    StoreReset(const StoreReset&) = delete;
    StoreReset& operator=(const StoreReset&) = delete;

private:
    FaceClusteringSystem& m_system;
};

// Points the system at the running request's tracker for as long as the
// request runs, however it ends.
class TrackerInstall {
public:
    TrackerInstall(RequestTracker*& slot, RequestTracker& tracker) : m_slot(slot) {
        m_slot = &tracker;
    }
    ~TrackerInstall() { m_slot = nullptr; }
    TrackerInstall(const TrackerInstall&) = delete;
    TrackerInstall& operator=(const TrackerInstall&) = delete;

private:
    RequestTracker*& m_slot;
};

}  // namespace

void FaceClusteringSystem::clusteringFace(std::vector<clusterinfo> existing) {
    StoreReset reset(*this);
    // A cancel that came before this request started is for an earlier one.
    m_control.cancel.store(false);
    RequestTracker tracker(m_control);
    TrackerInstall install(m_tracker, tracker);
    m_pass = 0;
    const std::size_t n = m_featureMatrices.empty() ? 0 : m_featureMatrices[0].size();
    if (n == 0) {
        tracker.finish();
        return;
    }

    // The cluster table keeps the previous result until the merge replaces it.

    // Carries nothing; the stages accept it and do not read it.
    Mat<int> constraints;
    enterStage(RequestStage::Kernel);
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

    m_pass = 1;
    Vec<int> secondLabels;
    clustering(secondLabels, kPassThreshold);
    refineClustering(secondLabels, constraints, kPassThreshold, true);

    enterStage(RequestStage::ExistingMerge);
    mergeInitialCluster(std::move(existing));
    tracker.finish();
}
