// Score map words and feature matching, the same for both models, so that a
// map fitted on one model's features (the tool's calibrate) means the same
// on the other.

#include "model/scoreMap.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace model {

namespace {

constexpr int kLanes = 8;  // interleaved partial sums of the matching loop
static_assert(kFeatureLength % kLanes == 0, "the lanes split the feature evenly");

// A finite decimal number filling the whole token. from_chars reads the
// same way under every locale and rounds correctly, so a text means the same
// double on every platform.
bool parseNumber(std::string_view token, double& value) {
    const char* end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, value, std::chars_format::general);
    return !token.empty() && ec == std::errc() && ptr == end && std::isfinite(value);
}

// Dot product of two features in kLanes interleaved partial sums, lane l
// summing elements l, l + kLanes, ... in ascending order, then folded
// pairwise: ((0+1)+(2+3)) + ((4+5)+(6+7)). The lanes are independent, so the
// compiler keeps them in vector registers without reassociating anything,
// and the result is the same with or without vector instructions.
float dot(const float* x, const float* y) {
    float lanes[kLanes] = {};
    for (int i = 0; i < kFeatureLength; i += kLanes)
        for (int l = 0; l < kLanes; ++l) lanes[l] += x[i + l] * y[i + l];
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
           ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

}  // namespace

bool splitWords(std::string_view rest, std::vector<std::string_view>& words) {
    words.clear();
    if (rest.empty()) return true;
    if (rest[0] != ' ') return false;
    rest.remove_prefix(1);
    for (;;) {
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        if (word.empty()) return false;
        words.push_back(word);
        if (space == std::string_view::npos) return true;
        rest.remove_prefix(space + 1);
    }
}

WordResult takeScoreWord(std::string_view word, ScoreMap& map) {
    if (word.size() < 2 || word[1] != '=' || (word[0] != 'a' && word[0] != 'b'))
        return WordResult::kOther;
    bool& seen = word[0] == 'a' ? map.seenA : map.seenB;
    double& value = word[0] == 'a' ? map.a : map.b;
    if (seen || !parseNumber(word.substr(2), value)) return WordResult::kBad;
    seen = true;
    map.mapped = true;
    return WordResult::kTaken;
}

float matchFeatures(const float* a, const float* b, const ScoreMap& map) {
    // dot(a, b) == dot(b, a) lane by lane, and the lengths only meet in the
    // product aa * bb, so m(a, b) == m(b, a) bit for bit.
    const float ab = dot(a, b);
    const float aa = dot(a, a);
    const float bb = dot(b, b);

    // Non-finite input (or squares beyond float) and zero-length vectors have
    // no direction to compare: they score 0. NaN fails the finiteness test.
    if (!std::isfinite(ab) || !std::isfinite(aa) || !std::isfinite(bb)) return 0.0f;
    if (aa == 0.0f || bb == 0.0f) return 0.0f;

    // The lengths combine in double, where their product cannot overflow.
    const double m =
        static_cast<double>(ab) / std::sqrt(static_cast<double>(aa) * static_cast<double>(bb));
    const double cosine = std::fmin(1.0, std::fmax(-1.0, m));
    if (!map.mapped) return static_cast<float>(cosine);
    // In double, one rounding per operation (built without contraction), then
    // one rounding to float; m(a, b) == m(b, a) still, as both see the same
    // cosine.
    const double mapped = map.a * cosine + map.b;
    return static_cast<float>(std::fmin(1.0, std::fmax(-1.0, mapped)));
}

}  // namespace model
