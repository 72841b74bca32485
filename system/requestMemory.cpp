#include "system/requestMemory.h"

#include "numeric/Vec.h"
#include "system/Face.h"
#include "system/clusterinfo.h"

namespace {

constexpr std::size_t kFeatureBytes = 256 * sizeof(float);
constexpr std::size_t kScratchPerFace = 64;
// A heap block's bookkeeping: a vector header and the allocator's header.
constexpr std::size_t kRowOverhead = sizeof(Vec<float>) + 2 * sizeof(void*);
constexpr std::size_t kStoredFace = kFeatureBytes + kRowOverhead + sizeof(Face);

// size_t arithmetic that reports a wrap-around instead of wrapping.
class Sum {
public:
    void add(std::size_t value) {
        m_ok = m_ok && !__builtin_add_overflow(m_total, value, &m_total);
    }
    // Adds a * b.
    void add(std::size_t a, std::size_t b) {
        std::size_t product = 0;
        m_ok = m_ok && !__builtin_mul_overflow(a, b, &product);
        add(product);
    }
    // Adds a * (b * c + d).
    void add(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        std::size_t row = 0;
        m_ok = m_ok && !__builtin_mul_overflow(b, c, &row) && !__builtin_add_overflow(row, d, &row);
        add(a, row);
    }
    bool result(std::size_t* bytes) const {
        if (m_ok) *bytes = m_total;
        return m_ok;
    }

private:
    std::size_t m_total = 0;
    bool m_ok = true;
};

}  // namespace

bool requestWorkingSet(std::size_t faces, EigenSolver solver, std::size_t listItems,
                       std::size_t listValues, std::size_t* bytes) {
    const std::size_t n = faces;
    Sum sum;
    sum.add(n, n, 2, 2);                         // the kernel's upper triangle, 2 N (N + 1)
    sum.add(n, n, sizeof(float), kRowOverhead);  // its rows: the candidate kernel
    if (solver == EigenSolver::TopK) {
        sum.add(n, n, sizeof(float), 0);       // normalised copy
        sum.add(n, n, 2 * sizeof(double), 0);  // dense solver's matrix and vectors
    } else {
        sum.add(n, n, 4, 4);               // packed upper triangle of doubles
        sum.add(n, n, sizeof(double), 0);  // rotations V
        sum.add(sizeof(double), n);        // eigenvalues
    }
    sum.add(n, (n + 3) / 4, sizeof(float), kRowOverhead);  // embedding
    sum.add(n, kStoredFace);                               // saved store
    sum.add(n, kScratchPerFace);
    sum.add(listItems, sizeof(clusterinfo) + 2 * kRowOverhead);
    sum.add(listValues, sizeof(float));
    // A sixteenth more for the allocator's rounding and the small buffers
    // counted nowhere above, so that a request just below the estimate fits.
    std::size_t counted = 0;
    if (!sum.result(&counted)) return false;
    sum.add(counted / 16);
    return sum.result(bytes);
}

bool clusterFeatureWorkingSet(std::size_t count, std::size_t loadedFaces, std::size_t* bytes) {
    Sum sum;
    sum.add(count, kStoredFace);
    sum.add(count, count, sizeof(float), kRowOverhead);  // kernel
    sum.add(loadedFaces, kStoredFace);                   // saved store
    sum.add(count, kScratchPerFace);
    return sum.result(bytes);
}
