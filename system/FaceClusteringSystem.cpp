#include "system/FaceClusteringSystem.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "model/NXFM.h"
#include "numeric/ThreadPool.h"
#include "system/constants.h"

namespace {

// Room for one more element with geometric growth, so that the append after
// it cannot throw.
template <typename V>
void reserveOneMore(V& v) {
    if (v.size() == v.capacity()) v.reserve(v.empty() ? 16 : 2 * v.size());
}

// Square tiles of the kernel's mirror copy, so that both triangles are read
// and written in cache-sized pieces.
constexpr int kMirrorTile = 64;

// The matching calls of kernel row i, for j > i, in ascending j, into out.
void matchRow(NXFM* model, const Mat<float>& rows, int i, Vec<float>& out) {
    float a[kFeatureLength];
    float b[kFeatureLength];
    const int n = static_cast<int>(rows.size());
    std::memcpy(a, rows[i].data(), sizeof a);
    out[i] = 1.0f;
    for (int j = i + 1; j < n; ++j) {
        std::memcpy(b, rows[j].data(), sizeof b);
        out[j] = kernelSimilarity(model->NX_FM_Feature_Matching(a, b));
    }
}

// Share of the kernel's matching calls made once rows 0 .. done-1 are built.
double kernelDone(int done, int n) {
    const double left = static_cast<double>(n - done) / static_cast<double>(n);
    return 1.0 - left * left;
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

    // Rows go to the lanes one at a time in ascending order; every entry is
    // the same call as in a row-by-row build, so the kernel is the same bits
    // for any number of lanes. Only lane 0, the request's thread, reports
    // progress (and may throw); the other lanes just stop on a cancel.
    std::atomic<int> nextRow{0};
    const std::atomic<bool>& cancel = m_control.cancel;
    const auto buildRows = [&](int lane) {
        for (;;) {
            if (m_tracker != nullptr) {
                if (lane == 0) {
                    m_tracker->within(kernelDone(nextRow.load(std::memory_order_relaxed), n));
                } else if (cancel.load(std::memory_order_relaxed)) {
                    return;
                }
            }
            const int i = nextRow.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            matchRow(m_model, rows, i, m_kernel[i]);
        }
    };
    const auto mirror = [&](int lane, int lanes) {
        for (int ti = lane * kMirrorTile; ti < n; ti += lanes * kMirrorTile) {
            const int iEnd = std::min(n, ti + kMirrorTile);
            for (int tj = 0; tj <= ti; tj += kMirrorTile)
                for (int i = ti; i < iEnd; ++i) {
                    Vec<float>& out = m_kernel[i];
                    const int jEnd = std::min(i, tj + kMirrorTile);
                    for (int j = tj; j < jEnd; ++j) out[j] = m_kernel[j][i];
                }
        }
    };
    if (m_pool != nullptr) {
        m_pool->run(buildRows);
        if (m_tracker != nullptr) m_tracker->poll();
        const int lanes = m_pool->size();
        m_pool->run([&](int lane) { mirror(lane, lanes); });
    } else {
        buildRows(0);
        mirror(0, 1);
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

void FaceClusteringSystem::setThreadCount(int n) {
    m_pool.reset();
    m_control.pool = nullptr;
    if (n <= 1) return;
    m_pool.reset(new ThreadPool(n));
    m_control.pool = m_pool.get();
}

int FaceClusteringSystem::threadCount() const { return m_pool != nullptr ? m_pool->size() : 1; }

void FaceClusteringSystem::enterStage(RequestStage stage) {
    if (m_tracker != nullptr) m_tracker->enter(stage, m_pass);
}
