// The lanes of a forward pass: a generation counter starts a run, a count of
// pending lanes ends it.

#include "model/facenet/workerPool.h"

namespace facenet {

namespace {

// Spins of a lane waiting for a run, or of the caller waiting for its end,
// before it sleeps: some tens of microseconds, the gap between two layers,
// and short enough not to take a busy machine's cores from working threads.
constexpr int kSpins = 2000;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(int threads) {
    try {
        for (int lane = 1; lane < threads; ++lane)
            m_workers.emplace_back([this, lane] { work(lane); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_start.notify_all();
        for (std::thread& t : m_workers) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_start.notify_all();
    for (std::thread& t : m_workers) t.join();
}

void WorkerPool::runLane() {
    // Chunks go to whichever lane asks first, so that a lane the system
    // delays holds up no other; each index is computed whole by one lane,
    // so the result does not depend on who took what.
    for (;;) {
        const int begin = m_next.fetch_add(m_chunk);
        if (begin >= m_count) return;
        (*m_fn)(begin, begin + m_chunk < m_count ? begin + m_chunk : m_count);
    }
}

void WorkerPool::work(int lane) {
    std::uint64_t seen = 0;
    for (;;) {
        for (int spin = 0; spin < kSpins && m_run.load() == seen && !m_stop.load(); ++spin) relax();
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_start.wait(hold, [&] { return m_stop.load() || m_run.load() != seen; });
            if (m_stop.load()) return;
            seen = m_run.load();
            if (lane >= m_lanes) continue;
        }
        runLane();
        if (m_pending.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_done.notify_one();
        }
    }
}

void WorkerPool::forRange(int count, const std::function<void(int, int)>& fn) {
    if (count <= 0) return;
    if (m_workers.empty() || count == 1) {
        fn(0, count);
        return;
    }
    std::lock_guard<std::mutex> one(m_runLock);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_fn = &fn;
        m_count = count;
        m_lanes = count < size() ? count : size();
        // A few chunks per lane: small enough to even out, large enough
        // that taking one costs nothing next to computing it.
        m_chunk = count / (4 * m_lanes) > 1 ? count / (4 * m_lanes) : 1;
        m_next = 0;
        m_pending = m_lanes - 1;
        ++m_run;
    }
    m_start.notify_all();
    runLane();
    for (int spin = 0; spin < kSpins && m_pending.load() != 0; ++spin) relax();
    std::unique_lock<std::mutex> hold(m_lock);
    m_done.wait(hold, [&] { return m_pending.load() == 0; });
}

}  // namespace facenet
