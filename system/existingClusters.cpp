#include <android/log.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "model/NXFM.h"
#include "system/FaceClusteringSystem.h"
#include "system/constants.h"

namespace {

// An unclustered face of this request joins every existing cluster it is at
// least this similar to (raw score >= 0.8).
constexpr float kJoinThreshold = 0.9f;
// Two clusters whose features are at least this similar are fused
// (raw score >= 0.74).
constexpr float kLinkThreshold = 0.87f;

constexpr int kLogInfo = ANDROID_LOG_INFO;
constexpr const char* kLogTag = "FC_Native";

// Keys are cluster ids; members are face ids.
using ClusterTable = std::map<int, Cluster>;

float similarity(NXFM* model, float* a, float* b) {
    return kernelSimilarity(model->NX_FM_Feature_Matching(a, b));
}

// The caller's records become the working table as they are; a later record
// with the same id replaces an earlier one. Returns the largest id handed in,
// or -1 when none is larger.
int takeOverExisting(const std::vector<clusterinfo>& existing, ClusterTable& working) {
    int maxId = kUnclustered;
    for (const clusterinfo& record : existing) {
        maxId = std::max(maxId, record.id);
        Cluster c;
        c.id = record.id;
        c.members = record.members;
        if (record.id >= 0) {
            c.feature = record.feature;
            c.representativeId = record.representativeId;
        } else {
            c.representativeId = -1;
        }
        working[record.id] = std::move(c);
    }
    return maxId;
}

// Each unclustered face of this request joins every existing cluster that it
// matches at the join bar; the faces that join none gather under -1.
void attachUnclustered(const Vec<int>& rows, const std::vector<Face>& faces, Mat<float>& features,
                       NXFM* model, ClusterTable& working) {
    Vec<int> leftOver;
    for (int q : rows) {
        bool joined = false;
        for (auto& target : working) {
            if (target.first == kUnclustered) continue;
            Cluster& p = target.second;
            assert(p.feature.size() >= static_cast<std::size_t>(kFeatureLength));
            if (similarity(model, features[q].data(), p.feature.data()) >= kJoinThreshold) {
                p.members.push_back(faces[q].id);
                joined = true;
            }
        }
        if (!joined) leftOver.push_back(q);
    }
    if (leftOver.empty()) return;
    Cluster& rest = working[kUnclustered];  // when fresh: representative id 0
    for (int q : leftOver) rest.members.push_back(faces[q].id);
    rest.id = kUnclustered;
}

// Each new cluster of this request gets the id maxId + 1 + its label, above
// every id the caller holds, and its face ids and representative from its rows.
void numberNewClusters(const RowsByLabel& pass, int maxId, FaceClusteringSystem& system,
                       ClusterTable& working) {
    for (const auto& entry : pass) {
        if (entry.first == kUnclustered) continue;
        // The interface keeps maxId small enough for this sum.
        assert(static_cast<long long>(maxId) + 1 + entry.first <= INT_MAX);
        const int newId = maxId + 1 + entry.first;
        Cluster c;
        c.id = newId;
        system.getClusterFeature(c, entry.second);
        working[newId] = std::move(c);
    }
}

// One linking pass: a cluster's id serves as its group mark, starting at its
// key. Marks are read as they stand at each test, so a mark lowered later
// does not reach clusters that took the earlier one. Cluster -1 takes no part.
void linkAlike(NXFM* model, ClusterTable& working) {
    for (auto& entry : working) entry.second.id = entry.first;
    for (auto p = working.begin(); p != working.end(); ++p) {
        if (p->first == kUnclustered) continue;
        for (auto q = std::next(p); q != working.end(); ++q) {
            Cluster& cp = p->second;
            Cluster& cq = q->second;
            if (similarity(model, cp.feature.data(), cq.feature.data()) >= kLinkThreshold) {
                if (cp.id < cq.id)
                    cq.id = cp.id;
                else
                    cp.id = cq.id;
            }
        }
    }
}

// The representative of a fused group among its clusters' features, taken in
// ascending key order (the target's first); sets the target's feature and
// representative id. Logs and throws std::bad_alloc when the group's buffer
// cannot be allocated.
void chooseGroupRepresentative(const std::vector<Cluster*>& group, FaceClusteringSystem& system) {
    const std::size_t n = group.size();
    std::unique_ptr<float[]> buffer(new (std::nothrow) float[n * kFeatureLength]);
    if (buffer == nullptr) {
        __android_log_print(kLogInfo, kLogTag, "malloc fail!!!(in mergeCluster)");
        throw std::bad_alloc();
    }
    Vec<int> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(buffer.get() + i * kFeatureLength, group[i]->feature.data(),
                    kFeatureLength * sizeof(float));
        ids.push_back(group[i]->representativeId);
    }
    Cluster& target = *group[0];
    int representative = target.representativeId;
    target.feature = system.getClusterFeature(buffer.get(), static_cast<int>(n), std::move(ids),
                                              &representative);
    target.representativeId = representative;
}

// Fuses each group of linked clusters into its cluster of the lowest key (the
// others' members appended in key order) and numbers the groups 0, 1, ... in
// ascending order of mark; the group -1 stays -1.
ClusterTable fuseGroups(ClusterTable& working, FaceClusteringSystem& system) {
    // Every mark is the key of some cluster, so walking the marks in use in
    // ascending order visits the same groups as a flag per possible mark from
    // -1 up to the largest id, without an array sized by that id.
    std::set<int> marks;
    for (const auto& entry : working) marks.insert(entry.second.id);

    ClusterTable fused;
    int next = 0;
    for (int g : marks) {
        std::vector<Cluster*> group;
        for (auto& entry : working) {
            if (entry.second.id != g) continue;
            if (!group.empty()) {
                Vec<int>& members = group[0]->members;
                members.insert(members.end(), entry.second.members.begin(),
                               entry.second.members.end());
            }
            group.push_back(&entry.second);
        }
        if (g >= 0 && group.size() >= 2) chooseGroupRepresentative(group, system);

        Cluster result = *group[0];
        result.id = g == kUnclustered ? kUnclustered : next++;
        fused[result.id] = std::move(result);
    }
    return fused;
}

}  // namespace

void FaceClusteringSystem::mergeInitialCluster(std::vector<clusterinfo> existing) {
    if (m_passClusters.empty()) return;

    ClusterTable working;
    const int maxId = takeOverExisting(existing, working);
    // Placed before the new clusters exist, the unclustered faces only ever
    // meet the caller's clusters.
    const auto unclustered = m_passClusters.find(kUnclustered);
    if (unclustered != m_passClusters.end())
        attachUnclustered(unclustered->second, m_faces, m_featureMatrices[0], m_model, working);
    numberNewClusters(m_passClusters, maxId, *this, working);

    // Without the caller's records the new clusters keep their labels and
    // nothing is linked.
    if (!existing.empty()) {
        linkAlike(m_model, working);
        working = fuseGroups(working, *this);
    }
    // Nothing above touched the table, so a merge that fails leaves it as it was.
    m_clusterTable = std::move(working);
}
