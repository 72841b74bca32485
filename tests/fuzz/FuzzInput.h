#ifndef FC_TESTS_FUZZ_FUZZINPUT_H
#define FC_TESTS_FUZZ_FUZZINPUT_H

// Decoding of a fuzzer's bytes, shared by the harnesses. Bytes are read from
// the front, and every read past the end gives zero, so that any input decodes
// to some call sequence and a hand-made seed reads like a list of calls.

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

/// Stops the run with a message when an expectation on the engine's results
/// fails; libFuzzer reports the abort as a crash and keeps the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

/// printf to stderr when the environment sets FC_FUZZ_TRACE, to follow what a
/// reproducer does: FC_FUZZ_TRACE=1 ./fuzzApi crash-...
inline bool fuzzTracing() {
    static const bool on = std::getenv("FC_FUZZ_TRACE") != nullptr;
    return on;
}
#define FUZZ_TRACE(...)                                       \
    do {                                                      \
        if (fuzzTracing()) std::fprintf(stderr, __VA_ARGS__); \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool exhausted() const { return m_pos >= m_size; }

    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    /// Copies n bytes; the part past the end of the input is zero.
    void bytes(void* out, std::size_t n) {
        auto* dst = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < n; ++i) dst[i] = byte();
    }

    /// Four bytes, little-endian.
    std::int32_t int32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        std::int32_t out;
        std::memcpy(&out, &v, sizeof(out));
        return out;
    }

    /// The bits of four bytes, little-endian: any float, NaNs included.
    float rawFloat() {
        const std::int32_t bits = int32();
        float out;
        std::memcpy(&out, &bits, sizeof(out));
        return out;
    }

    /// One byte: values 0xF0 and up pick an extreme int, the others
    /// lo + byte mod (hi - lo + 1). lo <= hi, and the range stays small.
    std::int32_t smallOrExtreme(std::int32_t lo, std::int32_t hi) {
        static constexpr std::int32_t kExtremes[16] = {
            INT_MIN, INT_MIN + 1, -(1 << 30), -65536, -257,  -3,      -2,          -1,
            0,       1,           255,        256,    65536, 1 << 30, INT_MAX - 1, INT_MAX};
        const std::uint8_t b = byte();
        if (b >= 0xF0) return kExtremes[b - 0xF0];
        const auto span = static_cast<std::uint32_t>(hi - lo) + 1u;
        return lo + static_cast<std::int32_t>(b % span);
    }

    /// One byte: a float that is hard on arithmetic (NaN, infinities,
    /// extremes, denormals, signed zeros) or a small ordinary value.
    float edgyFloat() {
        static constexpr float kEdges[16] = {std::numeric_limits<float>::quiet_NaN(),
                                             -std::numeric_limits<float>::quiet_NaN(),
                                             std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity(),
                                             FLT_MAX,
                                             -FLT_MAX,
                                             FLT_MIN,
                                             std::numeric_limits<float>::denorm_min(),
                                             0.0f,
                                             -0.0f,
                                             1e30f,
                                             -1e30f,
                                             1e-30f,
                                             1.0f,
                                             -1.0f,
                                             0.5f};
        const std::uint8_t b = byte();
        if (b < 16) return kEdges[b];
        return (static_cast<float>(b) - 136.0f) / 64.0f;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

#endif  // FC_TESTS_FUZZ_FUZZINPUT_H
