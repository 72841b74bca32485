#include <algorithm>
#include <cassert>
#include <cstddef>
#include <map>
#include <utility>

#include "clustering/kmeans.h"
#include "clustering/mergeCluster.h"
#include "clustering/mergeClusterOnPool.h"
#include "system/FaceClusteringSystem.h"
#include "system/constants.h"

namespace {

// Splitting. A cluster whose mean pairwise similarity is below this is split
// from its first face (strict <).
constexpr float kCohesionThreshold = 0.77f;
// A pair stays together only at this similarity or above (strict < splits).
constexpr float kPairThreshold = 0.9f;
// A larger cluster splits from its first member that has a similarity strictly
// below this to some other member.
constexpr float kRowMinThreshold = 0.77f;
constexpr int kSplitGroups = 2;
constexpr int kSeedGroup = 1;  // the 2-means group started from the seed face

// Refinement.
constexpr int kSplitMergeCycles = 5;
// A face stays only if its best partner reaches threshold + this (strict <
// removes).
constexpr float kBestMargin = 0.05f;
// A face with a single partner left stays only if none of the cluster's faces,
// removed ones included, is strictly below this to it.
constexpr float kLastPairLowest = 0.9f;

// The clusters of a label vector without the unclustered faces. Labels that no
// face carries have no entry; they would be skipped anyway, and a huge label
// then costs nothing.
RowsByLabel memberLists(const Vec<int>& labels) {
    RowsByLabel lists;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] >= 0) lists[labels[i]].push_back(static_cast<int>(i));
    return lists;
}

// Mean similarity over all ordered pairs of distinct members; n >= 2.
float cohesion(const Mat<float>& kernel, const Vec<int>& members) {
    const std::size_t n = members.size();
    const float r = 1.0f / static_cast<float>(n - 1);  // computed once, then multiplied
    float total = 0.0f;
    for (int m : members) {
        const Vec<float>& row = kernel[m];
        float sum = 0.0f;
        for (int x : members) sum += row[x];
        total += (sum - row[m]) * r;
    }
    return total / static_cast<float>(n);
}

// Smallest similarity of face m to the members, its own diagonal included.
float rowMinimum(const Mat<float>& kernel, int m, const Vec<int>& members) {
    const Vec<float>& row = kernel[m];
    float lowest = row[members[0]];
    for (std::size_t b = 1; b < members.size(); ++b)
        if (row[members[b]] < lowest) lowest = row[members[b]];
    return lowest;
}

// Position in members of the face the split starts from, or -1 when the
// cluster is coherent and stays as it is.
int splitSeed(const Mat<float>& kernel, const Vec<int>& members) {
    if (cohesion(kernel, members) < kCohesionThreshold) return 0;
    if (members.size() == 2 && kernel[members[0]][members[1]] < kPairThreshold) return 0;
    for (std::size_t a = 0; a < members.size(); ++a)
        if (rowMinimum(kernel, members[a], members) < kRowMinThreshold) return static_cast<int>(a);
    return -1;
}

Mat<float> subKernel(const Mat<float>& kernel, const Vec<int>& members) {
    const std::size_t n = members.size();
    Mat<float> block(n, Vec<float>(n));
    for (std::size_t a = 0; a < n; ++a) {
        const Vec<float>& row = kernel[members[a]];
        for (std::size_t b = 0; b < n; ++b) block[a][b] = row[members[b]];
    }
    return block;
}

