#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <vector>

#include "common/FailingAllocation.h"
#include "common/galleryKernel.h"
#include "numeric/ThreadPool.h"
#include "numeric/jacobiEigen.h"
#include "tools/prng.h"

namespace {

// Every allocation of the calling thread (lane 0) in a solve made to fail in
// turn, on one lane and on three, keeping V or logging the rotations for 4
// vectors (their replay allocates too): each attempt ends, with std::bad_alloc
// or with the result of a solve that had no failure (no lane is left waiting
// for one that gave up).
TEST(JacobiEigen, AllocationFailureEndsTheSolveOnAnyPool) {
    SplitMix64 rng(8);
    const std::size_t n = 30;
    const std::vector<float> a = randomSymmetric(rng, static_cast<int>(n));
    double off = 0.0;
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) off += double(a[i * n + j]) * double(a[i * n + j]);
    std::vector<float> expected;
    for (std::size_t wanted : {n, std::size_t{4}})
        for (int lanes : {1, 3}) {
            ThreadPool pool(lanes);
            int failures = 0;
            for (long failAt = 0;; ++failAt) {
                JacobiEigen jacobi;
                jacobi.setRowsPerLane(1);
                ASSERT_TRUE(jacobi.reset(n, wanted));
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = i; j < n; ++j) jacobi.upperRow(i)[j] = a[i * n + j];
                failalloc::FailingAllocation failing(failAt, false);
                bool failed = false;
                try {
                    jacobi.solve(off, true, 0.01f, &pool, nullptr);
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
                const bool reached = failing.disarm();
                if (failed) {
                    ++failures;
                    continue;
                }
                ASSERT_FALSE(reached) << "a failed allocation went unreported, lanes " << lanes;
                EXPECT_EQ(jacobi.logged(), wanted < n);
                // The values, then the wanted vectors.
                std::vector<float> got(n + 4 * n);
                for (std::size_t k = 0; k < n; ++k) got[k] = static_cast<float>(jacobi.value(k));
                for (std::size_t k = 0; k < 4; ++k) jacobi.copyVector(k, &got[n + k * n]);
                if (expected.empty()) expected = got;
                EXPECT_EQ(got, expected) << "lanes " << lanes << " wanted " << wanted;
                EXPECT_GT(failures, 0) << "no allocation to fail, lanes " << lanes;
                break;
            }
        }
}

}  // namespace
