// The replacements behind common/FailingAllocation.h. Link this file into a
// program (and nowhere else in it) to make the plan take effect.

#include "common/FailingAllocation.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FC_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FC_SANITIZED_ALLOCATOR 1
#endif
#endif

#ifdef FC_SANITIZED_ALLOCATOR
// The sanitizer keeps malloc for itself; only operator new can fail, and it
// allocates through the sanitizer's malloc, which still tracks everything.
namespace {
void* allocate(std::size_t n) {
    if (failalloc::plan().failNow()) return nullptr;
    return std::malloc(n == 0 ? 1 : n);
}
}  // namespace
#else
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);

extern "C" void* malloc(std::size_t size) noexcept {
    return failalloc::plan().failNow() ? nullptr : __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    return failalloc::plan().failNow() ? nullptr : __libc_calloc(count, size);
}

namespace {
// Counted once, in malloc.
void* allocate(std::size_t n) { return std::malloc(n == 0 ? 1 : n); }
}  // namespace
#endif

namespace {
void* allocateOrThrow(std::size_t n) {
    void* p = allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t n) { return allocateOrThrow(n); }
void* operator new[](std::size_t n) { return allocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
