// API-sequence fuzzer: the calls of ApiHarness.h, decoded from the whole input.

#include <cstddef>
#include <cstdint>

#include "fuzz/ApiHarness.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    fcfuzz::Harness(in).run();
    return 0;
}
