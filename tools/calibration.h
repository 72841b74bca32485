#ifndef FC_TOOLS_CALIBRATION_H
#define FC_TOOLS_CALIBRATION_H

// Calibration of the stand-in model's score map to features from another
// model: the engine's thresholds expect a score that puts different persons
// near or below 0.4 and the same person near 0.7; a model whose cosines sit
// elsewhere gets a map clamp(a * cosine + b, -1, 1) that moves them there.
//
// The persons of a labelled feature file are split in two halves with a
// fixed seed. a and b are fitted on the tuning half by maximising the BCubed
// F of the engine's own clustering (one request per candidate map), and both
// the plain cosine and the fitted map are scored on the test half, whose
// persons the fit never saw.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/featureFile.h"
#include "tools/pairScores.h"

namespace fctool {

/// The score map of the stand-in's initialisation text.
struct ScoreMap {
    bool plain = true;  ///< the plain cosine, "standin-v1"; a and b unused
    double a = 1.0;
    double b = 0.0;
};

/// The initialisation text of the map: "standin-v1", or
/// "standin-v1 cosine a=A b=B" with A and B in their shortest decimal form
/// (from std::to_chars, so the same on every platform and locale).
std::string modelConfigText(const ScoreMap& map);

/// The faces of some persons, each with its person's number.
struct LabelledSet {
    std::vector<FaceFeature> faces;
    std::map<int, int> personOfFace;  ///< face id -> person number
    std::size_t persons = 0;
};

/// Splits the persons (distinct labels) in two halves: the labels in their
/// sorted order are shuffled with the tool's XorShift64Star seeded by seed, and the
/// first half (the larger one for an odd count) is the tuning half. Faces
/// keep their order in the file. Person numbers are the labels' ranks.
/// @throws InputError "name: ..." with fewer than two persons.
void splitPersons(const LabelledFeatures& input, std::uint64_t seed, const std::string& name,
                  LabelledSet& tuning, LabelledSet& test);

/// How the fit's requests run: the engine's fast mode or the exact one,
/// and the threads of each request. A map fitted in one mode is meant for
/// clustering in that mode.
struct RequestMode {
    bool fast = false;
    int threads = 1;
};

/// Scores of one clustering request with the model text on a set.
/// @throws std::runtime_error when the engine refuses the text, a setting or
///         a call.
BCubedScores scoreRequest(const std::string& modelConfig, const LabelledSet& set,
                          const RequestMode& mode = {});

/// Called after every request of the fit with the requests done and the
/// total of the grid it belongs to ("coarse" or "fine").
using CalibrationProgress = std::function<void(const char* grid, int done, int total)>;

struct CalibrationResult {
    ScoreMap map;              ///< the fitted map; plain when nothing beat the plain cosine
    std::string fittedConfig;  ///< its initialisation text
    /// The initialisation text to use: fittedConfig when the fitted map beats
    /// the plain cosine on the test half too, else the plain cosine's
    /// (configToUse()).
    std::string modelConfig;
    BCubedScores tuningPlain, tuningFitted, testPlain, testFitted;
    int requests = 0;  ///< clustering requests of the fit
};

/// The configuration to use after a fit: the fitted map's text when its F on
/// the test half is strictly higher than the plain cosine's, else
/// "standin-v1" (a map fitted on the tuning half that does not help persons
/// it never saw would lower the scores of new ones).
std::string configToUse(const ScoreMap& fitted, const BCubedScores& testPlain,
                        const BCubedScores& testFitted);

/// Fits the map on tuning and scores plain and fitted maps on both halves.
/// The candidates are parametrised by a and the cosine x that the map sends
/// to 0.4 (the score of the engine's leader grouping): b = 0.4 - a x. The
/// coarse grid takes a in {1, 1.5, 2, 2.5, 3, 4} and x from -0.3 to 0.95 in
/// steps of 0.05; the fine grid five values of a from 0.85 to 1.17 times the
/// best and x within 0.04 of the best in steps of 0.01. Every candidate is
/// rounded to its text first and scored as that text; the plain cosine is a
/// candidate too. The best has the highest F on the tuning half; among equal
/// F the plain cosine, else the smallest a, and among those the middle x,
/// away from the edges of the plateau. The result is the same on every
/// platform, as the engine's results and the scores' sums are.
CalibrationResult calibrate(const LabelledSet& tuning, const LabelledSet& test,
                            const CalibrationProgress& progress, const RequestMode& mode = {});

}  // namespace fctool

#endif  // FC_TOOLS_CALIBRATION_H
