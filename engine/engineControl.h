#ifndef FC_ENGINE_ENGINECONTROL_H
#define FC_ENGINE_ENGINECONTROL_H

// Internal to the engine: the one 32-bit control word of a FaceRecognition
// object, which holds both the object's lock and its state. The object's
// layout is fixed (the application may allocate it), so both live in the
// word the layout reserves.

#include <atomic>
#include <cstdint>

/// The engine's state; only itf_tov_Init and itf_tov_Release change it.
enum class EngineState : std::uint32_t {
    Empty = 0,    ///< no model: after construction and itf_tov_Release
    Refused = 1,  ///< a model the library refused (or an init that ran out of memory)
    Ready = 2,    ///< a model the library accepted, with its system and feature buffer
};

/// The state as it stands, read without the lock: for a call that must run
/// while a request holds it (a cancel). Only itf_tov_Init and itf_tov_Release
/// change the state, so it is stable unless one of them runs concurrently.
EngineState peekState(const std::atomic<std::uint32_t>& control) noexcept;

/// Holds the lock of one engine object from construction to destruction.
/// Waiters sleep in the kernel (futex) rather than spin, since a request can
/// hold the lock for a long time. Not recursive: a thread that holds the lock
/// and takes it again waits forever. Never throws.
class EngineLock {
public:
    explicit EngineLock(std::atomic<std::uint32_t>& control) noexcept;
    ~EngineLock();
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

    /// The state; read under the lock.
    EngineState state() const noexcept;
    /// Sets the state; the lock bits are kept.
    void setState(EngineState state) noexcept;

private:
    std::atomic<std::uint32_t>& m_control;
};

#endif  // FC_ENGINE_ENGINECONTROL_H
