#ifndef FC_TESTS_COMMON_REPLACEDNEW_H
#define FC_TESTS_COMMON_REPLACEDNEW_H

// Replaces the program's global operator new and delete so that a test can
// make a chosen allocation fail. Include it in exactly one source file of a
// program, and define there, before the include,
//     bool failThisAllocation();
// which is asked once per allocation: true makes that allocation fail
// (std::bad_alloc, or null for the nothrow forms).

#include <cstddef>
#include <cstdlib>
#include <new>

bool failThisAllocation();

namespace replacednew {

inline void* allocate(std::size_t n) {
    if (failThisAllocation()) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

inline void* allocateOrNull(std::size_t n) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace replacednew

void* operator new(std::size_t n) { return replacednew::allocate(n); }
void* operator new[](std::size_t n) { return replacednew::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return replacednew::allocateOrNull(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return replacednew::allocateOrNull(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif  // FC_TESTS_COMMON_REPLACEDNEW_H
