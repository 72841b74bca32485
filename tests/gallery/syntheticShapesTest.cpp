/*
 * Draws a synthetic gallery for two model shapes and checks its score statistics against a table
 * of expected figures. Scores of face pairs are split by whether both faces belong to one person.
 * The features are also summed per person and normalised, so that persons can be compared with
 * each other. The last checks look at how unevenly the faces are spread over persons.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "common/syntheticFaces.h"

namespace {

// A plain dot product, which equals the cosine only when both vectors have unit length; b must be
// at least as long as a.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) s += static_cast<double>(a[j]) * b[j];
    return s;
}

struct Moments {
    double mean = 0.0;
    double spread = 0.0;
};

// The spread divides by the count, not the count less one. An empty list gives 0/0, a NaN, which
// fails any EXPECT_NEAR on it.
Moments moments(const std::vector<double>& v) {
    Moments m;
    for (double x : v) m.mean += x;
    m.mean /= static_cast<double>(v.size());
    for (double x : v) m.spread += (x - m.mean) * (x - m.mean);
    m.spread = std::sqrt(m.spread / static_cast<double>(v.size()));
    return m;
}

// The scores of the shapes have the figures measured on real embeddings of
// each model: face pairs of one person and of two, and the cosines between
// two persons' mean features (persons of two faces or more).
TEST(SyntheticShapes, ScoresHaveTheModelsFigures) {
    const struct {
        const synthetic::Shape& shape;
        double same, sameSpread, other, otherSpread, means, means99;
    } cases[] = {
        {synthetic::kModelA, 0.70, 0.13, 0.00, 0.17, 0.00, 0.40},
        {synthetic::kModelB, 0.73, 0.08, 0.43, 0.08, 0.52, 0.71},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto& c = cases[i];
        const std::vector<synthetic::Face> faces = synthetic::gallery(1500, c.shape, 3);
        std::vector<double> same, other;
        // Starting b after a takes each pair once and keeps a face from being scored against
        // itself, which would raise the same-person mean.
        for (std::size_t a = 0; a < faces.size(); ++a)
            for (std::size_t b = a + 1; b < faces.size(); ++b)
                (faces[a].person == faces[b].person ? same : other)
                    .push_back(cosine(faces[a].feature, faces[b].feature));
        std::map<int, std::vector<double>> sums;
        std::map<int, int> sizes;
        for (const synthetic::Face& f : faces) {
            std::vector<double>& s = sums[f.person];
            s.resize(f.feature.size());
            for (std::size_t j = 0; j < s.size(); ++j) s[j] += f.feature[j];
            ++sizes[f.person];
        }
        std::vector<std::vector<float>> means;
        int singles = 0;
        for (const auto& [p, s] : sums) {
            // Counted before the skip below, since persons of one face add to singles but give no
            // mean.
            singles += sizes[p] == 1;
            if (sizes[p] < 2) continue;
            double norm = 0.0;
            for (double x : s) norm += x * x;
            std::vector<float> m;
            // Scaling to unit length makes the division by the face count needless and lets
            // cosine() work on the means.
            for (double x : s) m.push_back(static_cast<float>(x / std::sqrt(norm)));
            means.push_back(m);
        }
        std::vector<double> meanCosines;
        for (std::size_t a = 0; a < means.size(); ++a)
            for (std::size_t b = a + 1; b < means.size(); ++b)
                meanCosines.push_back(cosine(means[a], means[b]));
        // The percentile below is read by position, so the order matters: of 200 values it takes
        // index 198.
        std::sort(meanCosines.begin(), meanCosines.end());
        const Moments s = moments(same), o = moments(other), m = moments(meanCosines);
        const double m99 = meanCosines[meanCosines.size() * 99 / 100];
        std::printf("%s: same %.3f +- %.3f, other %.3f +- %.3f, means %.3f (99th %.3f)\n",
                    c.shape.name, s.mean, s.spread, o.mean, o.spread, m.mean, m99);
        EXPECT_NEAR(s.mean, c.same, 0.02) << "case " << i;
        EXPECT_NEAR(s.spread, c.sameSpread, 0.02) << "case " << i;
        EXPECT_NEAR(o.mean, c.other, 0.02) << "case " << i;
        EXPECT_NEAR(o.spread, c.otherSpread, 0.02) << "case " << i;
        EXPECT_NEAR(m.mean, c.means, 0.03) << "case " << i;
        EXPECT_NEAR(m99, c.means99, 0.03) << "case " << i;
        // Uneven persons, about half of them single faces.
        EXPECT_GT(singles, static_cast<int>(sums.size()) * 2 / 5) << "case " << i;
        int largest = 0;
        for (const auto& [p, n] : sizes) largest = std::max(largest, n);
        EXPECT_GT(largest, 12) << "case " << i;
    }
}

}  // namespace
