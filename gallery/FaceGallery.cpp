#include "gallery/FaceGallery.h"

#include <algorithm>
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

bool finiteFeature(const std::vector<float>& f) {
    if (f.size() != static_cast<std::size_t>(kFeatureLength)) return false;
    return std::all_of(f.begin(), f.end(), [](float x) { return std::isfinite(x); });
}

// The engine takes features through non-const pointers but only reads them.
float* engineFeature(const std::vector<float>& f) { return const_cast<float*>(f.data()); }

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

bool FaceGallery::keptApart(int a, int b) const {
    if (a == b) return false;
    if (m_apart.count({std::min(a, b), std::max(a, b)}) != 0) return true;
    return !m_persons.at(a).label.empty() && !m_persons.at(b).label.empty();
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

int FaceGallery::createPerson() {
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
    const std::vector<int> moving = m_persons.at(b).members;
    for (int faceId : moving) {
        unassign(faceId);
        assign(faceId, a);
    }
    if (m_persons.at(a).label.empty()) m_persons.at(a).label = m_persons.at(b).label;
    retire(b, a);
    return a;
}

// ---- requests

RequestReport FaceGallery::addBatch(FaceRecognition& engine, const std::vector<NewFace>& faces,
                                    const Progress& progress) {
    if (faces.empty()) throw GalleryError("the batch holds no face");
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
    // aside by the engine again: only the others are loaded.
    std::vector<int> loadIds;
    const std::vector<int> waiting = unclustered();
    std::size_t scanned = 0;
    for (int u : waiting) {
        const Face& f = m_faces.at(u);
        if (f.tries > kRetries) continue;
        float* const feature = engineFeature(f.feature);
        for (const NewFace& face : faces) {
            if (engine.itf_tov_compareFeature(feature, engineFeature(face.feature)) >=
                kPartnerScore) {
                loadIds.push_back(u);
                break;
            }
        }
        if (progress && (++scanned % 256 == 0 || scanned == waiting.size()))
            progress("scan", scanned, waiting.size());
    }
    const int reloaded = static_cast<int>(loadIds.size());
    for (const NewFace& face : faces) {
        m_faces[face.id].feature = face.feature;
        m_faces[face.id].source = face.source;
        m_unclustered.insert(face.id);
        loadIds.push_back(face.id);
    }
    const int firstNew = m_nextPerson;
    RequestReport report;
    try {
        report = runRequest(engine, loadIds, true, progress);
    } catch (...) {
        for (const NewFace& face : faces) {
            m_faces.erase(face.id);
            m_unclustered.erase(face.id);
        }
        throw;
    }
    report.reloaded = reloaded;
    for (int faceId : loadIds) ++m_faces.at(faceId).tries;
    linkNewPersons(firstNew, engine, report);
    report.unclustered = static_cast<int>(m_unclustered.size());
    return report;
}

RequestReport FaceGallery::consolidate(FaceRecognition& engine, const Progress& progress,
                                       std::size_t memoryLimit) {
    const std::size_t n = m_faces.size();
    if (n == 0) throw GalleryError("the gallery holds no face to consolidate");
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
    RequestReport report = runRequest(engine, all, false, progress);
    for (auto& [id, f] : m_faces) f.tries = 0;
    return report;
}

RequestReport FaceGallery::runRequest(FaceRecognition& engine, const std::vector<int>& loadIds,
                                      bool handBack, const Progress& progress) {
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
    std::vector<int> handedPersons;
    std::map<int, std::vector<float>> handedFeatures;
    std::vector<int> handedTokens;
    std::map<int, int> tokens;  // token face -> person
    std::vector<itf_tov_clusteritem> items;
    if (handBack) {
        for (const auto& [id, p] : m_persons) {
            if (p.members.empty()) continue;
            handedPersons.push_back(id);
            handedFeatures[id] = meanFeature(p);
            handedTokens.push_back(p.members.front());
            tokens[p.members.front()] = id;
        }
        for (std::size_t i = 0; i < handedPersons.size(); ++i) {
            std::vector<float>& feature = handedFeatures[handedPersons[i]];
            items.push_back(itf_tov_clusteritem{static_cast<int>(i), 1, &handedTokens[i],
                                                kFeatureLength, feature.data(), handedTokens[i]});
        }
    }
    report.handedBack = static_cast<int>(items.size());
    itf_tov_clusterinfo existingList{static_cast<int>(items.size()), items.data()};
    itf_tov_clusterinfo* existing = handBack ? &existingList : nullptr;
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
    applyClusters(clusters, loadIds, handedFeatures, tokens, engine, report);
    report.unclustered = static_cast<int>(m_unclustered.size());
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

void FaceGallery::linkNewPersons(int firstNew, FaceRecognition& engine, RequestReport& report) {
    std::vector<int> created, earlier;
    for (const auto& [id, p] : m_persons)
        if (!p.members.empty()) (id >= firstNew ? created : earlier).push_back(id);
    if (created.empty() || earlier.empty()) return;
    // The earlier persons' means as the batch left them, side by side.
    std::vector<std::vector<float>> means;
    means.reserve(earlier.size());
    for (int id : earlier) means.push_back(meanFeature(m_persons.at(id)));
    for (int q : created) {
        std::vector<float> mean = meanFeature(m_persons.at(q));
        int best = kNoPerson;
        int bestScore = kLinkScore - 1;
        for (std::size_t i = 0; i < earlier.size(); ++i) {
            const int p = earlier[i];
            if (keptApart(p, q)) continue;
            const int score = engine.itf_tov_compareFeature(mean.data(), means[i].data());
            if (score > bestScore) {  // strict: ties go to the lower id
                best = p;
                bestScore = score;
            }
        }
        if (best == kNoPerson) continue;
        const std::vector<int>& members = m_persons.at(q).members;
        const bool refused = std::any_of(members.begin(), members.end(), [&](int faceId) {
            return m_faces.at(faceId).rejected.count(best) != 0;
        });
        if (refused) continue;
        merge(best, q);
        report.fusions.push_back(Fusion{q, best});
        --report.newPersons;
    }
}

void FaceGallery::applyClusters(const std::vector<std::vector<int>>& clusters,
                                const std::vector<int>& loadIds,
                                const std::map<int, std::vector<float>>& handedFeatures,
                                const std::map<int, int>& tokens, FaceRecognition& engine,
                                RequestReport& report) {
    const int count = static_cast<int>(clusters.size());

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
            keptApart(label, holder))
            continue;
        personCluster.erase(holder);
        clusterPerson[c] = label;
        personCluster[label] = c;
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
                   keptApart(d.prev, d.person)) {
            conflicts.insert({std::min(d.prev, d.person), std::max(d.prev, d.person)});
            d.person = d.prev;
        }
        if (d.person >= 0 && f.rejected.count(d.person) != 0) d.person = kNoPerson;
        decisions[faceId] = d;
    };
    for (int faceId : scope) {
        const auto at = chosen.find(faceId);
        decide(faceId, at != chosen.end() ? at->second : -1);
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
    for (int faceId : order) {
        Decision& d = decisions.at(faceId);
        if (d.person == kPending) {
            if (clusterPerson[d.cluster] == kPending) {
                clusterPerson[d.cluster] = createPerson();
                ++report.newPersons;
            }
            d.person = clusterPerson[d.cluster];
        }
        if (d.person == d.prev) continue;
        if (d.prev != kNoPerson) {
            touched.insert(d.prev);
            ++report.movedFaces;
        }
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
        if (survivor == kNoPerson) {
            dropIfEmpty(personId);
        } else {
            retire(personId, survivor);
            report.fusions.push_back(Fusion{personId, survivor});
        }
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
