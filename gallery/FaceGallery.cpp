#include "gallery/FaceGallery.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

#include "engine/FaceRecognition.h"

namespace fcgallery {
namespace {

// A cluster of the engine's result whose person is created when the first
// face lands in it.
constexpr int kPending = -3;
// No member bar: the gallery holds too few clustered faces to set one.
constexpr int kNoBar = -1;
// A face the engine put into a handed-back person that does not meet its
// feature at the member bar.
constexpr int kRefused = -4;

bool finiteFeature(const std::vector<float>& f) {
    if (f.size() != static_cast<std::size_t>(kFeatureLength)) return false;
    return std::all_of(f.begin(), f.end(), [](float x) { return std::isfinite(x); });
}

// The engine takes features through non-const pointers but only reads them.
float* engineFeature(const std::vector<float>& f) { return const_cast<float*>(f.data()); }

// Features side by side, as the engine's many-pair scoring reads them.
class Packed {
public:
    void add(const std::vector<float>& f) { m_values.insert(m_values.end(), f.begin(), f.end()); }
    std::size_t size() const { return m_values.size() / kFeatureLength; }
    float* at(std::size_t i) { return m_values.data() + i * kFeatureLength; }

private:
    std::vector<float> m_values;
};

// Scores of probe against count packed features from others: what
// itf_tov_compareFeature gives pair by pair (-1 for each when the engine
// refuses the call, as it would refuse each pair), in one engine call.
void scoreMany(FaceRecognition& engine, const std::vector<float>& probe, float* others,
               std::size_t count, std::vector<int>& scores) {
    scores.resize(count);
    if (count == 0) return;
    if (engine.itf_tov_compareFeatures(engineFeature(probe), others, static_cast<int>(count),
                                       scores.data()) < 0)
        std::fill(scores.begin(), scores.end(), -1);
}

// After a refused request the engine may still hold the loaded faces; a
// one-feature representative request discards them.
void emptyEngineStore(FaceRecognition& engine, const std::vector<float>& anyFeature) {
    std::free(engine.itf_tov_getClusterFeature(engineFeature(anyFeature), 1));
}

std::string mebibytes(double bytes) {
    if (!std::isfinite(bytes)) return "more than the address space";
    constexpr double kMiB = 1024.0 * 1024.0;
    return std::to_string(static_cast<unsigned long long>(std::ceil(bytes / kMiB))) + " MiB";
}

// Bytes as a report holds them: SIZE_MAX for what size_t cannot count.
std::size_t reportBytes(double bytes) {
    constexpr double kMost = static_cast<double>(std::numeric_limits<std::size_t>::max());
    return bytes >= kMost ? std::numeric_limits<std::size_t>::max()
                          : static_cast<std::size_t>(bytes);
}

// The engine's cluster list copied out: the member lists of the clusters with
// an id of 0 or more, in the engine's order; the engine's arrays released.
std::vector<std::vector<int>> readClusters(FaceRecognition& engine) {
    itf_tov_clusterinfo list{0, nullptr};
    const int count = engine.itf_tov_getClusterInfo(&list);
    struct Release {
        FaceRecognition& engine;
        itf_tov_clusterinfo& list;
        ~Release() { engine.itf_tov_releaseClusterInfo(&list); }
    } release{engine, list};
    if (count < 0) throw GalleryError("the engine could not hand back its clusters (memory)");
    std::vector<std::vector<int>> clusters;
    for (int i = 0; i < list.count; ++i) {
        const itf_tov_clusteritem& item = list.items[i];
        if (item.id < 0 || item.memberCount <= 0) continue;
        clusters.emplace_back(item.members, item.members + item.memberCount);
    }
    return clusters;
}

}  // namespace

// ---- queries

std::vector<PersonView> FaceGallery::persons() const {
    std::vector<PersonView> out;
    for (const auto& [id, p] : m_persons) out.push_back(person(id));
    return out;
}

PersonView FaceGallery::person(int id) const {
    const int r = resolve(id);
    const Person& p = existing(r);
    PersonView v;
    v.id = r;
    v.label = p.label;
    v.faces = p.members;
    if (!p.members.empty()) v.feature = meanFeature(p);
    return v;
}

std::vector<int> FaceGallery::unclustered() const {
    return std::vector<int>(m_unclustered.begin(), m_unclustered.end());
}

std::vector<std::pair<int, int>> FaceGallery::faceAssignments() const {
    std::vector<std::pair<int, int>> out;
    out.reserve(m_faces.size());
    for (const auto& [id, f] : m_faces) out.emplace_back(id, f.person);
    return out;
}

const std::vector<float>& FaceGallery::feature(int faceId) const {
    return m_faces.at(existingFace(faceId)).feature;
}

const FaceSource& FaceGallery::source(int faceId) const {
    return m_faces.at(existingFace(faceId)).source;
}

int FaceGallery::resolve(int personId) const {
    int id = personId;
    // Aliases form chains (a survivor may be fused later); each step goes to
    // a younger retirement, so the walk ends.
    for (auto it = m_aliases.find(id); it != m_aliases.end(); it = m_aliases.find(id))
        id = it->second;
    if (m_persons.count(id) == 0)
        throw GalleryError("there is no person " + std::to_string(personId));
    return id;
}

const FaceGallery::Person& FaceGallery::existing(int personId) const {
    const auto it = m_persons.find(personId);
    if (it == m_persons.end()) throw GalleryError("there is no person " + std::to_string(personId));
    return it->second;
}

int FaceGallery::existingFace(int faceId) const {
    if (m_faces.count(faceId) == 0)
        throw GalleryError("there is no face " + std::to_string(faceId) + " in the gallery");
    return faceId;
}

std::vector<float> FaceGallery::meanFeature(const Person& p) const {
    // The mean's direction is the sum's; normalised in double.
    double squares = 0.0;
    for (float x : p.sum) squares += static_cast<double>(x) * static_cast<double>(x);
    std::vector<float> mean(kFeatureLength, 0.0f);
    if (squares == 0.0) return mean;
    const double scale = 1.0 / std::sqrt(squares);
    for (int j = 0; j < kFeatureLength; ++j)
        mean[j] = static_cast<float>(static_cast<double>(p.sum[j]) * scale);
    return mean;
}

std::vector<double> FaceGallery::centre() const {
    // Over a few persons the mean of the faces is theirs, not the part that
    // all faces share: below kCentrePersons no centre (zero) is taken.
    std::vector<double> c(kFeatureLength, 0.0);
    std::size_t persons = 0;
    for (const auto& [id, p] : m_persons) persons += p.members.empty() ? 0 : 1;
    if (persons < static_cast<std::size_t>(kCentrePersons)) return c;
    for (const auto& [id, f] : m_faces)
        for (int j = 0; j < kFeatureLength; ++j) c[j] += static_cast<double>(f.feature[j]);
    const double n = static_cast<double>(m_faces.size());
    for (double& x : c) x /= n;
    return c;
}

std::vector<float> FaceGallery::faceLikeFeature(const Person& p,
                                                const std::vector<double>& centre) const {
    // A face is the centre plus its own part, whose squared length is on
    // average 1 - |centre|^2 for unit features. The members' mean keeps the
    // person's own direction but shortens that part (the faces' own noise
    // averages out), which would bring two persons' means closer together
    // than two of their faces; giving the direction a face's length back
    // makes the feature score against other persons as a face does.
    const double n = static_cast<double>(p.members.size());
    double centreSquares = 0.0;
    double ownSquares = 0.0;
    std::vector<double> own(kFeatureLength);
    for (int j = 0; j < kFeatureLength; ++j) {
        own[j] = static_cast<double>(p.sum[j]) / n - centre[j];
        ownSquares += own[j] * own[j];
        centreSquares += centre[j] * centre[j];
    }
    if (ownSquares == 0.0 || centreSquares == 0.0 || centreSquares >= 1.0) return meanFeature(p);
    const double scale = std::sqrt((1.0 - centreSquares) / ownSquares);
    std::vector<double> f(kFeatureLength);
    double squares = 0.0;
    for (int j = 0; j < kFeatureLength; ++j) {
        f[j] = centre[j] + scale * own[j];
        squares += f[j] * f[j];
    }
    const double unit = 1.0 / std::sqrt(squares);
    std::vector<float> out(kFeatureLength);
    for (int j = 0; j < kFeatureLength; ++j) out[j] = static_cast<float>(f[j] * unit);
    return out;
}

bool FaceGallery::keptApart(int a, int b) const {
    if (a == b) return false;
    if (m_apart.count({std::min(a, b), std::max(a, b)}) != 0) return true;
    return !m_persons.at(a).label.empty() && !m_persons.at(b).label.empty();
}

// ---- identification

int FaceGallery::identifyThreshold(FaceRecognition& engine) const {
    return threshold(engine, personFeatures());
}

int FaceGallery::threshold(FaceRecognition& engine, const Features& features, int* median) const {
    std::vector<float> probe(kFeatureLength, 0.0f);
    probe[0] = 1.0f;
    if (engine.itf_tov_compareFeature(probe.data(), probe.data()) < 0)
        throw GalleryError("the engine is not ready (not initialised)");
    const int bar = memberBar(engine, features, median);
    if (bar == kNoBar && median != nullptr) *median = kFallbackBar;
    return bar == kNoBar ? kFallbackBar : bar;
}

std::vector<Identification> FaceGallery::identify(FaceRecognition& engine,
                                                  const std::vector<std::vector<float>>& features,
                                                  int k) const {
    if (k < 1) throw GalleryError("identify needs at least one person to list (k >= 1)");
    for (std::size_t i = 0; i < features.size(); ++i)
        if (!finiteFeature(features[i]))
            throw GalleryError("feature " + std::to_string(i + 1) + ": a feature needs " +
                               std::to_string(kFeatureLength) + " finite values");
    const Features persons = personFeatures();
    int median = 0;
    const int bar = threshold(engine, persons, &median);
    // A face of no known person meets every person about alike; one whose
    // best person stands out from its second by as much as the bar stands
    // above the other persons' typical best score is named below the bar.
    const int margin = bar - median;
    Packed packed;
    for (const auto& [personId, f] : persons) packed.add(f);
    std::vector<int> scores;
    std::vector<Identification> out;
    out.reserve(features.size());
    for (const std::vector<float>& feature : features) {
        Identification id;
        id.threshold = bar;
        scoreMany(engine, feature, packed.at(0), packed.size(), scores);
        std::size_t i = 0;
        for (const auto& [personId, f] : persons)
            id.best.push_back(Candidate{personId, scores[i++]});
        // Stable: equal scores keep the ascending ids.
        std::stable_sort(id.best.begin(), id.best.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        if (id.best.size() > static_cast<std::size_t>(k))
            id.best.resize(static_cast<std::size_t>(k));
        const bool stands = id.best.size() >= 2 && margin > 0 &&
                            id.best[0].score - id.best[1].score >= margin &&
                            id.best[0].score >= kPartnerScore;
        if (!id.best.empty() && (id.best.front().score >= bar || stands))
            id.person = id.best.front().person;
        out.push_back(std::move(id));
    }
    return out;
}

Identification FaceGallery::identifyFace(FaceRecognition& engine, int faceId, int k) const {
    return identify(engine, {feature(faceId)}, k).front();
}

// ---- the state's primitives

void FaceGallery::assign(int faceId, int personId) {
    Face& f = m_faces.at(faceId);
    Person& p = m_persons.at(personId);
    f.person = personId;
    m_unclustered.erase(faceId);
    p.members.push_back(faceId);
    for (int j = 0; j < kFeatureLength; ++j) p.sum[j] += f.feature[j];
}

void FaceGallery::unassign(int faceId) {
    Face& f = m_faces.at(faceId);
    if (f.person == kNoPerson) return;
    Person& p = m_persons.at(f.person);
    p.members.erase(std::find(p.members.begin(), p.members.end(), faceId));
    if (p.members.empty()) {
        // Exactly zero, not the rounding left over from subtracting.
        std::fill(p.sum.begin(), p.sum.end(), 0.0f);
    } else {
        for (int j = 0; j < kFeatureLength; ++j) p.sum[j] -= f.feature[j];
    }
    f.person = kNoPerson;
    m_unclustered.insert(faceId);
}

void FaceGallery::requirePersonIds(std::size_t count) const {
    const auto left = static_cast<std::size_t>(std::numeric_limits<int>::max() - m_nextPerson);
    if (count > left) {
        throw GalleryError("the gallery has " + std::to_string(left) +
                           " person ids left, fewer than this operation may need (" +
                           std::to_string(count) + ")");
    }
}

int FaceGallery::createPerson() {
    // Callers ask requirePersonIds before they change anything.
    assert(m_nextPerson < std::numeric_limits<int>::max());
    const int id = m_nextPerson++;
    m_persons[id].sum.assign(kFeatureLength, 0.0f);
    return id;
}

void FaceGallery::retire(int personId, int survivor) {
    m_persons.erase(personId);
    m_aliases[personId] = survivor;
    std::set<std::pair<int, int>> apart;
    for (auto [a, b] : m_apart) {
        if (a == personId) a = survivor;
        if (b == personId) b = survivor;
        if (a != b) apart.insert({std::min(a, b), std::max(a, b)});
    }
    m_apart.swap(apart);
    for (int faceId : m_decided) {
        Face& f = m_faces.at(faceId);
        if (f.pinned == personId) f.pinned = survivor;
        if (f.rejected.erase(personId) != 0) f.rejected.insert(survivor);
    }
}

void FaceGallery::dropIfEmpty(int personId) {
    const auto it = m_persons.find(personId);
    if (it == m_persons.end() || !it->second.members.empty() || !it->second.label.empty()) return;
    m_persons.erase(it);
    for (auto a = m_apart.begin(); a != m_apart.end();)
        a = (a->first == personId || a->second == personId) ? m_apart.erase(a) : std::next(a);
    for (int faceId : m_decided) m_faces.at(faceId).rejected.erase(personId);
}

// ---- user decisions

int FaceGallery::rename(int personId, const std::string& label) {
    const int id = resolve(personId);
    const std::string problem = labelProblem(label);
    if (!problem.empty()) throw GalleryError("the label " + problem);
    m_persons.at(id).label = label;
    return id;
}

int FaceGallery::moveFace(int faceId, int toPerson) {
    Face& f = m_faces.at(existingFace(faceId));
    const int from = f.person;
    if (toPerson == kNoPerson) {
        if (from == kNoPerson) return kNoPerson;
        unassign(faceId);
        f.pinned = kNoPerson;
        f.rejected.insert(from);
        m_decided.insert(faceId);
        dropIfEmpty(from);
        return kNoPerson;
    }
    int to = 0;
    if (toPerson == kNewPerson) {
        requirePersonIds(1);
        to = createPerson();
        if (from != kNoPerson) m_apart.insert({from, to});  // from < to: ids only grow
    } else {
        to = resolve(toPerson);
    }
    if (to != from) {
        unassign(faceId);
        assign(faceId, to);
    }
    f.pinned = to;
    f.rejected.erase(to);
    m_decided.insert(faceId);
    if (from != kNoPerson) dropIfEmpty(from);
    return to;
}

int FaceGallery::merge(int into, int from) {
    const int a = resolve(into);
    const int b = resolve(from);
    if (a == b)
        throw GalleryError("person " + std::to_string(into) + " and person " +
                           std::to_string(from) + " are the same person");
    absorb(a, b);
    // The merge is the user's decision: every face of the merged person is
    // pinned to it, so that no consolidation or batch takes either part out.
    for (int faceId : m_persons.at(a).members) {
        m_faces.at(faceId).pinned = a;
        m_decided.insert(faceId);
    }
    return a;
}

void FaceGallery::absorb(int into, int from) {
    const std::vector<int> moving = m_persons.at(from).members;
    for (int faceId : moving) {
        unassign(faceId);
        assign(faceId, into);
    }
    if (m_persons.at(into).label.empty()) m_persons.at(into).label = m_persons.at(from).label;
    retire(from, into);
}

// ---- requests

RequestReport FaceGallery::addBatch(FaceRecognition& engine, const std::vector<NewFace>& faces,
                                    const Progress& progress) {
    if (faces.empty()) throw GalleryError("the batch holds no face");
    // Each loaded face may start a person.
    requirePersonIds(faces.size() + m_unclustered.size());
    std::set<int> ids;
    for (const NewFace& face : faces) {
        const std::string name = "face " + std::to_string(face.id);
        if (m_faces.count(face.id) != 0) throw GalleryError(name + " is already in the gallery");
        if (!ids.insert(face.id).second) throw GalleryError(name + " is given twice in the batch");
        if (!finiteFeature(face.feature)) {
            throw GalleryError(name + ": a feature needs " + std::to_string(kFeatureLength) +
                               " finite values");
        }
        const FaceSource& source = face.source;
        const bool rect = source.x != 0 || source.y != 0 || source.width != 0 || source.height != 0;
        if (source.photo.empty() ? rect : source.width <= 0 || source.height <= 0) {
            throw GalleryError(name + ": a source needs a photo and a rectangle of width and " +
                               "height > 0, or neither");
        }
    }

    // Unclustered faces without a partner among the new faces would be set
    // aside by the engine again: only the others are loaded, and of them at
    // most kReloadPercent of the batch (or kReloadLeast), those whose first
    // partner scores best first (ties: lower id), so that a batch's cost
    // follows the batch.
    std::vector<std::pair<int, int>> partnered;  // -best partner score, face
    const std::vector<int> waiting = unclustered();
    Packed batch;
    for (const NewFace& face : faces) batch.add(face.feature);
    // The new faces are scored a chunk at a time, so that the scan still
    // stops soon after the first partner.
    constexpr std::size_t kScanChunk = 64;
    std::vector<int> scores;
    std::size_t scanned = 0;
    for (int u : waiting) {
        const Face& f = m_faces.at(u);
        // The first partner found ranks the face: scanning on would cost as
        // much as the rest of the batch.
        for (std::size_t from = 0; f.tries <= kRetries && from < batch.size(); from += kScanChunk) {
            scoreMany(engine, f.feature, batch.at(from), std::min(kScanChunk, batch.size() - from),
                      scores);
            const auto first = std::find_if(scores.begin(), scores.end(),
                                            [](int score) { return score >= kPartnerScore; });
            if (first != scores.end()) {
                partnered.emplace_back(-*first, u);
                break;
            }
        }
        if (progress && (++scanned % 256 == 0 || scanned == waiting.size()))
            progress("scan", scanned, waiting.size());
    }
    std::sort(partnered.begin(), partnered.end());
    const std::size_t most = std::max(kReloadLeast, faces.size() * kReloadPercent / 100);
    if (partnered.size() > most) partnered.resize(most);
    std::vector<int> loadIds;
    for (const auto& [negScore, u] : partnered) loadIds.push_back(u);
    std::sort(loadIds.begin(), loadIds.end());
    const int reloaded = static_cast<int>(loadIds.size());
    for (const NewFace& face : faces) {
        m_faces[face.id].feature = face.feature;
        m_faces[face.id].source = face.source;
        m_unclustered.insert(face.id);
        loadIds.push_back(face.id);
    }
    const int firstNew = m_nextPerson;
    const Features handBack = personFeatures();
    const int bar = memberBar(engine, handBack);
    std::map<int, std::size_t> sizesBefore;
    for (const auto& [id, p] : m_persons) sizesBefore[id] = p.members.size();
    RequestReport report;
    try {
        report = runRequest(engine, loadIds, &handBack, bar, progress);
    } catch (...) {
        for (const NewFace& face : faces) {
            m_faces.erase(face.id);
            m_unclustered.erase(face.id);
        }
        throw;
    }
    report.reloaded = reloaded;
    for (int faceId : loadIds) ++m_faces.at(faceId).tries;
    linkNewPersons(firstNew, bar, engine, report);
    placeWaiting(engine, std::set<int>(loadIds.begin(), loadIds.end()), sizesBefore, bar, report);
    report.unclustered = static_cast<int>(m_unclustered.size());
    return report;
}

RequestReport FaceGallery::consolidate(FaceRecognition& engine, const Progress& progress,
                                       std::size_t memoryLimit) {
    const std::size_t n = m_faces.size();
    if (n == 0) throw GalleryError("the gallery holds no face to consolidate");
    requirePersonIds(n);
    // The engine's own up-front check, asked before anything is loaded.
    double needed = 0.0;
    double available = 0.0;
    // A count beyond int is asked as INT_MAX, which no address space holds.
    const int count = static_cast<int>(
        std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<int>::max())));
    const int verdict = engine.itf_tov_estimateClustering(count, nullptr, &needed, &available);
    if (verdict < 0) throw GalleryError("the engine is not ready (not initialised)");
    if (memoryLimit != 0) available = static_cast<double>(memoryLimit);
    const bool fits = memoryLimit != 0 ? needed <= available : verdict == 1;
    if (!fits) {
        const std::string room = needed <= available ? ", but the address space has no room for it"
                                                     : ", more than the " + mebibytes(available) +
                                                           " this process can obtain";
        throw GalleryError("consolidating " + std::to_string(n) + " faces needs about " +
                           mebibytes(needed) + room +
                           "; keep adding batches, or consolidate on a larger machine");
    }
    std::vector<int> all;
    all.reserve(n);
    for (const auto& [id, f] : m_faces) all.push_back(id);
    RequestReport report = runRequest(engine, all, nullptr, kNoBar, progress);
    for (auto& [id, f] : m_faces) f.tries = 0;
    placeWaiting(engine, std::set<int>(all.begin(), all.end()), {}, kNoBar, report);
    report.unclustered = static_cast<int>(m_unclustered.size());
    return report;
}

