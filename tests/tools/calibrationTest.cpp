#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/calibration.h"
#include "tools/featureFile.h"
#include "tools/inputError.h"
#include "tools/pairScores.h"
#include "tools/prng.h"

namespace fctool {
namespace {

// A unit vector of kFeatureLength roughly Gaussian values (sums of four
// uniforms), from the tool's own generator.
std::vector<double> randomDirection(XorShift64Star& prng) {
    std::vector<double> v(kFeatureLength);
    double squares = 0.0;
    for (double& x : v) {
        x = prng.unit() + prng.unit() + prng.unit() + prng.unit() - 2.0;
        squares += x * x;
    }
    for (double& x : v) x /= std::sqrt(squares);
    return v;
}

// Labelled faces of a model whose scores are shifted up: every feature
// shares one direction with weight shared, which distorts the cosines c of
// the rest by the affine map c -> shared + (1 - shared) c. Persons come in
// groups that share part of their direction (weight group), so that some
// different persons are closer than others, and each face gets its own
// share of the person's direction (own, varied by ownSpread).
struct Shape {
    double shared;
    double own;
    double ownSpread;
    double group;
    int groups;
};

// Same person about 0.74 +- 0.07, different persons about 0.43 +- 0.06.
constexpr Shape kShifted{0.42, 0.33, 0.5, 0.45, 8};
// No shift: different persons near 0, the scale the engine expects.
constexpr Shape kUnshifted{0.0, 0.75, 0.2, 0.0, 1};

void normalise(std::vector<double>& v) {
    double squares = 0.0;
    for (double x : v) squares += x * x;
    for (double& x : v) x /= std::sqrt(squares);
}

LabelledFeatures labelledFaces(int persons, int facesPerPerson, std::uint64_t seed,
                               const Shape& shape) {
    XorShift64Star prng(seed);
    const std::vector<double> shared = randomDirection(prng);
    std::vector<std::vector<double>> groups;
    for (int g = 0; g < shape.groups; ++g) groups.push_back(randomDirection(prng));
    LabelledFeatures out;
    for (int p = 0; p < persons; ++p) {
        std::vector<double> person = randomDirection(prng);
        for (int k = 0; k < kFeatureLength; ++k) {
            person[k] = std::sqrt(shape.group) * groups[p % shape.groups][k] +
                        std::sqrt(1.0 - shape.group) * person[k];
        }
        normalise(person);
        for (int f = 0; f < facesPerPerson; ++f) {
            const std::vector<double> own = randomDirection(prng);
            const double weight = shape.own * (1.0 + shape.ownSpread * prng.between(-1.0, 1.0));
            FaceFeature face;
            face.id = p * 100 + f;
            for (int k = 0; k < kFeatureLength; ++k) {
                face.feature.push_back(static_cast<float>(
                    std::sqrt(shape.shared) * shared[k] + std::sqrt(weight) * person[k] +
                    std::sqrt(1.0 - shape.shared - weight) * own[k]));
            }
            out.faces.push_back(face);
            out.persons.push_back("person-" + std::to_string(p));
        }
    }
    return out;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int k = 0; k < kFeatureLength; ++k) {
        ab += double(a[k]) * b[k];
        aa += double(a[k]) * a[k];
        bb += double(b[k]) * b[k];
    }
    return ab / std::sqrt(aa * bb);
}

// Mean cosine of the pairs of one person (same) and of two persons.
void meanCosines(const LabelledFeatures& input, double& same, double& different) {
    double sums[2] = {0.0, 0.0};
    int counts[2] = {0, 0};
    for (std::size_t i = 0; i < input.faces.size(); ++i) {
        for (std::size_t j = i + 1; j < input.faces.size(); ++j) {
            const int k = input.persons[i] == input.persons[j] ? 0 : 1;
            sums[k] += cosine(input.faces[i].feature, input.faces[j].feature);
            ++counts[k];
        }
    }
    same = sums[0] / counts[0];
    different = sums[1] / counts[1];
}

TEST(Calibration, FitBringsShiftedScoresBackToTheEnginesScale) {
    const LabelledFeatures input = labelledFaces(48, 8, 7, kShifted);
    double same = 0.0, different = 0.0;
    meanCosines(input, same, different);
    ASSERT_NEAR(same, 0.73, 0.03) << "the data has the shape it is made for";
    ASSERT_NEAR(different, 0.43, 0.03);

    LabelledSet tuning, test;
    splitPersons(input, 1, "labelled.txt", tuning, test);
    const CalibrationResult result = calibrate(tuning, test, nullptr);
    ASSERT_FALSE(result.map.plain) << result.modelConfig;

    // The known map: it sends the two means to where the engine's thresholds
    // expect a model's scores, 0.7 for one person and 0 for two.
    ScoreMap known;
    known.plain = false;
    known.a = 0.7 / (same - different);
    known.b = -different * known.a;
    EXPECT_NEAR(result.map.a * same + result.map.b, 0.7, 0.25) << result.modelConfig;
    EXPECT_NEAR(result.map.a * different + result.map.b, 0.0, 0.25) << result.modelConfig;

    // On the persons the fit never saw: far above the plain cosine, and as
    // good as the known map.
    const BCubedScores knownScores = scoreRequest(modelConfigText(known), test);
    EXPECT_GT(result.testFitted.fscore, 0.9);
    EXPECT_GT(result.testFitted.fscore, result.testPlain.fscore + 0.2);
    EXPECT_GE(result.testFitted.fscore, knownScores.fscore - 0.03);
    EXPECT_GE(result.tuningFitted.fscore, result.tuningPlain.fscore);
    // What is reported is what the printed text gives.
    EXPECT_EQ(result.modelConfig, result.fittedConfig);
    const BCubedScores again = scoreRequest(result.modelConfig, test);
    EXPECT_EQ(again.fscore, result.testFitted.fscore);
    EXPECT_GT(result.requests, 150);
}

// The fit's requests in the fast mode, on two threads: the shifted scores are
// brought back just as well, and the printed text gives what is reported.
TEST(Calibration, FastModeFitAlsoRecoversTheScale) {
    const LabelledFeatures input = labelledFaces(48, 8, 7, kShifted);
    LabelledSet tuning, test;
    splitPersons(input, 1, "labelled.txt", tuning, test);
    const RequestMode fast{true, 2};
    const CalibrationResult result = calibrate(tuning, test, nullptr, fast);
    ASSERT_FALSE(result.map.plain) << result.modelConfig;
    EXPECT_GT(result.testFitted.fscore, 0.9);
    EXPECT_GT(result.testFitted.fscore, result.testPlain.fscore + 0.2);
    EXPECT_EQ(scoreRequest(result.modelConfig, test, fast).fscore, result.testFitted.fscore);
}

// A fitted map that does not beat the plain cosine on the test half is not
// the configuration to use (the model-A dev set: 0.935 against 0.947).
TEST(Calibration, FittedMapLosingOnTheTestHalfGivesThePlainCosine) {
    ScoreMap fitted;
    fitted.plain = false;
    fitted.a = 1.5;
    fitted.b = -0.2;
    const auto f = [](double fscore) {
        BCubedScores s;
        s.fscore = fscore;
        return s;
    };
    const struct {
        bool plain;
        double testPlain, testFitted;
        const char* config;
    } cases[] = {
        {false, 0.947, 0.935, "standin-v1"},                      // lower: the plain cosine
        {false, 0.900, 0.900, "standin-v1"},                      // equal: no gain, plain
        {false, 0.700, 0.950, "standin-v1 cosine a=1.5 b=-0.2"},  // higher: the fit
        {true, 0.700, 0.950, "standin-v1"},                       // nothing fitted
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ScoreMap map = fitted;
        map.plain = cases[i].plain;
        EXPECT_EQ(configToUse(map, f(cases[i].testPlain), f(cases[i].testFitted)), cases[i].config)
            << "case " << i;
    }
}

TEST(Calibration, PlainCosineIsKeptWhenNoMapBeatsIt) {
    const LabelledFeatures input = labelledFaces(12, 6, 3, kUnshifted);
    LabelledSet tuning, test;
    splitPersons(input, 1, "labelled.txt", tuning, test);
    const CalibrationResult result = calibrate(tuning, test, nullptr);
    EXPECT_TRUE(result.map.plain);
    EXPECT_EQ(result.modelConfig, "standin-v1");
    EXPECT_EQ(result.tuningPlain.fscore, 1.0);
    EXPECT_EQ(result.testFitted.fscore, result.testPlain.fscore);
}

TEST(Calibration, PersonsSplitInSeededHalvesKeepingEveryFace) {
    LabelledFeatures input;
    const char* labels[] = {"c", "a", "b", "a", "e", "d", "c", "e", "e"};
    for (int i = 0; i < 9; ++i) {
        FaceFeature face;
        face.id = 10 + i;
        face.feature.assign(kFeatureLength, 1.0f);
        face.line = i;
        input.faces.push_back(face);
        input.persons.push_back(labels[i]);
    }
    std::map<int, std::string> firstHalves;
    for (int seed : {1, 2, 3, 4, 1}) {
        LabelledSet tuning, test;
        splitPersons(input, seed, "f", tuning, test);
        EXPECT_EQ(tuning.persons, 3u) << "seed " << seed << ": the larger half tunes";
        EXPECT_EQ(test.persons, 2u) << "seed " << seed;
        EXPECT_EQ(tuning.faces.size() + test.faces.size(), input.faces.size());
        std::map<std::string, int> halfOfPerson;
        std::string first;
        for (const LabelledSet* half : {&tuning, &test}) {
            for (std::size_t i = 0; i + 1 < half->faces.size(); ++i)
                EXPECT_LT(half->faces[i].line, half->faces[i + 1].line) << "file order kept";
            for (const FaceFeature& face : half->faces) {
                const std::string& label = input.persons[face.id - 10];
                const auto [it, fresh] = halfOfPerson.emplace(label, half == &tuning);
                EXPECT_EQ(it->second, half == &tuning) << "seed " << seed << ": " << label;
                if (half == &tuning && fresh) first += label;
            }
        }
        const auto [it, fresh] = firstHalves.emplace(seed, first);
        EXPECT_EQ(it->second, first) << "seed " << seed << " splits the same way again";
    }
    std::set<std::string> distinct;
    for (const auto& [seed, half] : firstHalves) distinct.insert(half);
    EXPECT_GT(distinct.size(), 1u) << "another seed, another split";

    LabelledFeatures one;
    one.faces = {input.faces[0], input.faces[1]};
    one.persons = {"x", "x"};
    LabelledSet tuning, test;
    try {
        splitPersons(one, 1, "f.txt", tuning, test);
        FAIL() << "no error";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "f.txt: calibration needs faces of at least two persons, found 1");
    }
}

