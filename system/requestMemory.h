#ifndef FC_SYSTEM_REQUESTMEMORY_H
#define FC_SYSTEM_REQUESTMEMORY_H

// Internal to the engine: how much memory a clustering request may need at
// its peak, so that a request that cannot fit is refused before it starts.

#include <cstddef>

#include "clustering/kernelClustering.h"

/// Peak bytes a clustering request over `faces` loaded faces may allocate,
/// as a bound (N = faces, every face taken as a candidate):
///   N^2 * bytesPerFaceSquared(solver) + N * kRequestBytesPerFace.
/// While the spectral step runs, the kernel is held as its upper triangle (2)
/// and its rows' storage holds the candidate kernel (4). Then, per N^2:
/// described mode (Jacobi): the Jacobi's packed upper triangle of doubles (4)
/// and its double rotations (8), the embedding (N x k floats, k <= N: at most
/// 4): 22 in all; fast mode (TopK): the normalised float copy (4), the dense
/// solver's double matrix and vectors (8 + 8, taken when k > N / 4; the
/// Lanczos solver below that needs less) and the embedding (4): 30 in all.
/// Per face: the request's saved copy of the face store (a 1,024-byte feature
/// and its row) and the labels and lists of the stages.
/// @return false when the bound does not fit in a size_t (bytes untouched);
///         true with *bytes set otherwise. bytes must not be null.
bool requestWorkingSet(std::size_t faces, EigenSolver solver, std::size_t* bytes);

/// Bytes per N^2 of the bound above.
std::size_t bytesPerFaceSquared(EigenSolver solver);

/// Bytes per face of the bound above.
constexpr std::size_t kRequestBytesPerFace = 2 * 1024 + 256;

#endif  // FC_SYSTEM_REQUESTMEMORY_H