RequestReport FaceGallery::runRequest(FaceRecognition& engine, const std::vector<int>& loadIds,
                                      const Features* handBack, int bar, const Progress& progress) {
    const auto start = std::chrono::steady_clock::now();
    RequestReport report;
    const std::size_t n = loadIds.size();
    report.faces = static_cast<int>(n);
    report.matchingPairs = static_cast<long long>(n) * static_cast<long long>(n - 1) / 2;

    // Every person with faces, as an existing cluster with a compact id (its
    // place in the list) and its mean feature. The engine only carries an
    // existing cluster's members along (they are never loaded, and a cluster
    // is fused whole), so each person hands back one member, its token, and
    // its other members follow the token: the lists stay as long as the
    // number of persons, not the gallery.
    static const Features kNone;
    const Features& handedFeatures = handBack != nullptr ? *handBack : kNone;
    std::vector<int> handedTokens;
    std::map<int, int> tokens;  // token face -> person
    handedTokens.reserve(handedFeatures.size());
    for (const auto& [id, feature] : handedFeatures) {
        handedTokens.push_back(m_persons.at(id).members.front());
        tokens[handedTokens.back()] = id;
    }
    std::vector<itf_tov_clusteritem> items;
    for (const auto& [id, feature] : handedFeatures) {
        const int i = static_cast<int>(items.size());
        items.push_back(itf_tov_clusteritem{i, 1, &handedTokens[i], kFeatureLength,
                                            engineFeature(feature), handedTokens[i]});
    }
    report.handedBack = static_cast<int>(items.size());
    itf_tov_clusterinfo existingList{static_cast<int>(items.size()), items.data()};
    itf_tov_clusterinfo* existing = handBack != nullptr ? &existingList : nullptr;
    double needed = 0.0;
    if (engine.itf_tov_estimateClustering(static_cast<int>(n), existing, &needed, nullptr) >= 0)
        report.estimatedBytes = reportBytes(needed);

    // Until the request has run, whatever stops the work (a refusal, or
    // progress throwing) leaves loaded faces to discard.
    const std::vector<float>& anyFeature = m_faces.at(loadIds.front()).feature;
    try {
        for (std::size_t i = 0; i < n; ++i) {
            if (engine.itf_tov_loadFaceFeature(engineFeature(m_faces.at(loadIds[i]).feature),
                                               loadIds[i]) != 1) {
                throw GalleryError("the engine refused face " + std::to_string(loadIds[i]) +
                                   " (an engine that is not initialised, or memory)");
            }
            if (progress && ((i + 1) % 1024 == 0 || i + 1 == n)) progress("load", i + 1, n);
        }
        if (progress) progress("cluster", 0, 1);
        if (engine.itf_tov_runClustering(existing) != 1) {
            throw GalleryError("the engine refused the request of " + std::to_string(n) +
                               " faces: it was cancelled, or it cannot fit in this machine's "
                               "memory (about " +
                               mebibytes(report.estimatedBytes) + " needed)");
        }
    } catch (...) {
        emptyEngineStore(engine, anyFeature);
        throw;
    }
    if (progress) progress("cluster", 1, 1);
    if (progress) progress("map", 0, 1);
    const std::vector<std::vector<int>> clusters = readClusters(engine);
    // The last call comes before the gallery changes, so that progress may
    // still stop the work.
    if (progress) progress("map", 1, 1);
    applyClusters(clusters, loadIds, handedFeatures, tokens, bar, engine, report);
    report.unclustered = static_cast<int>(m_unclustered.size());
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

FaceGallery::Features FaceGallery::personFeatures() const {
    Features out;
    const std::vector<double> middle = centre();
    for (const auto& [id, p] : m_persons)
        if (!p.members.empty()) out.emplace(id, faceLikeFeature(p, middle));
    return out;
}

int FaceGallery::memberBar(FaceRecognition& engine, const Features& features, int* median) const {
    const std::size_t assigned = m_faces.size() - m_unclustered.size();
    if (features.size() < 2 || assigned < static_cast<std::size_t>(kBarLeastFaces)) return kNoBar;
    const std::size_t step = std::max<std::size_t>(1, assigned / kBarFaces);
    Packed packed;
    for (const auto& [personId, feature] : features) packed.add(feature);
    std::vector<int> scores;
    std::vector<int> others;  // each sampled face's best score with another person
    std::size_t seen = 0;
    for (const auto& [id, f] : m_faces) {
        if (f.person == kNoPerson || seen++ % step != 0) continue;
        scoreMany(engine, f.feature, packed.at(0), packed.size(), scores);
        int best = -1;
        std::size_t i = 0;
        for (const auto& [personId, feature] : features)
            if (const int score = scores[i++]; personId != f.person) best = std::max(best, score);
        others.push_back(best);
    }
    std::sort(others.begin(), others.end());
    const auto at = [&](int percent) { return others[(others.size() - 1) * percent / 100]; };
    // The top of the scores also holds faces of one true person that the
    // gallery keeps as two persons, which would lift a plain percentile to
    // the top of the scale: the bar is at most as far above the 90th
    // percentile as that lies above the median.
    const int robust = 2 * at(90) - at(50);
    if (median != nullptr) *median = at(50);
    const int quantile = std::min(at(kBarPercent), robust);
    return std::min(1023, std::max(kPartnerScore, quantile + 1));
}

void FaceGallery::placeWaiting(FaceRecognition& engine, const std::set<int>& loaded,
                               const std::map<int, std::size_t>& sizesBefore, int barBefore,
                               RequestReport& report) {
    if (m_unclustered.empty()) return;
    const Features features = personFeatures();
    // The bar of the batch's start serves when there was one: it moves
    // little in one batch, and each setting costs kBarFaces x persons scores.
    const int bar = barBefore != kNoBar ? barBefore : memberBar(engine, features);
    if (bar == kNoBar ||
        m_faces.size() - m_unclustered.size() < static_cast<std::size_t>(kPlaceLeastFaces))
        return;
    std::vector<int> changed;  // persons that are new or whose members changed
    for (const auto& [id, feature] : features) {
        const auto before = sizesBefore.find(id);
        if (before == sizesBefore.end() || before->second != m_persons.at(id).members.size())
            changed.push_back(id);
    }
    std::vector<int> every;
    Packed everyFeature, changedFeature;
    for (const auto& [id, feature] : features) {
        every.push_back(id);
        everyFeature.add(feature);
    }
    for (int id : changed) changedFeature.add(features.at(id));
    // Decided on the features as the batch left them, then applied, so that
    // the order of the faces does not matter.
    std::vector<std::pair<int, int>> joins;  // face, person
    std::vector<int> scores;
    for (int faceId : m_unclustered) {
        const Face& f = m_faces.at(faceId);
        // A face the engine had loaded with every person was matched with
        // all of them; one that waited only meets the persons that changed.
        const bool all = loaded.count(faceId) != 0;
        const std::vector<int>& candidates = all ? every : changed;
        Packed& packed = all ? everyFeature : changedFeature;
        scoreMany(engine, f.feature, packed.at(0), packed.size(), scores);
        int best = kNoPerson;
        int bestScore = bar - 1;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (f.rejected.count(candidates[i]) != 0) continue;
            if (scores[i] > bestScore) {  // strict: ties go to the lower id
                best = candidates[i];
                bestScore = scores[i];
            }
        }
        if (best != kNoPerson) joins.emplace_back(faceId, best);
    }
    for (const auto& [faceId, personId] : joins) assign(faceId, personId);
    report.placed = static_cast<int>(joins.size());
}

