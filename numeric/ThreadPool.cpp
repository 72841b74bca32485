#include "numeric/ThreadPool.h"

ThreadPool::ThreadPool(int threads) {
    const int lanes = threads > 1 ? threads : 1;
    m_errors.resize(static_cast<std::size_t>(lanes));
    m_workers.reserve(static_cast<std::size_t>(lanes - 1));
    try {
        for (int lane = 1; lane < lanes; ++lane)
            m_workers.emplace_back([this, lane] { workerLoop(lane); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_start.notify_all();
        for (std::thread& t : m_workers) t.join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_start.notify_all();
    for (std::thread& t : m_workers) t.join();
}

int ThreadPool::size() const { return static_cast<int>(m_workers.size()) + 1; }

void ThreadPool::run(const std::function<void(int lane)>& fn) {
    std::lock_guard<std::mutex> runLock(m_runMutex);
    if (m_workers.empty()) {
        fn(0);
        return;
    }
    for (std::exception_ptr& e : m_errors) e = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fn = &fn;
        m_pending = static_cast<int>(m_workers.size());
        ++m_generation;
    }
    m_start.notify_all();
    try {
        fn(0);
    } catch (...) {
        m_errors[0] = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_pending == 0; });
        m_fn = nullptr;
    }
    for (const std::exception_ptr& e : m_errors)
        if (e) std::rethrow_exception(e);
}

void ThreadPool::workerLoop(int lane) {
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(int)>* fn = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_start.wait(lock, [&] { return m_stop || m_generation != seen; });
            if (m_stop) return;
            seen = m_generation;
            fn = m_fn;
        }
        try {
            (*fn)(lane);
        } catch (...) {
            m_errors[static_cast<std::size_t>(lane)] = std::current_exception();
        }
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            last = --m_pending == 0;
        }
        if (last) m_done.notify_one();
    }
}

const char* RequestCancelled::what() const noexcept { return "request cancelled"; }
