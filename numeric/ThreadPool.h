#ifndef FC_NUMERIC_THREADPOOL_H
#define FC_NUMERIC_THREADPOOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// A fixed set of lanes that run one function together. Lane 0 is the calling
/// thread; lanes 1 .. size()-1 are worker threads started by the constructor and
/// joined by the destructor. Internal: not exported from the engine library.
class ThreadPool {
public:
    /// threads <= 1: no worker thread, run() calls fn(0) inline.
    /// @throws std::system_error when a worker thread cannot be started (the
    ///         threads already started are joined first).
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Number of lanes, >= 1.
    int size() const;

    /// Calls fn(lane) once for every lane 0 .. size()-1 concurrently (lane 0 on the
    /// calling thread) and returns when all have returned. One run at a time: a
    /// second concurrent caller waits for the first run to end. fn must not call
    /// run() of the same pool. When calls of fn throw, the exception of the lowest
    /// lane that threw is rethrown after all lanes have returned; a lane that
    /// throws while others wait for it inside fn (a barrier) deadlocks them, so
    /// such fn must only throw where no lane can be waiting for it.
    void run(const std::function<void(int lane)>& fn);

private:
    void workerLoop(int lane);

    std::vector<std::thread> m_workers;
    std::mutex m_runMutex;  // one run at a time
    // Lanes spin for a short while before they sleep: a run's hand-over then
    // costs about a microsecond instead of a wake-up. The counters change under
    // m_mutex (sleepers check them under it) and are read without it while
    // spinning.
    std::mutex m_mutex;
    std::condition_variable m_start;
    std::condition_variable m_done;
    const std::function<void(int)>* m_fn = nullptr;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<int> m_pending{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::exception_ptr> m_errors;
};

/// fn(begin, end) over one contiguous range of [0, count) per lane of pool, or
/// over all of it on the calling thread when there is no pool or fewer than
/// minPerLane indices per lane. fn must compute each index on its own, so
/// that the split does not show in the result. Internal.
template <class Fn>
void forEachRange(ThreadPool* pool, std::size_t count, std::size_t minPerLane, const Fn& fn) {
    const std::size_t lanes = pool ? static_cast<std::size_t>(pool->size()) : 1;
    if (lanes <= 1 || count < 2 * minPerLane) {
        fn(std::size_t{0}, count);
        return;
    }
    pool->run([&](int lane) {
        const std::size_t l = static_cast<std::size_t>(lane);
        const std::size_t begin = count * l / lanes, end = count * (l + 1) / lanes;
        if (begin < end) fn(begin, end);
    });
}

/// One step of a spinning wait: tells the processor that the loop spins, so
/// that it yields to the other hardware thread of its core. Internal.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield");
#endif
}

/// Thrown out of a long computation whose cancel flag was seen set.
struct RequestCancelled : std::exception {
    const char* what() const noexcept override;
};

#endif  // FC_NUMERIC_THREADPOOL_H