TEST(Calibration, ConfigurationTextIsShortAndAccepted) {
    const struct {
        ScoreMap map;
        const char* text;
    } cases[] = {
        {ScoreMap{}, "standin-v1"},
        {ScoreMap{false, 2.0, -0.76}, "standin-v1 cosine a=2 b=-0.76"},
        {ScoreMap{false, 1.5, 0.0}, "standin-v1 cosine a=1.5 b=0"},
        {ScoreMap{false, 3.25, -1.6125}, "standin-v1 cosine a=3.25 b=-1.613"},  // 4 digits
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(modelConfigText(cases[i].map), cases[i].text) << "case " << i;
        LabelledSet two;
        FaceFeature face;
        face.id = 1;
        face.feature.assign(kFeatureLength, 1.0f);
        face.line = 1;
        two.faces = {face};
        two.personOfFace = {{1, 0}};
        EXPECT_NO_THROW(scoreRequest(cases[i].text, two)) << "case " << i;
    }
}

// Expected values worked by hand: persons A = {1, 2, 3}, B = {4, 5}.
TEST(BCubed, ScoresPerFaceAgainstThePersons) {
    const std::map<int, int> persons = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}};
    const auto c = [](int id, std::vector<int> members) {
        ClusterRecord r;
        r.id = id;
        r.members = std::move(members);
        return r;
    };
    const struct {
        ClusterReport report;
        double precision, recall, unclustered;
    } cases[] = {
        // A's 1, 2 with B's 4; 3 and 5 alone: P (2/3+2/3+1/3+1+1)/5, R (2/3+2/3+1/2+1/3+1/2)/5
        {{c(-1, {3, 5}), c(0, {1, 2, 4})}, 11.0 / 15, 8.0 / 15, 0.4},
        {{c(0, {1, 2, 3}), c(1, {4, 5})}, 1.0, 1.0, 0.0},
        // All in one: P (3 * 3/5 + 2 * 2/5) / 5
        {{c(0, {1, 2, 3, 4, 5})}, 13.0 / 25, 1.0, 0.0},
        // Face 5 absent and 9 unknown: 5 alone; 9 is not scored
        {{c(0, {1, 2, 3, 9}), c(1, {4})}, 1.0, (3.0 + 0.5 + 0.5) / 5, 0.2},
        // A face in two clusters counts in the first
        {{c(0, {1, 2, 3}), c(1, {4, 5, 1})}, 1.0, 1.0, 0.0},
        {{}, 1.0, (1.0 / 3 * 3 + 0.5 * 2) / 5, 1.0},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const BCubedScores s = bcubedScores(cases[i].report, persons);
        EXPECT_DOUBLE_EQ(s.precision, cases[i].precision) << "case " << i;
        EXPECT_DOUBLE_EQ(s.recall, cases[i].recall) << "case " << i;
        EXPECT_DOUBLE_EQ(s.fscore, 2 * s.precision * s.recall / (s.precision + s.recall));
        EXPECT_DOUBLE_EQ(s.unclustered, cases[i].unclustered) << "case " << i;
        EXPECT_EQ(s.faces, 5u);
    }
}

}  // namespace
}  // namespace fctool
