#ifndef FC_MODEL_FACENET_WORKERPOOL_H
#define FC_MODEL_FACENET_WORKERPOOL_H

// Threads that share the work of one layer of a forward pass.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace facenet {

/// A fixed set of lanes: lane 0 is the calling thread, lanes 1 .. size()-1
/// are worker threads started by the constructor and joined by the
/// destructor. One run at a time; concurrent callers of forRange wait.
class WorkerPool {
public:
    /// threads <= 1: no worker thread, forRange runs inline.
    /// @throws std::system_error when a thread cannot be started (those
    ///         already started are joined first).
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Number of lanes, >= 1.
    int size() const { return static_cast<int>(m_workers.size()) + 1; }

    /// Calls fn(begin, end) on contiguous, disjoint ranges that cover
    /// [0, count), on any lanes, and returns when all have returned.
    /// fn must compute each index independently of the split and must not
    /// throw or call forRange of the same pool.
    void forRange(int count, const std::function<void(int, int)>& fn);

private:
    void work(int lane);
    void runLane();

    std::vector<std::thread> m_workers;
    std::mutex m_runLock;  // one run at a time
    // A forward pass hands its lanes some 40 short runs: lanes spin a little
    // before they sleep, so that a hand-over costs a microsecond, not a
    // wake-up. m_run changes under m_lock (sleepers test it under the lock);
    // the run's fields are written before it and read after it.
    std::mutex m_lock;
    std::condition_variable m_start;
    std::condition_variable m_done;
    const std::function<void(int, int)>* m_fn = nullptr;
    int m_count = 0;
    int m_lanes = 1;                      // lanes taking part in the current run
    int m_chunk = 1;                      // indices a lane takes at a time
    std::atomic<int> m_next{0};           // first index no lane has taken
    std::atomic<int> m_pending{0};        // worker lanes of the current run not yet finished
    std::atomic<std::uint64_t> m_run{0};  // number of the current run
    std::atomic<bool> m_stop{false};
};

}  // namespace facenet

#endif  // FC_MODEL_FACENET_WORKERPOOL_H
