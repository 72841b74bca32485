/*
 * Checks the memory estimate for a request, N * N * bytes per entry plus N * bytes per face, at
 * zero, at ordinary sizes and where it no longer fits size_t.
 */
#include "system/requestMemory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

TEST(RequestWorkingSet, QuadraticBoundWithoutOverflow) {
    const std::size_t jacobi = bytesPerFaceSquared(EigenSolver::Jacobi);
    const std::size_t topK = bytesPerFaceSquared(EigenSolver::TopK);
    // With a 64-bit size_t the last two cases are 2^32, whose square 2^64 overflows, and 2^31,
    // whose square 2^62 fits until multiplied by 4 or more.
    const struct {
        std::size_t faces;
        EigenSolver solver;
        bool fits;
        std::size_t bytes;  // when it fits
    } cases[] = {
        {0, EigenSolver::Jacobi, true, 0},
        {1, EigenSolver::Jacobi, true, jacobi + kRequestBytesPerFace},
        {2500, EigenSolver::Jacobi, true, 2500u * 2500u * jacobi + 2500u * kRequestBytesPerFace},
        {2500, EigenSolver::TopK, true, 2500u * 2500u * topK + 2500u * kRequestBytesPerFace},
        {SIZE_MAX, EigenSolver::Jacobi, false, 0},
        // N^2 itself overflows; and N^2 fits but not N^2 times the bytes per entry.
        {static_cast<std::size_t>(1) << (sizeof(std::size_t) * 4), EigenSolver::Jacobi, false, 0},
        {static_cast<std::size_t>(1) << (sizeof(std::size_t) * 4 - 1), EigenSolver::Jacobi, false,
         0},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // A marker value: it must survive whenever the estimate does not fit.
        std::size_t bytes = 12345;
        EXPECT_EQ(requestWorkingSet(cases[i].faces, cases[i].solver, &bytes), cases[i].fits)
            << "case " << i;
        EXPECT_EQ(bytes, cases[i].fits ? cases[i].bytes : 12345u) << "case " << i;
    }
}

}  // namespace
