// Allocation-failure fuzzer: the API sequence of ApiHarness.h, during which
// one chosen allocation inside the engine's calls fails (or, persistently,
// that one and every later one). The first three bytes choose the
// allocation (counted over the engine's calls only) and the persistence; the
// rest is the call sequence. Every call must then give its result or its
// error value, leave the engine usable, leak nothing and keep its promises.
//
// Only operator new fails (common/FailingAllocation.h, linked with its
// replacements): under the sanitizers it allocates with their malloc, which
// AddressSanitizer still tracks.

#include <cstddef>
#include <cstdint>

#include "fuzz/ApiHarness.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    fcfuzz::FaultPlan& plan = fcfuzz::faultPlan();
    plan = fcfuzz::FaultPlan();
    const std::uint8_t low = in.byte();
    const std::uint8_t high = in.byte();
    // Allocations let through, counted over the engine's calls, before one fails.
    plan.countdown = static_cast<long>(high) << 8 | low;
    plan.persistent = (in.byte() & 1) != 0;
    fcfuzz::Harness(in).run();
    plan = fcfuzz::FaultPlan();
    return 0;
}
