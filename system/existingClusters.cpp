#include <android/log.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "engine/NXFM.h"
#include "system/FaceClusteringSystem.h"

namespace {

constexpr int kFeatureLength = 256;  // floats read from every feature
constexpr int kUnclustered = -1;     // key and id of the faces in no cluster

// An unclustered face of this request joins every existing cluster it is at
// least this similar to (raw score >= 0.8).
constexpr float kJoinThreshold = 0.9f;
// Two clusters whose features are at least this similar are fused
// (raw score >= 0.74).
constexpr float kLinkThreshold = 0.87f;

constexpr int kLogInfo = ANDROID_LOG_INFO;
constexpr const char* kLogTag = "FC_Native";

struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
};

float similarity(NXFM* model, float* a, float* b) {
    const float m = model->NX_FM_Feature_Matching(a, b);
    return (m + 1.0f) * 0.5f;
}

}  // namespace

void FaceClusteringSystem::mergeInitialCluster(std::vector<clusterinfo> existing) {
    if (m_passClusters.empty()) return;

    // Taking over the caller's clusters; a later record with the same id
    // replaces an earlier one.
    std::map<int, Cluster> working;
    int maxId = kUnclustered;
    for (clusterinfo& record : existing) {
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

    // This request's clusters. Key -1 sorts first, so the unclustered faces
    // only ever meet the caller's clusters.
    for (const auto& entry : m_passClusters) {
        const Vec<int>& rows = entry.second;
        if (entry.first == kUnclustered) {
            Vec<int> leftOver;
            for (int q : rows) {
                bool joined = false;
                for (auto& target : working) {
                    if (target.first == kUnclustered) continue;
                    Cluster& p = target.second;
                    assert(p.feature.size() >= static_cast<std::size_t>(kFeatureLength));
                    if (similarity(m_model, m_featureMatrices[0][q].data(), p.feature.data()) >=
                        kJoinThreshold) {
                        p.members.push_back(m_faces[q].id);
                        joined = true;
                    }
                }
                if (!joined) leftOver.push_back(q);
            }
            if (!leftOver.empty()) {
                Cluster& rest = working[kUnclustered];  // fresh: representative id 0
                for (int q : leftOver) rest.members.push_back(m_faces[q].id);
                rest.id = kUnclustered;
            }
        } else {
            // New ids sit above every id the caller holds; the interface keeps
            // maxId small enough for this sum.
            assert(static_cast<long long>(maxId) + 1 + entry.first <= INT_MAX);
            const int newId = maxId + 1 + entry.first;
            Cluster c;
            c.id = newId;
            getClusterFeature(c, rows);
            working[newId] = std::move(c);
        }
    }
    m_clusterTable.clear();
    if (existing.empty()) {
        m_clusterTable = std::move(working);
        return;
    }
    const std::map<int, Cluster> backup = working;

    // One linking pass: a cluster's id serves as its group mark, starting at
    // its key. Marks are read as they stand at each test, so a mark lowered
    // later does not reach clusters that took the earlier one.
    for (auto& entry : working) entry.second.id = entry.first;
    for (auto p = working.begin(); p != working.end(); ++p) {
        if (p->first == kUnclustered) continue;
        for (auto q = std::next(p); q != working.end(); ++q) {
            Cluster& cp = p->second;
            Cluster& cq = q->second;
            if (similarity(m_model, cp.feature.data(), cq.feature.data()) >= kLinkThreshold) {
                if (cp.id < cq.id)
                    cq.id = cp.id;
                else
                    cp.id = cq.id;
            }
        }
    }

    // Every mark is the key of some cluster, so walking the marks in use in
    // ascending order visits the same groups as a flag per possible mark from
    // -1 up to the largest id, without an array sized by that id.
    std::set<int> marks;
    for (const auto& entry : working) marks.insert(entry.second.id);

    int next = 0;
    for (int g : marks) {
        Cluster* target = nullptr;
        std::vector<Cluster*> group;
        for (auto& entry : working) {
            if (entry.second.id != g) continue;
            if (target == nullptr)
                target = &entry.second;
            else
                target->members.insert(target->members.end(), entry.second.members.begin(),
                                       entry.second.members.end());
            group.push_back(&entry.second);
        }
        const std::size_t n = group.size();

        if (g >= 0 && n >= 2) {
            std::unique_ptr<float[], FreeDeleter> buffer(
                static_cast<float*>(m_groupAlloc(n * kFeatureLength * sizeof(float))));
            if (buffer == nullptr) {
                __android_log_print(kLogInfo, kLogTag, "malloc fail!!!(in mergeCluster)");
                m_clusterTable = backup;
                return;
            }
            Vec<int> ids;
            ids.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                std::memcpy(buffer.get() + i * kFeatureLength, group[i]->feature.data(),
                            kFeatureLength * sizeof(float));
                ids.push_back(group[i]->representativeId);
            }
            int representative = target->representativeId;
            target->feature = getClusterFeature(buffer.get(), static_cast<int>(n), std::move(ids),
                                                &representative);
            target->representativeId = representative;
        }

        Cluster result = *target;
        if (g == kUnclustered) {
            result.id = kUnclustered;
            m_clusterTable[kUnclustered] = std::move(result);
        } else {
            result.id = next;
            m_clusterTable[next] = std::move(result);
            ++next;
        }
    }
}
