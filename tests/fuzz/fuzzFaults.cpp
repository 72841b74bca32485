// Allocation-failure fuzzer: the API sequence of ApiHarness.h, during which
// one chosen allocation inside the engine's calls fails (or, persistently,
// that one and every later one). The first three bytes choose the
// allocation (counted over the engine's calls only) and the persistence; the
// rest is the call sequence. Every call must then give its result or its
// error value, leave the engine usable, leak nothing and keep its promises.
//
// Only operator new fails: the replacements below take the place of the
// sanitizer's and allocate with malloc, which AddressSanitizer still tracks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "fuzz/ApiHarness.h"
#include "fuzz/FuzzInput.h"

namespace {

void* allocate(std::size_t n) {
    if (fcfuzz::faultPlan().failNow()) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocateOrNull(std::size_t n) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    fcfuzz::FaultPlan& plan = fcfuzz::faultPlan();
    plan = fcfuzz::FaultPlan();
    plan.active = true;
    const std::uint8_t low = in.byte();
    const std::uint8_t high = in.byte();
    plan.countdown = 1 + (static_cast<long>(high) << 8 | low);
    plan.persistent = (in.byte() & 1) != 0;
    fcfuzz::Harness(in).run();
    plan.active = false;
    return 0;
}
