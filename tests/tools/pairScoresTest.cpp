/*
 * Scores cluster reports against a known truth by comparing pairs of faces. Each case gives a
 * report built with cluster() and the pair counts and ratios worked out by hand; pairScores gets
 * it together with a map from face id to person. A pair counts as predicted when both faces share
 * a cluster other than -1, and as correct when they also share a person.
 */
#include <gtest/gtest.h>

#include <map>

#include "tools/pairScores.h"

namespace fctool {
namespace {

// Takes the members by value and moves them in, so a braced list can be passed; the other fields
// keep their defaults.
ClusterRecord cluster(int id, std::vector<int> members) {
    ClusterRecord c;
    c.id = id;
    c.members = std::move(members);
    return c;
}

TEST(PairScores, CountsPairsAgainstTheTruth) {
    // Truth: faces 1, 2, 3 are person 0; 4, 5 person 1; 6 person 2.
    // True pairs: (1,2) (1,3) (2,3) (4,5) = 4.
    const std::map<int, int> truth = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 2}};
    // Precision is correct / predicted, recall correct / true pairs, fscore 2PR / (P + R). With
    // nothing predicted, precision is taken as 1, yet recall 0 still pulls fscore down to 0. In
    // the case of a face in two clusters, 3 + 6 pairs with 3 met twice leave 6.
    const struct {
        const char* what;
        ClusterReport report;
        std::size_t predicted;
        std::size_t correct;
        double precision;
        double recall;
        double fscore;
    } cases[] = {
        {"perfect",
         {cluster(0, {1, 2, 3}), cluster(1, {4, 5}), cluster(-1, {6})},
         4,
         4,
         1.0,
         1.0,
         1.0},
        {"all unclustered", {cluster(-1, {1, 2, 3, 4, 5, 6})}, 0, 0, 1.0, 0.0, 0.0},
        {"empty report: every face a singleton", {}, 0, 0, 1.0, 0.0, 0.0},
        // 15 pairs, 4 right: P = 4/15, R = 1, F = 2 (4/15) / (19/15) = 8/19.
        {"one big cluster", {cluster(0, {1, 2, 3, 4, 5, 6})}, 15, 4, 4.0 / 15.0, 1.0, 8.0 / 19.0},
        // (1,2) right, (3,4) wrong: P = 1/2, R = 1/4, F = 1/3.
        {"split and mixed",
         {cluster(0, {1, 2}), cluster(1, {3, 4}), cluster(-1, {5, 6})},
         2,
         1,
         0.5,
         0.25,
         1.0 / 3.0},
        // Face 3 in two clusters pairs with both; (1,2) counted once though met twice.
        {"face in two clusters",
         {cluster(0, {1, 2, 3}), cluster(1, {3, 4, 1, 2})},
         6,
         3,
         0.5,
         0.75,
         0.6},
        // Faces outside the truth (99) and repeated members do not count.
        {"unknown and repeated members",
         {cluster(0, {1, 99, 2, 2}), cluster(2, {4, 5})},
         2,
         2,
         1.0,
         0.5,
         2.0 / 3.0},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const PairScores s = pairScores(cases[i].report, truth);
        // The true pairs depend on the truth alone, so the number is the same for each report.
        EXPECT_EQ(s.truePairs, 4u) << cases[i].what;
        EXPECT_EQ(s.predictedPairs, cases[i].predicted) << cases[i].what;
        EXPECT_EQ(s.correctPairs, cases[i].correct) << cases[i].what;
        EXPECT_DOUBLE_EQ(s.precision, cases[i].precision) << cases[i].what;
        EXPECT_DOUBLE_EQ(s.recall, cases[i].recall) << cases[i].what;
        EXPECT_DOUBLE_EQ(s.fscore, cases[i].fscore) << cases[i].what;
    }
}

TEST(PairScores, AllSingletonTruthIsPerfectWhenNothingIsGrouped) {
    const std::map<int, int> truth = {{1, 0}, {2, 1}};
    // No pair is predicted and none is true, so both ratios would be 0 / 0; each is expected as 1,
    // not as NaN.
    const PairScores s = pairScores({cluster(-1, {1, 2})}, truth);
    EXPECT_EQ(s.truePairs, 0u);
    EXPECT_DOUBLE_EQ(s.precision, 1.0);
    EXPECT_DOUBLE_EQ(s.recall, 1.0);
    EXPECT_DOUBLE_EQ(s.fscore, 1.0);
}

}  // namespace
}  // namespace fctool
