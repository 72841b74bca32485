#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "clustering/kernelClustering.h"
#include "numeric/vectorOps.h"
#include "system/FaceClusteringSystem.h"
#include "system/constants.h"

namespace {

// Leader grouping takes a face strictly above this; the spectral step keeps
// similarities at or above it (0.7 itself stays).
constexpr float kLeaderThreshold = 0.7f;
// Below this many faces the kernel is small enough to be copied as it is.
constexpr std::size_t kMinPackedFaces = 64;

bool sameBits(float a, float b) {
    std::uint32_t x;
    std::uint32_t y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// Square tiles for the loops that read one triangle by columns, so that
// what they read stays in the cache.
constexpr std::size_t kTile = 64;

// Calls visit(i, j) for every 0 <= j < i < n, tile by tile; stops at the
// first call that returns false and returns false then.
template <typename Visit>
bool forLowerTriangle(std::size_t n, Visit&& visit) {
    for (std::size_t ti = 0; ti < n; ti += kTile) {
        const std::size_t iEnd = ti + kTile < n ? ti + kTile : n;
        for (std::size_t tj = 0; tj <= ti; tj += kTile)
            for (std::size_t i = ti; i < iEnd; ++i) {
                const std::size_t jEnd = tj + kTile < i ? tj + kTile : i;
                for (std::size_t j = tj; j < jEnd; ++j)
                    if (!visit(i, j)) return false;
            }
    }
    return true;
}

bool exactlySymmetric(const Mat<float>& kernel) {
    return forLowerTriangle(kernel.size(), [&kernel](std::size_t i, std::size_t j) {
        return sameBits(kernel[i][j], kernel[j][i]);
    });
}

// The candidate kernel of a spectral step, and the system's kernel while the
// step runs. A kernel that is exactly symmetric (every request's is) is held
// meanwhile as its upper triangle (2 N^2 bytes instead of 4 N^2), and its
// rows' storage serves the candidate kernel; restore() puts every entry back.
// Otherwise the candidate kernel is a copy of its own, as in a plain build.
// Either way every candidate entry is the same bits as kernel[i][j].
class CandidateKernel {
public:
    CandidateKernel(Mat<float>& kernel, const Vec<int>& candidates)
        : m_kernel(kernel), m_candidates(candidates) {
        const std::size_t n = kernel.size();
        if (n >= kMinPackedFaces && exactlySymmetric(kernel)) {
            pack();
        } else {
            copy();
        }
    }
    // On the way out of a failed step, the kernel comes back too if it can.
    ~CandidateKernel() {
        try {
            restore();
        } catch (...) {
            m_kernel.clear();
        }
    }
    CandidateKernel(const CandidateKernel&) = delete;
    CandidateKernel& operator=(const CandidateKernel&) = delete;

    Mat<float>& matrix() { return m_matrix; }

    /// Gives the kernel back, entry for entry; the candidate kernel is gone.
    void restore() {
        if (!m_packed) return;
        const std::size_t n = m_rows.size();
        for (std::size_t a = 0; a < m_matrix.size(); ++a) m_rows[a] = std::move(m_matrix[a]);
        m_matrix.clear();
        // Within the rows' capacity; a second call after a failure here
        // starts again from this point.
        for (std::size_t i = 0; i < n; ++i) m_rows[i].resize(n);
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(&m_rows[i][i], &m_upper[offset(i)], (n - i) * sizeof(float));
        forLowerTriangle(n, [this](std::size_t i, std::size_t j) {
            m_rows[i][j] = m_upper[offset(j) + (i - j)];
            return true;
        });
        std::vector<float>().swap(m_upper);
        m_kernel.swap(m_rows);
        Mat<float>().swap(m_rows);
        m_packed = false;
    }

private:
    // Start of row i in m_upper: rows 0 .. i-1 hold n, n-1, ..., n-i+1 entries.
    std::size_t offset(std::size_t i) const { return i * (2 * m_n - i + 1) / 2; }

    void copy() {
        const std::size_t m = m_candidates.size();
        m_matrix.assign(m, Vec<float>(m));
        for (std::size_t a = 0; a < m; ++a) {
            const Vec<float>& row = m_kernel[m_candidates[a]];
            for (std::size_t b = 0; b < m; ++b) m_matrix[a][b] = row[m_candidates[b]];
        }
    }

    void pack() {
        const std::size_t n = m_kernel.size();
        const std::size_t m = m_candidates.size();
        m_n = n;
        // Everything that allocates comes first, so that a failure changes nothing.
        m_upper.resize(n * (n + 1) / 2);
        m_matrix.reserve(m);
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(&m_upper[offset(i)], &m_kernel[i][i], (n - i) * sizeof(float));
        m_rows.swap(m_kernel);
        m_packed = true;
        for (std::size_t a = 0; a < m; ++a) {
            m_matrix.push_back(std::move(m_rows[a]));
            m_matrix[a].resize(m);  // shrinks: n >= m
        }
        // Candidates ascend, so (a, b) with b >= a lies in the upper triangle.
        for (std::size_t a = 0; a < m; ++a) {
            Vec<float>& row = m_matrix[a];
            const std::size_t i = static_cast<std::size_t>(m_candidates[a]);
            const float* upper = &m_upper[offset(i)];
            for (std::size_t b = a; b < m; ++b)
                row[b] = upper[static_cast<std::size_t>(m_candidates[b]) - i];
        }
        forLowerTriangle(m, [this](std::size_t a, std::size_t b) {
            const std::size_t i = static_cast<std::size_t>(m_candidates[a]);
            const std::size_t j = static_cast<std::size_t>(m_candidates[b]);
            m_matrix[a][b] = m_upper[offset(j) + (i - j)];
            return true;
        });
    }

    Mat<float>& m_kernel;
    const Vec<int>& m_candidates;
    Mat<float> m_matrix;         // the candidate kernel
    Mat<float> m_rows;           // the kernel's rows while packed
    std::vector<float> m_upper;  // row i holds entries (i, i .. n-1)
    std::size_t m_n = 0;
    bool m_packed = false;
};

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
    CandidateKernel candidate(m_kernel, candidates);
    Mat<float>& candidateKernel = candidate.matrix();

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
        options.progress.report = [](double done, void* tracker) {
            static_cast<RequestTracker*>(tracker)->note(done);
        };
        options.progress.user = m_tracker;
    }
    Vec<int> resultLabels;
    spectralClustering(candidateKernel, k, startLabels, resultLabels, options);
    candidate.restore();
    for (std::size_t a = 0; a < m; ++a) labels[candidates[a]] = resultLabels[a];
}