void FaceGallery::linkNewPersons(int firstNew, int bar, FaceRecognition& engine,
                                 RequestReport& report) {
    std::vector<int> created, earlier;
    for (const auto& [id, p] : m_persons)
        if (!p.members.empty()) (id >= firstNew ? created : earlier).push_back(id);
    if (created.empty() || earlier.empty()) return;
    // The earlier persons' means as the batch left them, side by side.
    Packed means;
    const std::vector<double> middle = centre();
    for (int id : earlier) means.add(faceLikeFeature(m_persons.at(id), middle));
    std::vector<int> featureScores;
    // A person's faces the user pinned to it (a merge, a move) also link: a
    // merged person's feature lies between its parts, which may each meet
    // a new person that the feature does not.
    std::vector<std::vector<int>> pinned(earlier.size());
    for (int faceId : m_decided) {
        const int p = m_faces.at(faceId).pinned;
        const auto at = std::lower_bound(earlier.begin(), earlier.end(), p);
        if (p != kNoPerson && at != earlier.end() && *at == p && m_faces.at(faceId).person == p)
            pinned[static_cast<std::size_t>(at - earlier.begin())].push_back(faceId);
    }
    const int pinnedBar = bar == kNoBar ? kFallbackBar : bar;
    const int linkBar = std::max(kLinkScore, bar);
    for (int q : created) {
        std::vector<float> mean = faceLikeFeature(m_persons.at(q), middle);
        scoreMany(engine, mean, means.at(0), means.size(), featureScores);
        int best = kNoPerson;
        int bestScore = -1;
        for (std::size_t i = 0; i < earlier.size(); ++i) {
            const int p = earlier[i];
            if (keptApart(p, q)) continue;
            const int featureScore = featureScores[i];
            int faceScore = -1;
            for (int faceId : pinned[i])
                faceScore = std::max(faceScore,
                                     engine.itf_tov_compareFeature(
                                         engineFeature(m_faces.at(faceId).feature), mean.data()));
            const bool meets = featureScore >= linkBar || faceScore >= pinnedBar;
            const int score = std::max(featureScore, faceScore);
            if (meets && score > bestScore) {  // strict: ties go to the lower id
                best = p;
                bestScore = score;
            }
        }
        if (best == kNoPerson) continue;
        // A face the user took out of one of the two never joins it this way.
        const auto refuses = [&](int holder, int other) {
            const std::vector<int>& members = m_persons.at(holder).members;
            return std::any_of(members.begin(), members.end(), [&](int faceId) {
                return m_faces.at(faceId).rejected.count(other) != 0;
            });
        };
        const bool refused = refuses(q, best) || refuses(best, q);
        if (refused) continue;
        absorb(best, q);
        report.fusions.push_back(Fusion{q, best});
        --report.newPersons;
    }
}

