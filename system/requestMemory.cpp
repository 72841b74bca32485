#include "system/requestMemory.h"

#include <cstdint>

namespace {

// See the header for what each term holds.
constexpr std::size_t kJacobiBytesPerFaceSquared = 2 + 4 + 4 + 8 + 4;
constexpr std::size_t kTopKBytesPerFaceSquared = 2 + 4 + 4 + 8 + 8 + 4;

}  // namespace

std::size_t bytesPerFaceSquared(EigenSolver solver) {
    return solver == EigenSolver::TopK ? kTopKBytesPerFaceSquared : kJacobiBytesPerFaceSquared;
}

bool requestWorkingSet(std::size_t faces, EigenSolver solver, std::size_t* bytes) {
    const std::size_t perSquare = bytesPerFaceSquared(solver);
    if (faces != 0 && faces > SIZE_MAX / faces) return false;
    const std::size_t squared = faces * faces;
    if (squared != 0 && squared > SIZE_MAX / perSquare) return false;
    const std::size_t quadratic = squared * perSquare;
    if (faces != 0 && faces > SIZE_MAX / kRequestBytesPerFace) return false;
    const std::size_t linear = faces * kRequestBytesPerFace;
    if (quadratic > SIZE_MAX - linear) return false;
    *bytes = quadratic + linear;
    return true;
}
