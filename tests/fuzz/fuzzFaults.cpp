// Allocation-failure fuzzer: the API sequence of ApiHarness.h, during which
// one chosen allocation inside the engine's calls fails (or, persistently,
// that one and every later one). The first three bytes choose the
// allocation (counted over the engine's calls only) and the persistence; the
// rest is the call sequence. Every call must then give its result or its
// error value, leave the engine usable, leak nothing and keep its promises.
//
// Only operator new fails: the replacements of common/replacedNew.h take the place of the
// sanitizer's and allocate with malloc, which AddressSanitizer still tracks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "fuzz/ApiHarness.h"
#include "fuzz/FuzzInput.h"

bool failThisAllocation() { return fcfuzz::faultPlan().failNow(); }

#include "common/replacedNew.h"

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
