#ifndef FC_TESTS_COMMON_FAILINGALLOCATION_H
#define FC_TESTS_COMMON_FAILINGALLOCATION_H

// Allocations that fail on demand, so that a test can see what a call does
// when memory runs out. The plan below says which allocation fails; the
// replacements in failingAllocation.cpp consult it. A program links that file
// to make the plan take effect: it replaces the global operator new and delete
// and, where no sanitizer owns the allocator, malloc and calloc as well (then
// every operator new ends in that malloc and is counted there once).

namespace failalloc {

/// Which allocation fails. Per thread, so that only the thread under test
/// sees failures.
struct Plan {
    bool armed = false;       ///< allocations are counted and may fail
    long countdown = -1;      ///< allocations let through before one fails; -1: none fails
    bool persistent = false;  ///< once one has failed, every later one fails too
    long failures = 0;        ///< failures so far

    /// Whether the allocation being made fails; counts it.
    bool failNow() {
        if (!armed || countdown < 0) return false;
        if (countdown > 0) {
            --countdown;
            return false;
        }
        ++failures;
        if (!persistent) countdown = -1;
        return true;
    }
};

/// The calling thread's plan.
inline Plan& plan() {
    static thread_local Plan p;
    return p;
}

/// Arms the calling thread's plan for its lifetime: the allocation `skip`
/// allocations from now fails (with persistent, that one and every later one).
class FailingAllocation {
public:
    FailingAllocation(long skip, bool persistent) {
        Plan& p = plan();
        p.failures = 0;
        p.persistent = persistent;
        p.countdown = skip;
        p.armed = true;
    }
    ~FailingAllocation() { disarm(); }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    /// Stops failing; reports whether an allocation failed.
    bool disarm() {
        Plan& p = plan();
        p.armed = false;
        p.countdown = -1;
        return p.failures > 0;
    }
};

}  // namespace failalloc

#endif  // FC_TESTS_COMMON_FAILINGALLOCATION_H
