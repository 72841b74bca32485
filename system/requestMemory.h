#ifndef FC_SYSTEM_REQUESTMEMORY_H
#define FC_SYSTEM_REQUESTMEMORY_H

// The memory a request takes on top of what the engine already holds, from
// its sizes alone, so that one that cannot fit is refused before anything is
// allocated. Not exported.

#include <cstddef>

#include "clustering/kernelClustering.h"

/// Bytes a clustering request over `faces` loaded faces allocates at its
/// peak, with a caller's list of `listItems` items holding `listValues`
/// member ids and feature values in all. With N faces, R the bytes of one
/// row's bookkeeping (sizeof(Vec<float>) + 2 pointers of allocator header)
/// and an N x N float matrix taking S = N (4 N + R); the peak is the spectral
/// step of a pass (both passes hold the same buffers):
///
///   kernel held as its upper triangle 2 N (N + 1)
///   + its rows' storage, which holds the candidate kernel, S
///                                           (every face a candidate)
///   exact solver (Jacobi): its packed upper triangle of doubles
///     4 N (N + 1) + its rotations V 8 N^2 + its values 8 N (a bound: while
///     its rotations fit in a log of 2 N^2 bytes, as a gallery's do, V is
///     never built and the k vectors come from the log, 4 N k; a log that
///     outgrows it is held with V while V is built from it, the 2 N^2 the
///     embedding and the sixteenth below leave free at that point)
///   fast solver (top k): a normalised float copy 4 N^2 + a dense solver's
///     double matrix and vectors 16 N^2 (the Lanczos solver, taken for small
///     k, needs far less: a bound)
///   + embedding N (4 ceil(N / 4) + R)       (counted at N / 4 clusters)
///   + saved store N (1024 + R + sizeof(Face))
///   + per-face scratch 64 N                 (labels, degrees, lists, table)
///   + the list's copy listItems (sizeof(clusterinfo) + 2 R) + 4 listValues
///   + a sixteenth of all this (allocator rounding, small buffers)
///
/// about 20 N^2 bytes (exact mode) and 29 N^2 (fast bound) for large N. The
/// number of clusters is not known before the request; a gallery with far
/// more than N / 4 of them needs up to 3 N^2 more, one with many faces
/// without a partner needs less.
/// @return false when the count does not fit in size_t (the request cannot
///         fit in the address space); otherwise true with *bytes set.
bool requestWorkingSet(std::size_t faces, EigenSolver solver, std::size_t listItems,
                       std::size_t listValues, std::size_t* bytes);

/// Bytes a representative of `count` features allocates at its peak while
/// `loadedFaces` faces are loaded (they are saved for a rollback):
///   store of the features count (1024 + R + sizeof(Face)) + kernel
///   count (4 count + R) + saved store loadedFaces (1024 + R + sizeof(Face))
///   + per-face scratch 64 count.
/// @return false on overflow of size_t; otherwise true with *bytes set.
bool clusterFeatureWorkingSet(std::size_t count, std::size_t loadedFaces, std::size_t* bytes);

#endif  // FC_SYSTEM_REQUESTMEMORY_H
