#ifndef FC_TESTS_COMMON_REPLACEDMALLOC_H
#define FC_TESTS_COMMON_REPLACEDMALLOC_H

// Replaces malloc and calloc for the whole process (the engine's calls
// included, and operator new, which ends in malloc) so that a test can make a
// chosen allocation fail. Include it in exactly one source file of a program,
// and define there, before the include,
//     bool failThisMalloc();
// which is asked once per allocation: true makes it return null. Not for
// sanitizer builds, whose allocators do not allow it.

#include <cstddef>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);

bool failThisMalloc();

extern "C" void* malloc(std::size_t size) noexcept {
    return failThisMalloc() ? nullptr : __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    return failThisMalloc() ? nullptr : __libc_calloc(count, size);
}

#endif  // FC_TESTS_COMMON_REPLACEDMALLOC_H
