#ifndef FC_MODEL_SCOREMAP_H
#define FC_MODEL_SCOREMAP_H

// The score map both models share: its words in an initialisation text and
// the matching of two features through it.

#include <string_view>
#include <vector>

namespace model {

constexpr int kFeatureLength = 256;  // floats of every model's feature

/// clamp(a * cosine + b, -1, 1), or the plain cosine.
struct ScoreMap {
    bool mapped = false;  // false: the plain cosine, bit for bit
    double a = 1.0;
    double b = 0.0;
    bool seenA = false;  // while parsing: each key at most once
    bool seenB = false;
};

/// Splits the words that follow a model's first word: rest is empty, or a
/// single space and then words separated by single spaces. False when a word
/// is empty (a doubled, leading or trailing blank).
bool splitWords(std::string_view rest, std::vector<std::string_view>& words);

/// What takeScoreWord made of a word.
enum class WordResult {
    kOther,  // neither a= nor b=: the caller's word
    kTaken,  // read into the map
    kBad,    // a repeated key, or a value that is not a finite decimal number
};

/// Reads "a=A" or "b=B" into map and sets map.mapped. A and B are read with
/// std::from_chars (locale-independent, correctly rounded; no '+', hex, inf
/// or nan).
WordResult takeScoreWord(std::string_view word, ScoreMap& map);

/// Similarity of two 256-float features: their cosine (three dot products
/// in 8 interleaved lanes, folded pairwise, in float; the quotient in
/// double, clamped to [-1, 1]), through the map when it is mapped (in
/// double, then clamped), rounded to float once. 0 when a vector has length
/// 0, a value is not finite or a sum of squares overflows float.
/// m(a, b) == m(b, a) bit for bit.
float matchFeatures(const float* a, const float* b, const ScoreMap& map);

}  // namespace model

#endif  // FC_MODEL_SCOREMAP_H