void FaceGallery::applyClusters(const std::vector<std::vector<int>>& clusters,
                                const std::vector<int>& loadIds, const Features& handedFeatures,
                                const std::map<int, int>& tokens, int bar, FaceRecognition& engine,
                                RequestReport& report) {
    const int count = static_cast<int>(clusters.size());
    // Two handed-back persons whose features do not meet at the link bar
    // stay apart when the engine puts them together (through a new cluster
    // that links to both): the engine links whole clusters on one pair of
    // features, and a person's feature is surer than a new cluster's.
    const int linkBar = std::max(kLinkScore, bar);
    std::map<std::pair<int, int>, bool> unlike;
    const auto apart = [&](int a, int b) {
        if (keptApart(a, b)) return true;
        const auto fa = handedFeatures.find(a);
        const auto fb = handedFeatures.find(b);
        if (bar == kNoBar || a == b || fa == handedFeatures.end() || fb == handedFeatures.end())
            return false;
        const auto key = std::make_pair(std::min(a, b), std::max(a, b));
        const auto known = unlike.find(key);
        if (known != unlike.end()) return known->second;
        const bool far = engine.itf_tov_compareFeature(engineFeature(fa->second),
                                                       engineFeature(fb->second)) < linkBar;
        return unlike[key] = far;
    };

    // Where each loaded face was listed, and where each handed-back person
    // ended (its token's cluster). An unclustered face may join several
    // existing clusters; it stays in the one whose person's feature it
    // matches best (ties: the first listed).
    std::map<int, std::vector<int>> listed;
    std::map<int, int> personAt;  // handed-back person -> cluster
    for (int c = 0; c < count; ++c)
        for (int faceId : clusters[c]) {
            const auto token = tokens.find(faceId);
            if (token != tokens.end()) {
                personAt.emplace(token->second, c);
                continue;
            }
            if (m_faces.count(faceId) == 0) continue;  // not ours: ignored
            std::vector<int>& at = listed[faceId];
            if (at.empty() || at.back() != c) at.push_back(c);
        }
    std::vector<std::map<int, int>> overlap(count);  // cluster -> person -> faces
    for (const auto& [faceId, at] : listed) {
        const int prev = m_faces.at(faceId).person;
        if (at.size() == 1 && prev != kNoPerson) ++overlap[at[0]][prev];
    }
    for (const auto& [personId, c] : personAt)
        overlap[c][personId] += static_cast<int>(m_persons.at(personId).members.size());
    std::map<int, int> chosen;  // face -> cluster
    for (const auto& [faceId, at] : listed) {
        int best = at[0];
        if (at.size() > 1) {
            int bestScore = -2;
            float* const feature = engineFeature(m_faces.at(faceId).feature);
            for (int c : at) {
                int score = -1;
                for (const auto& [personId, faces] : overlap[c]) {
                    const auto f = handedFeatures.find(personId);
                    if (f == handedFeatures.end()) continue;
                    score = std::max(
                        score, engine.itf_tov_compareFeature(feature, engineFeature(f->second)));
                }
                if (score > bestScore) {  // strict: ties go to the first listed
                    bestScore = score;
                    best = c;
                }
            }
            const int prev = m_faces.at(faceId).person;
            if (prev != kNoPerson) ++overlap[best][prev];
        }
        chosen[faceId] = best;
    }

    // Clusters onto persons by overlap, largest first (ties: lower person id,
    // then earlier cluster).
    std::vector<std::tuple<int, int, int>> pairs;  // -faces, person, cluster
    for (int c = 0; c < count; ++c)
        for (const auto& [personId, faces] : overlap[c]) pairs.emplace_back(-faces, personId, c);
    std::sort(pairs.begin(), pairs.end());
    std::vector<int> clusterPerson(count, kPending);
    std::map<int, int> personCluster;
    for (const auto& [negFaces, personId, c] : pairs) {
        if (clusterPerson[c] != kPending || personCluster.count(personId) != 0) continue;
        clusterPerson[c] = personId;
        personCluster[personId] = c;
    }
    // A labelled person that lost its cluster to an unlabelled one takes the
    // cluster over, so that the fused person keeps the label.
    for (int c = 0; c < count; ++c) {
        int label = kNoPerson;
        int labelFaces = 0;
        for (const auto& [personId, faces] : overlap[c]) {
            if (personCluster.count(personId) != 0 || m_persons.at(personId).label.empty())
                continue;
            if (faces > labelFaces) {
                label = personId;
                labelFaces = faces;
            }
        }
        const int holder = clusterPerson[c];
        if (label == kNoPerson || holder == kPending || !m_persons.at(holder).label.empty() ||
            apart(label, holder))
            continue;
        personCluster.erase(holder);
        clusterPerson[c] = label;
        personCluster[label] = c;
    }

    // A cluster left for a new person that holds faces the user pinned to a
    // person goes to that person (most pinned faces; ties: lower id): a
    // merge said that both parts are one, also when the engine parts them.
    for (int c = 0; c < count; ++c) {
        if (clusterPerson[c] != kPending) continue;
        std::map<int, int> pinnedTo;
        for (int faceId : clusters[c]) {
            const auto f = m_faces.find(faceId);
            if (f != m_faces.end() && f->second.pinned != kNoPerson &&
                m_persons.count(f->second.pinned) != 0)
                ++pinnedTo[f->second.pinned];
        }
        int most = 0;
        for (const auto& [personId, faces] : pinnedTo)
            if (faces > most) {
                most = faces;
                clusterPerson[c] = personId;
            }
    }

    // Each face's person, with the user's decisions re-applied.
    std::vector<int> scope = loadIds;
    for (const auto& [faceId, at] : listed) scope.push_back(faceId);
    std::sort(scope.begin(), scope.end());
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    struct Decision {
        int prev;
        int person;   // kPending: the cluster's new person
        int cluster;  // -1: none
    };
    std::map<int, Decision> decisions;
    std::set<std::pair<int, int>> conflicts;
    const auto decide = [&](int faceId, int cluster) {
        const Face& f = m_faces.at(faceId);
        Decision d{f.person, kNoPerson, cluster};
        if (cluster >= 0) d.person = clusterPerson[cluster];
        if (f.pinned != kNoPerson && m_persons.count(f.pinned) != 0) {
            d.person = f.pinned;
        } else if (d.prev != kNoPerson && d.person >= 0 && d.person != d.prev &&
                   apart(d.prev, d.person)) {
            if (keptApart(d.prev, d.person))
                conflicts.insert({std::min(d.prev, d.person), std::max(d.prev, d.person)});
            d.person = d.prev;
        }
        if (d.person >= 0 && f.rejected.count(d.person) != 0) d.person = kNoPerson;
        decisions[faceId] = d;
    };
    // A face this request brought to a handed-back person must meet that
    // person's feature at the member bar; the engine's own bars are made for
    // the face pairs of its kernel, not for a person's feature.
    std::vector<int> refusedIn(count, 0);  // cluster -> faces refused
    for (int faceId : scope) {
        const auto at = chosen.find(faceId);
        decide(faceId, at != chosen.end() ? at->second : -1);
        Decision& d = decisions.at(faceId);
        const auto handed = handedFeatures.find(d.person);
        if (bar == kNoBar || d.person == d.prev || d.cluster < 0 ||
            handed == handedFeatures.end() || m_faces.at(faceId).pinned != kNoPerson)
            continue;
        if (engine.itf_tov_compareFeature(engineFeature(m_faces.at(faceId).feature),
                                          engineFeature(handed->second)) < bar) {
            d.person = kRefused;
            ++refusedIn[d.cluster];
        }
    }
    // A handed-back person's faces stay unless its cluster went to another
    // person or one of them carries a decision: only then are they taken one
    // by one, in their order, at the token's place.
    std::set<int> withDecisions;
    for (int faceId : m_decided) withDecisions.insert(m_faces.at(faceId).person);
    std::map<int, std::vector<int>> expanded;  // person -> its faces, as handed back
    for (const auto& [personId, c] : personAt) {
        if (clusterPerson[c] == personId && withDecisions.count(personId) == 0) continue;
        const std::vector<int>& members = m_persons.at(personId).members;
        expanded.emplace(personId, members);
        for (int faceId : members) decide(faceId, c);
    }

    // Applied in the engine's order, so members join as the engine listed them.
    std::vector<int> order;
    for (int c = 0; c < count; ++c)
        for (int faceId : clusters[c]) {
            const auto token = tokens.find(faceId);
            if (token != tokens.end()) {
                const auto faces = expanded.find(token->second);
                if (faces != expanded.end() && personAt.at(token->second) == c)
                    order.insert(order.end(), faces->second.begin(), faces->second.end());
                continue;
            }
            const auto at = chosen.find(faceId);
            if (at != chosen.end() && at->second == c) order.push_back(faceId);
        }
    for (int faceId : scope)
        if (chosen.count(faceId) == 0) order.push_back(faceId);
    std::set<int> touched;
    std::vector<int> refusedPerson(count, kPending);  // cluster -> person of its refused faces
    for (int faceId : order) {
        Decision& d = decisions.at(faceId);
        if (d.person == kRefused) {
            // Refused faces of one cluster stay together when they are more
            // than one; a single one waits unclustered.
            if (refusedIn[d.cluster] < 2) {
                d.person = kNoPerson;
            } else {
                if (refusedPerson[d.cluster] == kPending) {
                    refusedPerson[d.cluster] = createPerson();
                    ++report.newPersons;
                }
                d.person = refusedPerson[d.cluster];
            }
        }
        if (d.person == kPending) {
            if (clusterPerson[d.cluster] == kPending) {
                clusterPerson[d.cluster] = createPerson();
                ++report.newPersons;
            }
            d.person = clusterPerson[d.cluster];
        }
        if (d.person == d.prev) continue;
        if (d.prev != kNoPerson) touched.insert(d.prev);
        unassign(faceId);
        if (d.person != kNoPerson) assign(faceId, d.person);
    }

    // A person left without faces was fused into the one that took most of
    // them (ties: lower id); labelled persons stay, also when empty.
    for (int personId : touched) {
        const Person& p = m_persons.at(personId);
        if (!p.members.empty() || !p.label.empty()) continue;
        std::map<int, int> tookFaces;
        for (const auto& [faceId, d] : decisions)
            if (d.prev == personId && d.person >= 0) ++tookFaces[d.person];
        int survivor = kNoPerson;
        int most = 0;
        for (const auto& [other, faces] : tookFaces)
            if (faces > most) {
                survivor = other;
                most = faces;
            }
        // A survivor holding a face the user took out of the emptied person
        // cannot stand for it: that person is removed instead.
        const bool refused =
            survivor != kNoPerson &&
            std::any_of(
                m_persons.at(survivor).members.begin(), m_persons.at(survivor).members.end(),
                [&](int faceId) { return m_faces.at(faceId).rejected.count(personId) != 0; });
        if (survivor == kNoPerson || refused) {
            dropIfEmpty(personId);
        } else {
            retire(personId, survivor);
            report.fusions.push_back(Fusion{personId, survivor});
        }
    }
    // A face changed person when it left one that is still there (or was
    // removed): the faces of a person fused whole went with it.
    for (const auto& [faceId, d] : decisions) {
        if (d.prev == kNoPerson || d.person == d.prev || m_faces.at(faceId).person == d.prev)
            continue;
        int now = d.prev;
        for (auto it = m_aliases.find(now); it != m_aliases.end(); it = m_aliases.find(now))
            now = it->second;
        if (now != m_faces.at(faceId).person) ++report.movedFaces;
    }
    for (int c = 0; c < count; ++c)
        for (auto a = overlap[c].begin(); a != overlap[c].end(); ++a)
            for (auto b = std::next(a); b != overlap[c].end(); ++b)
                if (m_persons.count(a->first) != 0 && m_persons.count(b->first) != 0 &&
                    keptApart(a->first, b->first))
                    conflicts.insert({a->first, b->first});
    for (const auto& [a, b] : conflicts) report.conflicts.push_back(Conflict{a, b});
}

}  // namespace fcgallery
