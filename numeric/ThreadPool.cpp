#include "numeric/ThreadPool.h"

#include <chrono>

namespace {

// Long enough to bridge the serial work between two runs of a solver's loop,
// short enough not to hold a core while a request does something else.
constexpr std::chrono::microseconds kSpin{100};

// Spins until ready() or kSpin has passed; true when ready.
template <class Ready>
bool spinUntil(const Ready& ready) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        cpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() - start > kSpin) return ready();
    }
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
    const int lanes = threads > 1 ? threads : 1;
    // Sized before any thread starts, so each lane can write its own slot without a lock.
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
        // Without the lock, a worker between testing m_stop and falling asleep would miss the
        // notification, and join() would hang.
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
        m_pending.store(static_cast<int>(m_workers.size()), std::memory_order_relaxed);
        // Comes last: the release makes m_fn and m_pending visible to a worker that acquires the
        // new generation.
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_start.notify_all();
    try {
        fn(0);
    } catch (...) {
        // Held back because the workers may still be using fn, which belongs to the caller.
        m_errors[0] = std::current_exception();
    }
    auto done = [this] { return m_pending.load(std::memory_order_acquire) == 0; };
    if (!spinUntil(done)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, done);
    }
    m_fn = nullptr;
    for (const std::exception_ptr& e : m_errors)
        if (e) std::rethrow_exception(e);
}

void ThreadPool::workerLoop(int lane) {
    // Matches the counter's initial value, so a run started before this thread gets here is still
    // noticed.
    std::uint64_t seen = 0;
    for (;;) {
        auto started = [&] {
            return m_stop.load(std::memory_order_acquire) ||
                   m_generation.load(std::memory_order_acquire) != seen;
        };
        if (!spinUntil(started)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_start.wait(lock, started);
        }
        if (m_stop.load(std::memory_order_acquire)) return;
        seen = m_generation.load(std::memory_order_acquire);
        const std::function<void(int)>* fn = m_fn;
        try {
            (*fn)(lane);
        } catch (...) {
            m_errors[static_cast<std::size_t>(lane)] = std::current_exception();
        }
        // fetch_sub returns the old value: with 4 lanes the workers get 3, 2 and 1, and the one
        // that gets 1 is last.
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Taking the lock orders this with a caller that is about to sleep.
            { std::lock_guard<std::mutex> lock(m_mutex); }
            m_done.notify_one();
        }
    }
}

const char* RequestCancelled::what() const noexcept { return "request cancelled"; }
