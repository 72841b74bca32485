#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

#include "common/Prng.h"
#include "common/galleryKernel.h"
#include "numeric/ThreadPool.h"
#include "numeric/jacobiEigen.h"

namespace {
// Allocations left before the one that fails; negative: none fails.
std::atomic<long> allocationsBeforeFailure{-1};
}  // namespace

bool failThisAllocation() {
    long left = allocationsBeforeFailure.load();
    while (left >= 0 && !allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
}

#include "common/replacedNew.h"

namespace {

// Every allocation of a solve made to fail in turn, on one lane and on three:
// each attempt ends, with std::bad_alloc or with the result of a solve that
// had no failure (no lane is left waiting for one that gave up).
TEST(JacobiEigen, AllocationFailureEndsTheSolveOnAnyPool) {
    Prng rng(8);
    const std::size_t n = 30;
    const std::vector<float> a = randomSymmetric(rng, static_cast<int>(n));
    double off = 0.0;
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) off += double(a[i * n + j]) * double(a[i * n + j]);
    std::vector<double> expected;
    for (int lanes : {1, 3}) {
        ThreadPool pool(lanes);
        int failures = 0;
        for (long failAt = 0;; ++failAt) {
            JacobiEigen jacobi;
            ASSERT_TRUE(jacobi.reset(n));
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i; j < n; ++j) jacobi.upperRow(i)[j] = a[i * n + j];
            allocationsBeforeFailure = failAt;
            bool failed = false;
            try {
                jacobi.solve(off, true, 0.01f, &pool, nullptr);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            const bool armed = allocationsBeforeFailure.exchange(-1) >= 0;
            if (failed) {
                ++failures;
                continue;
            }
            ASSERT_TRUE(armed) << "a failed allocation went unreported, lanes " << lanes;
            std::vector<double> got;
            for (std::size_t k = 0; k < n; ++k) got.push_back(jacobi.value(k));
            if (lanes == 1) expected = got;
            EXPECT_EQ(got, expected) << "lanes " << lanes;
            EXPECT_GT(failures, 0) << "no allocation to fail, lanes " << lanes;
            break;
        }
    }
}

}  // namespace
