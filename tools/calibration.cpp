#include "tools/calibration.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "tools/engineSession.h"
#include "tools/inputError.h"
#include "tools/prng.h"

namespace fctool {
namespace {

constexpr double kLeaderScore = 0.4;   // score of the engine's leader grouping (kernel 0.7)
constexpr int kSignificantDigits = 4;  // of a and b in the printed text
constexpr double kCoarseScales[] = {1.0, 1.5, 2.0, 2.5, 3.0, 4.0};
constexpr double kCoarseFirstCosine = -0.3;
constexpr double kCoarseCosineStep = 0.05;
constexpr int kCoarseCosines = 26;  // -0.3 .. 0.95
constexpr double kFineScaleFactors[] = {0.85, 0.93, 1.0, 1.08, 1.17};
constexpr double kFineCosineStep = 0.01;
constexpr int kFineCosineReach = 4;  // steps either side of the best

std::string number(double value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value,
                                         std::chars_format::general, kSignificantDigits);
    return ec == std::errc() ? std::string(text, end) : std::string("0");
}

// The map of a candidate, rounded to the digits of its text, so that the map
// scored is the one the text gives.
ScoreMap candidate(double a, double cosine) {
    ScoreMap map;
    map.plain = false;
    const std::string aText = number(a);
    const std::string bText = number(kLeaderScore - a * cosine);
    std::from_chars(aText.data(), aText.data() + aText.size(), map.a);
    std::from_chars(bText.data(), bText.data() + bText.size(), map.b);
    return map;
}

struct Candidate {
    ScoreMap map;
    double a = 0.0;       // unrounded, for the fine grid
    double cosine = 0.0;  // the x of the map; unused for the plain one
    BCubedScores scores;
};

// The best of a grid: the highest F; among equals the plain cosine, else the
// smallest a, and among those the middle x, away from the edges of the
// plateau where a threshold sits closest to one of the two score groups.
Candidate bestOf(const std::vector<Candidate>& grid) {
    double top = -1.0;
    for (const Candidate& c : grid) top = std::max(top, c.scores.fscore);
    std::vector<const Candidate*> tied;
    for (const Candidate& c : grid) {
        if (c.scores.fscore != top) continue;
        if (c.map.plain) return c;
        if (!tied.empty() && c.a > tied.front()->a) continue;
        if (!tied.empty() && c.a < tied.front()->a) tied.clear();
        tied.push_back(&c);
    }
    return *tied[(tied.size() - 1) / 2];  // the grid runs x ascending
}

class Fit {
public:
    Fit(const LabelledSet& tuning, const CalibrationProgress& progress, const RequestMode& mode)
        : m_tuning(tuning), m_progress(progress), m_mode(mode) {}

    /// Scores the candidates (plain, or a and x) and returns the best.
    Candidate grid(const char* name, const std::vector<Candidate>& candidates) {
        std::vector<Candidate> scored;
        for (Candidate c : candidates) {
            c.scores = scoreRequest(modelConfigText(c.map), m_tuning, m_mode);
            scored.push_back(c);
            ++m_requests;
            if (m_progress)
                m_progress(name, static_cast<int>(scored.size()),
                           static_cast<int>(candidates.size()));
        }
        return bestOf(scored);
    }

    int requests() const { return m_requests; }

private:
    const LabelledSet& m_tuning;
    const CalibrationProgress& m_progress;
    const RequestMode m_mode;
    int m_requests = 0;
};

Candidate mapped(double a, double cosine) { return Candidate{candidate(a, cosine), a, cosine, {}}; }

}  // namespace

std::string modelConfigText(const ScoreMap& map) {
    if (map.plain) return "standin-v1";
    return "standin-v1 cosine a=" + number(map.a) + " b=" + number(map.b);
}

void splitPersons(const LabelledFeatures& input, std::uint64_t seed, const std::string& name,
                  LabelledSet& tuning, LabelledSet& test) {
    const std::set<std::string> distinct(input.persons.begin(), input.persons.end());
    if (distinct.size() < 2) {
        throw InputError(name + ": calibration needs faces of at least two persons, found " +
                         std::to_string(distinct.size()));
    }
    std::vector<std::string> order(distinct.begin(), distinct.end());
    XorShift64Star prng(seed);
    for (std::size_t i = order.size() - 1; i > 0; --i) {  // Fisher-Yates
        const auto j = static_cast<std::size_t>(prng.nextBits() % (i + 1));
        std::swap(order[i], order[j]);
    }
    const std::size_t tuningPersons = (order.size() + 1) / 2;
    std::map<std::string, std::size_t> rankOf;
    for (std::size_t i = 0; i < order.size(); ++i) rankOf[order[i]] = i;

    tuning = LabelledSet{};
    test = LabelledSet{};
    tuning.persons = tuningPersons;
    test.persons = order.size() - tuningPersons;
    for (std::size_t i = 0; i < input.faces.size(); ++i) {
        const std::size_t rank = rankOf.at(input.persons[i]);
        LabelledSet& half = rank < tuningPersons ? tuning : test;
        half.faces.push_back(input.faces[i]);
        half.personOfFace[input.faces[i].id] = static_cast<int>(rank);
    }
}

BCubedScores scoreRequest(const std::string& modelConfig, const LabelledSet& set,
                          const RequestMode& mode) {
    EngineSession session(modelConfig);
    session.configure(mode.fast, mode.threads, nullptr, nullptr);
    session.cluster(set.faces, nullptr);
    return bcubedScores(session.report(), set.personOfFace);
}

CalibrationResult calibrate(const LabelledSet& tuning, const LabelledSet& test,
                            const CalibrationProgress& progress, const RequestMode& mode) {
    Fit fit(tuning, progress, mode);
    std::vector<Candidate> coarse{Candidate{}};
    for (const double a : kCoarseScales) {
        for (int i = 0; i < kCoarseCosines; ++i)
            coarse.push_back(mapped(a, kCoarseFirstCosine + kCoarseCosineStep * i));
    }
    Candidate best = fit.grid("coarse", coarse);

    if (!best.map.plain) {
        std::vector<Candidate> fine;
        for (const double factor : kFineScaleFactors) {
            for (int i = -kFineCosineReach; i <= kFineCosineReach; ++i)
                fine.push_back(mapped(best.a * factor, best.cosine + kFineCosineStep * i));
        }
        const Candidate refined = fit.grid("fine", fine);
        // The coarse best is in the fine grid too, but ties there may pick
        // another of equal F.
        if (refined.scores.fscore >= best.scores.fscore) best = refined;
    }

    CalibrationResult result;
    result.map = best.map;
    result.fittedConfig = modelConfigText(result.map);
    result.requests = fit.requests();
    const std::string plain = modelConfigText(ScoreMap{});
    result.tuningPlain = scoreRequest(plain, tuning, mode);
    result.tuningFitted = best.scores;
    result.testPlain = scoreRequest(plain, test, mode);
    result.testFitted = scoreRequest(result.fittedConfig, test, mode);
    result.modelConfig = configToUse(result.map, result.testPlain, result.testFitted);
    return result;
}

std::string configToUse(const ScoreMap& fitted, const BCubedScores& testPlain,
                        const BCubedScores& testFitted) {
    const bool wins = !fitted.plain && testFitted.fscore > testPlain.fscore;
    return modelConfigText(wins ? fitted : ScoreMap{});
}

}  // namespace fctool
