// The boundary's finiteness check, tested on its bits against the plain loop
// it replaces.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/boundary.h"

namespace {

// The check as first written: std::isfinite value by value.
bool literalAllFinite(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

float fromBits(std::uint32_t bits) {
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Every special and edge value at every place of arrays around the block
// size, the rest ordinary values: both checks agree everywhere.
TEST(Boundary, AllFiniteAgreesWithTheLiteralLoop) {
    const float values[] = {
        std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::signaling_NaN(),
        fromBits(0x7f800001u),  // the smallest NaN payload
        fromBits(0xffffffffu),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(),
        fromBits(0x7f7fffffu),  // exponent one below all ones
        -0.0f,
        0.0f,
    };
    for (std::size_t length = 0; length <= 50; ++length) {
        std::vector<float> a(length);
        for (std::size_t i = 0; i < length; ++i) a[i] = 0.25f * static_cast<float>(i) - 3.0f;
        ASSERT_TRUE(allFinite(a.data(), length)) << length;
        for (std::size_t at = 0; at < length; ++at) {
            for (float v : values) {
                std::vector<float> b = a;
                b[at] = v;
                ASSERT_EQ(allFinite(b.data(), length), literalAllFinite(b.data(), length))
                    << "length " << length << ", value " << v << " at " << at;
            }
        }
    }
    // Only the first count values are read.
    const float tail[] = {1.0f, std::numeric_limits<float>::infinity()};
    EXPECT_TRUE(allFinite(tail, 1));
    EXPECT_FALSE(allFinite(tail, 2));
}

}  // namespace
