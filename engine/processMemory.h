#ifndef FC_ENGINE_PROCESSMEMORY_H
#define FC_ENGINE_PROCESSMEMORY_H

// Internal to the engine: how much more memory this process can obtain, so
// that a request too large for it is refused before anything is allocated.

#include <cstddef>

/// The smallest of the bounds that can be read, in bytes, each less what the
/// process already uses of it:
///   - RLIMIT_AS less VmSize, and RLIMIT_DATA less VmData (/proc/self/status);
///   - the memory available to new allocations: MemAvailable of
///     /proc/meminfo, or else the free physical pages (sysconf).
/// A bound that cannot be read is left out; SIZE_MAX when none can be read.
/// Reads a few small files into stack buffers; allocates nothing on the heap.
std::size_t obtainableMemory();

/// True when `bytes` more can be obtained: no more than obtainableMemory(),
/// and on 32-bit targets also room in the address space, found by reserving
/// the bytes (in pieces of 64 MiB, inaccessible and uncommitted) and
/// releasing them again. obtainable, when not null, receives the
/// obtainableMemory() figure the answer was based on.
bool memoryObtainable(std::size_t bytes, std::size_t* obtainable = nullptr);

#endif  // FC_ENGINE_PROCESSMEMORY_H
