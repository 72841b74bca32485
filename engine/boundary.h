#ifndef FC_ENGINE_BOUNDARY_H
#define FC_ENGINE_BOUNDARY_H

// Internal to the engine: what every itf_tov_* method does around its own
// work, always in this order:
//   1. take the object's lock (not for the methods that touch no state),
//   2. check the state: methods that need a model return their error value
//      outside Ready,
//   3. check the arguments (the method's body, at its top, early return),
//   4. do the work;
// and any exception on the way becomes the method's error value, so none
// crosses the boundary.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engineControl.h"

/// What a method needs of the engine before its body runs.
enum class Access {
    Stateless,  ///< touches nothing guarded by the lock: no lock, no state check;
                ///< also what must run while a request holds the lock (a cancel
                ///< that only sets an atomic flag)
    AnyState,   ///< the object's state in any state, under the lock
    Ready,      ///< the model, system and buffer, under the lock, only when Ready
};

/// Runs body(lock) after the steps above and returns its result, or onError
/// when the state does not allow the call or anything throws. For
/// Access::Stateless, lock is null. The lock is held until body returns.
template <typename Result, typename Body>
Result atBoundary(std::atomic<std::uint32_t>& control, Access access, Result onError,
                  Body&& body) noexcept {
    try {
        if (access == Access::Stateless) return body(static_cast<EngineLock*>(nullptr));
        EngineLock lock(control);
        if (access == Access::Ready && lock.state() != EngineState::Ready) return onError;
        return body(&lock);
    } catch (...) {
        return onError;
    }
}

/// True when none of count floats is a NaN or an infinity.
inline bool allFinite(const float* values, std::size_t count) {
    // A float is a NaN or an infinity exactly when its exponent bits are all
    // set, that is when its magnitude bits reach 0x7f800000: adding 0x00800000
    // to them then carries into bit 31. Tested on the bits, four values to a
    // vector and a block at a time, without a branch per value: every
    // comparison checks both features, and std::isfinite value by value took
    // longer than the model's matching itself. (The compiler's own
    // vectorisation of a plain loop comes and goes with the optimisation level.)
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    constexpr std::uint32_t kMagnitude = 0x7fffffffu;
    constexpr std::uint32_t kCarry = 0x00800000u;
    constexpr std::uint32_t kSign = 0x80000000u;
    constexpr std::size_t kBlock = 16;
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        Lanes special = {0, 0, 0, 0};
        for (std::size_t j = 0; j < kBlock; j += 4) {
            Lanes bits;
            std::memcpy(&bits, values + i + j, sizeof bits);
            special |= (bits & kMagnitude) + kCarry;
        }
        if (((special[0] | special[1] | special[2] | special[3]) & kSign) != 0) return false;
    }
    for (; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

/// Deleter of a std::unique_ptr that holds a malloc'd array.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

#endif  // FC_ENGINE_BOUNDARY_H
