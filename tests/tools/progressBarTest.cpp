/*
 * Compares whole progress lines as text, covering the bar, the percentage padded to three places
 * and the stage name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tools/progressBar.h"

namespace fctool {
namespace {

TEST(ProgressLine, FillsTheBarByTheFractionDone) {
    const std::string empty(kProgressBarWidth, '.');
    const std::string full(kProgressBarWidth, '#');
    // The fixed 20 dots complete the bar only while kProgressBarWidth is 40.
    const std::string half = std::string(kProgressBarWidth / 2, '#') + empty.substr(0, 20);
    const struct {
        int stage;
        float fraction;
        std::string line;
    } cases[] = {
        {0, 0.0f, "[" + empty + "]   0% kernel"},
        {2, 0.5f, "[" + half + "]  50% spectral"},
        {5, 1.0f, "[" + full + "] 100% merge"},
        {3, 1.5f, "[" + full + "] 100% split/merge"},  // clamped
        {1, -0.2f, "[" + empty + "]   0% grouping"},
        {4, std::nanf(""), "[" + empty + "]   0% pruning"},
        {9, 0.0f, "[" + empty + "]   0% "},  // an unknown stage has no name
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(progressLine(cases[i].stage, cases[i].fraction), cases[i].line) << "case " << i;
}

}  // namespace
}  // namespace fctool
