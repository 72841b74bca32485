#include "numeric/vectorOps.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <ctime>

namespace {

// Sum of term(i) over i in 0 .. n-1. Four lane sums over the first 4*(n/4)
// terms, combined as (s0 + s1) + (s2 + s3), then the rest one by one: a fixed
// order, so every platform gets the same bits, and the lanes vectorise without
// reassociation.
template <typename Term>
float laneSum(std::size_t n, Term term) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += term(i);
        s1 += term(i + 1);
        s2 += term(i + 2);
        s3 += term(i + 3);
    }
    float s = (s0 + s1) + (s2 + s3);
    for (; i < n; ++i) s += term(i);
    return s;
}

}  // namespace

Vec<float> mean(Mat<float>& m) {
    const std::size_t cols = m[0].size();
    Vec<float> sums(cols, 0.0f);
    // Each column accumulates in row order; the lanes run across columns.
    for (const Vec<float>& row : m) {
        const float* r = row.data();
        for (std::size_t j = 0; j < cols; ++j) sums[j] += r[j];
    }
    const float inv = 1.0f / static_cast<float>(m.size());
    for (std::size_t j = 0; j < cols; ++j) sums[j] *= inv;
    return sums;
}

void normalize(Vec<float>& v) {
    if (v.empty()) return;
    const float* x = v.data();
    const float n = std::sqrt(laneSum(v.size(), [x](std::size_t i) { return x[i] * x[i]; }));
    // Also catches vectors whose squares all vanish in single precision.
    if (n == 0.0f) {
        for (float& x : v) x = 0.0f;
        return;
    }
    const float r = 1.0f / n;
    for (float& x : v) x *= r;
}

void normalize(Mat<float>& m) {
    for (Vec<float>& row : m) normalize(row);
}

float squaredDist(Vec<float>& a, Vec<float>& b) {
    const float* x = a.data();
    const float* y = b.data();
    return laneSum(a.size(), [x, y](std::size_t i) {
        const float d = x[i] - y[i];
        return d * d;
    });
}

Vec<int> randPerm(const int& n) {
    srand48(static_cast<long>(time(nullptr)));
    // A negative count would be a huge allocation; it gives the empty permutation.
    Vec<int> perm(static_cast<std::size_t>(n > 0 ? n : 0), 0);
    // Inside-out Fisher-Yates: after step i the first i + 1 entries permute 0 .. i.
    for (int i = 0; i < n; ++i) {
        const long r = lrand48();
        const int j = static_cast<int>(r % (static_cast<long>(i) + 1));
        perm[i] = perm[j];
        perm[j] = i;
    }
    return perm;
}

void thresholding(Mat<float>& m, const float& t) {
    // Strict <: values at the threshold survive, NaN is never below it.
    for (Vec<float>& row : m)
        for (float& x : row)
            if (x < t) x = 0.0f;
}