// Prunes one cluster face by face in list order and writes the labels of its
// members: counter for those that stay, -1 for the others. Returns whether the
// cluster survives (at least two faces stay).
bool pruneCluster(const Mat<float>& kernel, const Vec<int>& members, float threshold, float high,
                  int counter, Vec<int>& labels) {
    const std::size_t size = members.size();
    // Only entries between members are read, so the cluster's own block is
    // enough as the working copy.
    Mat<float> w = subKernel(kernel, members);
    int partners = static_cast<int>(size) - 1;
    for (std::size_t a = 0; a < size; ++a) {
        const int m = members[a];
        bool removed = partners == 0;
        if (!removed) {
            // The kernel, not the working copy: the face itself and the faces
            // already removed still count in the lowest similarity.
            const float lowest = rowMinimum(kernel, m, members);
            Vec<float>& row = w[a];
            row[a] = 0.0f;
            float sum = 0.0f;
            float best = row[0];
            for (std::size_t b = 0; b < size; ++b) {
                sum += row[b];
                if (row[b] > best) best = row[b];
            }
            const float mean = sum / static_cast<float>(partners);
            removed =
                mean < threshold || best < high || (partners == 1 && lowest < kLastPairLowest);
        }
        if (removed) {
            labels[m] = kUnclustered;
            --partners;
            for (std::size_t b = 0; b < size; ++b) {
                w[a][b] = 0.0f;
                w[b][a] = 0.0f;
            }
        } else {
            labels[m] = counter;
        }
    }
    if (partners > 0) return true;
    // At most one face stayed: a cluster of one is no cluster.
    for (int m : members) labels[m] = kUnclustered;
    return false;
}

}  // namespace

void FaceClusteringSystem::MergeClusters(Vec<int>& labels, bool dissolveSingles) {
    if (std::none_of(labels.begin(), labels.end(), [](int l) { return l >= 0; })) return;

    // Every pass that joins lowers the number of distinct labels, so this ends.
    while (mergeClusterPassOnPool(m_kernel, labels, m_control.pool) > 0) {
    }

    // Renumber from the lists of the merged state, so that the new numbers
    // written below never change what is counted; with dissolveSingles a
    // one-face cluster goes to -1 and takes no number.
    int next = 0;
    for (const auto& entry : memberLists(labels)) {
        const Vec<int>& members = entry.second;
        const bool dissolve = dissolveSingles && members.size() == 1;
        const int label = dissolve ? kUnclustered : next++;
        for (int m : members) labels[m] = label;
    }
}

void FaceClusteringSystem::ClusterSplit(Vec<int>& labels) {
    assert(labels.size() == m_kernel.size());
    RowsByLabel lists = memberLists(labels);
    if (lists.empty()) return;

    // Splits only add labels above the largest, so this stays the largest.
    int largest = lists.rbegin()->first;
    // The faces a split separates get no list: nothing separated here is
    // examined again by the same call.
    for (auto& entry : lists) {
        Vec<int>& members = entry.second;
        for (;;) {
            if (members.size() < 2) break;
            const int seed = splitSeed(m_kernel, members);
            if (seed < 0) break;

            Mat<float> block = subKernel(m_kernel, members);
            Vec<int> start(members.size(), 0);
            start[seed] = kSeedGroup;
            Vec<int> groups;
            kmeans(block, kSplitGroups, start, groups);

            const int newLabel = largest + 1;
            Vec<int> kept;
            for (std::size_t a = 0; a < members.size(); ++a) {
                if (groups[a] == kSeedGroup) {
                    labels[members[a]] = newLabel;
                } else {
                    kept.push_back(members[a]);
                }
            }
            const bool separated = kept.size() < members.size();
            if (separated) largest = newLabel;
            members = std::move(kept);
            // The remainder is examined again only after a real split: when
            // every face went with the seed nothing is left, and when none did
            // the outcome would repeat.
            if (!separated) break;
        }
    }
}

void FaceClusteringSystem::refineClustering(Vec<int>& labels, Mat<int> /*constraints*/,
                                            float threshold, bool splitFirst) {
    assert(labels.size() == m_kernel.size());
    enterStage(RequestStage::SplitMerge);
    if (splitFirst) {
        for (int cycle = 0; cycle < kSplitMergeCycles; ++cycle) {
            ClusterSplit(labels);
            MergeClusters(labels, true);
            if (m_tracker != nullptr) m_tracker->within((cycle + 1.0) / kSplitMergeCycles);
        }
    }

    enterStage(RequestStage::Pruning);
    // Survivors are numbered in ascending order of their labels before pruning.
    const float high = threshold + kBestMargin;
    int counter = 0;
    for (const auto& entry : memberLists(labels))
        if (pruneCluster(m_kernel, entry.second, threshold, high, counter, labels)) ++counter;

    RowsByLabel pass;
    for (std::size_t i = 0; i < labels.size(); ++i) pass[labels[i]].push_back(static_cast<int>(i));
    m_passClusters = std::move(pass);
}
