#include "engine/engineControl.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <thread>
#endif

namespace {

// Bits of the control word. The state sits in the low bits and changes only
// under the lock; the lock is two bits above it.
constexpr std::uint32_t kStateMask = 0x3u;
constexpr std::uint32_t kLocked = 1u << 8;
constexpr std::uint32_t kWaiters = 1u << 9;  // someone may sleep on the word

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the control word takes the place of a 32-bit word");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the control word needs lock-free 32-bit atomics");

// Sleeps while the word still holds `expected` (or returns at once when it
// no longer does, or on a signal); the caller looks again either way.
void waitWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
#else
    (void)word;
    (void)expected;
    std::this_thread::yield();
#endif
}

void wakeOne(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
#else
    (void)word;
#endif
}

}  // namespace

EngineState peekState(const std::atomic<std::uint32_t>& control) noexcept {
    return static_cast<EngineState>(control.load(std::memory_order_acquire) & kStateMask);
}

EngineLock::EngineLock(std::atomic<std::uint32_t>& control) noexcept : m_control(control) {
    // A thread that has slept once takes the lock with the waiters bit set:
    // others may still sleep, and the unlock must wake one of them.
    std::uint32_t waiters = 0;
    std::uint32_t word = m_control.load(std::memory_order_relaxed);
    for (;;) {
        if ((word & kLocked) == 0) {
            if (m_control.compare_exchange_weak(word, word | kLocked | waiters,
                                                std::memory_order_acquire,
                                                std::memory_order_relaxed))
                return;
            continue;
        }
        if ((word & kWaiters) == 0) {
            if (!m_control.compare_exchange_weak(word, word | kWaiters, std::memory_order_relaxed,
                                                 std::memory_order_relaxed))
                continue;
            word |= kWaiters;
        }
        waitWhile(m_control, word);
        waiters = kWaiters;
        word = m_control.load(std::memory_order_relaxed);
    }
}

EngineLock::~EngineLock() {
    const std::uint32_t before =
        m_control.fetch_and(~(kLocked | kWaiters), std::memory_order_release);
    if ((before & kWaiters) != 0) wakeOne(m_control);
}

EngineState EngineLock::state() const noexcept {
    return static_cast<EngineState>(m_control.load(std::memory_order_relaxed) & kStateMask);
}

void EngineLock::setState(EngineState state) noexcept {
    // A waiter may set its bit meanwhile, hence the exchange loop.
    std::uint32_t word = m_control.load(std::memory_order_relaxed);
    while (!m_control.compare_exchange_weak(
        word, (word & ~kStateMask) | static_cast<std::uint32_t>(state), std::memory_order_relaxed,
        std::memory_order_relaxed)) {
    }
}
