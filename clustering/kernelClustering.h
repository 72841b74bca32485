#ifndef FC_CLUSTERING_KERNELCLUSTERING_H
#define FC_CLUSTERING_KERNELCLUSTERING_H

#include <atomic>

#include "fc_export.h"
#include "numeric/Vec.h"
#include "numeric/stepProgress.h"

class ThreadPool;

/// Leader grouping: each still unvisited row i in ascending order leads a new
/// group and takes every unvisited row j (j from 0) with kernel[i][j] > t
/// (strictly; NaN never joins). Groups are numbered in leader order.
/// @param kernel square N x N; only read.
/// @param labels output, N entries.
/// @return the number of groups.
FC_EXPORT int kernelToLabels(const Mat<float>& kernel, Vec<int>& labels, float t);

/// Spectral clustering: degree-normalised kernel, its eigenvectors (eps 0.01),
/// the k leading ones as an embedding with unit rows, then k-means started from
/// the means of initialLabels.
/// @param kernel        N x N, symmetric, positive row sums; not changed.
/// @param k             1 <= k <= N.
/// @param initialLabels N values in 0 .. k-1; not changed.
/// @param outputLabels  output, N values in 0 .. k-1.
/// @throws std::bad_alloc when the working storage cannot be obtained: the
///         eigensolver's upper triangle and eigenvectors, N (N + 1) / 2 + N^2
///         doubles (about 12 N^2 bytes), the N x k embedding and a few N-vectors.
/// A zero or negative row sum, or a NaN, gives non-finite entries; the call still
/// ends and writes N labels in 0 .. k-1, but they carry no meaning.
FC_EXPORT void spectralClustering(Mat<float>& kernel, int k, Vec<int>& initialLabels,
                                  Vec<int>& outputLabels);

/// How spectralClustering finds the leading eigenvectors.
enum class EigenSolver {
    Jacobi,  ///< the cyclic Jacobi method at eps 0.01: the default, same bits on every platform
    TopK,    ///< only the k leading eigenpairs from a standard solver (restarted Lanczos
             ///< for k <= N / 4 and N >= 64, a dense solver otherwise, block by block
             ///< for a cut kernel that falls apart): much faster, and
             ///< different, equally good clusters. Deterministic: the same input gives
             ///< the same labels on any pool; not bit-identical across platforms.
             ///< Storage: the normalised kernel as N^2 floats plus about
             ///< N (3k + 1) doubles (a dense solve: 2 N^2 doubles more); a NaN or
             ///< infinity in the normalised kernel falls back to the Jacobi path,
             ///< and so does a Lanczos solve that stalls or passes its work bound
             ///< (4 N^3 operations, about twice a dense solve's): then the step's
             ///< embedding is the exact mode's, and so is its cost, plus the
             ///< Lanczos work spent before it gave up.
};

/// Work counted by the Jacobi solver; set to zero by TopK.
struct EigenStats {
    long long rotations = 0;  ///< Jacobi rotations applied
    int sweeps = 0;  ///< passes over the upper triangle, each level's quiet last one included
};

/// Settings of one spectralClustering call. Nothing here is owned.
struct SpectralOptions {
    EigenSolver solver = EigenSolver::Jacobi;
    ThreadPool* pool = nullptr;                 ///< null: one thread
    const std::atomic<bool>* cancel = nullptr;  ///< polled; when set: throw RequestCancelled
    EigenStats* stats = nullptr;                ///< optional output
    StepProgress progress;  ///< optional: the estimated share done (eigenEmbedding:
                            ///< of the eigensolver; spectralClustering: of both steps)
};

/// spectralClustering with settings. With the default options it is the call
/// above, and the result does not depend on the pool's size.
/// @throws RequestCancelled when *options.cancel is seen set; outputLabels is then
///         unspecified.
FC_EXPORT void spectralClustering(Mat<float>& kernel, int k, Vec<int>& initialLabels,
                                  Vec<int>& outputLabels, const SpectralOptions& options);

#endif  // FC_CLUSTERING_KERNELCLUSTERING_H
