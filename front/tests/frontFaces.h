#ifndef FC_FRONT_TESTS_FRONTFACES_H
#define FC_FRONT_TESTS_FRONTFACES_H

// What the front's tests share: faces of a few persons, and a cluster list
// as text to compare.

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "front/EngineFront.h"

namespace fcfront {

/// faces features of `persons` persons in turn: each a fixed pattern plus a
/// small per-image wave (shifted by shift), so that the stand-in model's
/// cosine groups them by person.
inline std::vector<float> personFaces(int persons, int faces, int shift) {
    std::vector<float> f(static_cast<std::size_t>(faces) * kFeatureLength);
    for (int i = 0; i < faces; ++i) {
        const int person = i % persons;
        for (int k = 0; k < kFeatureLength; ++k) {
            f[static_cast<std::size_t>(i) * kFeatureLength + k] =
                static_cast<float>(std::cos(0.37 * (person + 1) * k + person) +
                                   0.15 * std::sin(0.11 * (i + shift) * k));
        }
    }
    return f;
}

/// "id:member,member, " per cluster.
inline std::string summary(const std::vector<Cluster>& clusters) {
    std::string s;
    for (const Cluster& c : clusters) {
        s += std::to_string(c.id) + ":";
        for (int m : c.members) s += std::to_string(m) + ",";
        s += " ";
    }
    return s;
}

}  // namespace fcfront

#endif  // FC_FRONT_TESTS_FRONTFACES_H
