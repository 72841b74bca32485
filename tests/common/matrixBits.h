#ifndef FC_TESTS_COMMON_MATRIXBITS_H
#define FC_TESTS_COMMON_MATRIXBITS_H

#include <cstddef>
#include <cstring>

#include "numeric/Vec.h"

/// True when a and b have the same shape and every element the same bits.
inline bool sameBits(const Mat<float>& a, const Mat<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].size() != b[i].size() ||
            std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0)
            return false;
    return true;
}

#endif  // FC_TESTS_COMMON_MATRIXBITS_H
