// The lanes of a forward pass: a generation counter starts a run, a count of
// pending lanes ends it.

#include "model/facenet/workerPool.h"

namespace facenet {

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

void WorkerPool::runLane(int lane) {
    // Lane l takes [l * count / lanes, (l + 1) * count / lanes).
    const std::int64_t count = m_count;
    const int begin = static_cast<int>(count * lane / m_lanes);
    const int end = static_cast<int>(count * (lane + 1) / m_lanes);
    if (begin < end) (*m_fn)(begin, end);
}

void WorkerPool::work(int lane) {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_start.wait(hold, [&] { return m_stop || m_run != seen; });
            if (m_stop) return;
            seen = m_run;
            if (lane >= m_lanes) continue;
        }
        runLane(lane);
        std::lock_guard<std::mutex> hold(m_lock);
        if (--m_pending == 0) m_done.notify_one();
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
        m_pending = m_lanes - 1;
        ++m_run;
    }
    m_start.notify_all();
    runLane(0);
    std::unique_lock<std::mutex> hold(m_lock);
    m_done.wait(hold, [&] { return m_pending == 0; });
}

}  // namespace facenet
