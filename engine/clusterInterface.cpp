#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/FaceRecognition.h"
#include "engine/boundary.h"
#include "engine/processMemory.h"
#include "model/NXFM.h"
#include "system/FaceClusteringSystem.h"
#include "system/constants.h"
#include "system/requestMemory.h"

namespace {

constexpr int kError = -1;
constexpr int kDone = 1;

// Member ids and feature values a list hands in, for its copy's share of the
// working set; saturates, which the estimate then refuses.
std::size_t listValues(const itf_tov_clusterinfo* list) {
    if (list == nullptr) return 0;
    unsigned long long values = 0;
    for (std::int32_t i = 0; i < list->count; ++i)
        values += static_cast<unsigned long long>(list->items[i].memberCount) +
                  static_cast<unsigned long long>(list->items[i].featureLength);
    return values >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(values);
}

// The caller's cluster list must describe its arrays truthfully: the merge
// reads 256 values from the feature of every cluster with an id of 0 or more,
// and ids below -1 have no place in it. New clusters are numbered above the
// largest id handed in, one per loaded face at most, so that id must leave
// room for them. Each id may appear once: a second record of an id would
// replace the first in the merge and lose its members. May throw
// std::bad_alloc.
bool validClusterList(const itf_tov_clusterinfo* list, std::size_t loadedFaces) {
    if (list == nullptr) return true;
    if (list->count < 0) return false;
    if (list->count > 0 && list->items == nullptr) return false;
    for (std::int32_t i = 0; i < list->count; ++i) {
        const itf_tov_clusteritem& item = list->items[i];
        if (item.id < -1) return false;
        if (item.memberCount < 0 || item.featureLength < 0) return false;
        if (item.memberCount > 0 && item.members == nullptr) return false;
        if (item.featureLength > 0 && item.feature == nullptr) return false;
        if (item.id < 0) continue;
        if (item.featureLength < kFeatureLength) return false;
        if (!allFinite(item.feature, static_cast<std::size_t>(item.featureLength))) return false;
        if (static_cast<long long>(item.id) + static_cast<long long>(loadedFaces) > INT_MAX)
            return false;
    }
    std::vector<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(list->count));
    for (std::int32_t i = 0; i < list->count; ++i) ids.push_back(list->items[i].id);
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

std::vector<clusterinfo> toClusterInfo(const itf_tov_clusterinfo* list) {
    std::vector<clusterinfo> records;
    if (list == nullptr) return records;
    records.reserve(static_cast<std::size_t>(list->count));
    for (std::int32_t i = 0; i < list->count; ++i) {
        const itf_tov_clusteritem& item = list->items[i];
        clusterinfo record;
        record.id = item.id;
        if (item.memberCount > 0)
            record.members.assign(item.members, item.members + item.memberCount);
        if (item.featureLength > 0)
            record.feature.assign(item.feature, item.feature + item.featureLength);
        record.representativeId = item.representativeId;
        records.push_back(std::move(record));
    }
    return records;
}

void freeItems(itf_tov_clusteritem* items, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        std::free(items[i].members);
        std::free(items[i].feature);
    }
    std::free(items);
}

// One malloc'd item per record; null when any allocation fails, with
// everything allocated so far freed again.
itf_tov_clusteritem* toItems(const std::vector<clusterinfo>& report) {
    const std::int32_t count = static_cast<std::int32_t>(report.size());
    auto* items =
        static_cast<itf_tov_clusteritem*>(std::calloc(report.size(), sizeof(itf_tov_clusteritem)));
    if (items == nullptr) return nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
        const clusterinfo& record = report[i];
        itf_tov_clusteritem& item = items[i];
        const std::size_t members = record.members.size();
        item.id = record.id;
        item.memberCount = static_cast<std::int32_t>(members);
        // Allocated even for no member; at least one int so that success is
        // told apart from failure.
        item.members = static_cast<std::int32_t*>(
            std::malloc((members > 0 ? members : 1) * sizeof(std::int32_t)));
        if (item.members == nullptr) {
            freeItems(items, i + 1);
            return nullptr;
        }
        if (members > 0)
            std::memcpy(item.members, record.members.data(), members * sizeof(std::int32_t));

        const std::size_t values = record.feature.size();
        if (record.id < 0 || values == 0) {
            item.featureLength = 0;
            item.feature = nullptr;
            item.representativeId = record.id < 0 ? -1 : record.representativeId;
            continue;
        }
        item.featureLength = static_cast<std::int32_t>(values);
        item.feature = static_cast<float*>(std::malloc(values * sizeof(float)));
        if (item.feature == nullptr) {
            freeItems(items, i + 1);
            return nullptr;
        }
        std::memcpy(item.feature, record.feature.data(), values * sizeof(float));
        item.representativeId = record.representativeId;
    }
    return items;
}

// The up-front memory check of a request over `faces` faces with the valid
// list `existing`, in the system's current mode: true when it would go ahead.
// needed is the working set (SIZE_MAX when that does not fit in size_t),
// obtainable what the process can obtain (0 when not looked up). Shared by
// itf_tov_runClustering and itf_tov_estimateClustering, so both decide alike.
bool requestFits(FaceClusteringSystem& system, std::size_t faces,
                 const itf_tov_clusterinfo* existing, std::size_t* needed,
                 std::size_t* obtainable) {
    const std::size_t items = existing != nullptr ? static_cast<std::size_t>(existing->count) : 0;
    *obtainable = 0;
    if (!requestWorkingSet(faces, system.requestControl().solver, items, listValues(existing),
                           needed)) {
        *needed = SIZE_MAX;
        *obtainable = obtainableMemory();
        return false;
    }
    return memoryObtainable(*needed, obtainable);
}

}  // namespace

int FaceRecognition::itf_tov_loadFaceFeature(float* feature, int faceId) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        if (feature == nullptr || !allFinite(feature, kFeatureLength)) return kError;
        // A load that runs out of memory leaves the store as it was.
        m_system->loadFeatureVector(feature, faceId);
        return kDone;
    });
}

int FaceRecognition::itf_tov_runClustering(itf_tov_clusterinfo* existing) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        FaceClusteringSystem& system = *m_system;
        const std::size_t loaded = system.faces().size();
        if (!validClusterList(existing, loaded)) return kError;
        // Refused before anything is allocated when it could not fit.
        std::size_t bytes = 0, obtainable = 0;
        if (!requestFits(system, loaded, existing, &bytes, &obtainable)) return kError;

        std::vector<clusterinfo> records = toClusterInfo(existing);
        // A request that fails half-way leaves the loaded faces and the last
        // result as they were.
        FaceClusteringSystem::State saved = system.saveState();
        try {
            system.clusteringFace(std::move(records));
        } catch (...) {
            system.restoreState(saved);
            throw;
        }
        return kDone;
    });
}

int FaceRecognition::itf_tov_estimateClustering(int faceCount, itf_tov_clusterinfo* existing,
                                                double* neededBytes, double* availableBytes) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        if (faceCount < 0) return kError;
        const std::size_t faces = static_cast<std::size_t>(faceCount);
        if (!validClusterList(existing, faces)) return kError;
        std::size_t bytes = 0, obtainable = 0;
        const bool fits = requestFits(*m_system, faces, existing, &bytes, &obtainable);
        if (neededBytes != nullptr)
            *neededBytes = bytes == SIZE_MAX ? HUGE_VAL : static_cast<double>(bytes);
        if (availableBytes != nullptr) *availableBytes = static_cast<double>(obtainable);
        return fits ? kDone : 0;
    });
}

int FaceRecognition::itf_tov_getClusterInfo(itf_tov_clusterinfo* list) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        if (list == nullptr) return kError;
        const std::vector<clusterinfo> report = m_system->getClusterInfo();
        if (report.size() > static_cast<std::size_t>(INT32_MAX)) return kError;
        const std::int32_t count = static_cast<std::int32_t>(report.size());
        if (count == 0) {
            list->count = 0;
            return 0;
        }
        itf_tov_clusteritem* items = toItems(report);
        if (items == nullptr) {
            list->count = 0;
            list->items = nullptr;
            return kError;
        }
        list->count = count;
        list->items = items;
        return static_cast<int>(count);
    });
}

void FaceRecognition::itf_tov_releaseClusterInfo(itf_tov_clusterinfo* list) {
    // Touches only the caller's list: any state, no lock.
    atBoundary(m_control, Access::Stateless, 0, [&](EngineLock*) {
        if (list == nullptr || list->count <= 0) return 0;
        if (list->items != nullptr) freeItems(list->items, list->count);
        list->items = nullptr;
        list->count = 0;
        return 0;
    });
}

int FaceRecognition::itf_tov_recommendCluster(itf_tov_clusterinfo* known, float* feature,
                                              int unused) {
    return atBoundary(m_control, Access::Ready, kError, [&](EngineLock*) {
        if (known == nullptr || known->items == nullptr || feature == nullptr || known->count <= 0)
            return kError;
        if (!allFinite(feature, kFeatureLength)) return kError;
        // A candidate without a usable feature spoils the whole call, whatever
        // the others would score, so it is found before any matching call.
        for (std::int32_t i = 0; i < known->count; ++i) {
            const itf_tov_clusteritem& item = known->items[i];
            if (item.id < 0) continue;
            if (item.feature == nullptr || item.featureLength < kFeatureLength ||
                !allFinite(item.feature, kFeatureLength))
                return kError;
        }

        int best = kError;
        // -1 loses against this start, so only a score of 921 or more wins.
        float bestScore = 0.0f;
        for (std::int32_t i = 0; i < known->count; ++i) {
            const itf_tov_clusteritem& item = known->items[i];
            if (item.id < 0) continue;
            const int score = m_system->recommendCluster(item.feature, feature, unused);
            // Strict >: among equal scores the first cluster keeps the place.
            if (static_cast<float>(score) > bestScore) {
                bestScore = static_cast<float>(score);
                best = item.id;
            }
        }
        return best;
    });
}

float* FaceRecognition::itf_tov_getClusterFeature(float* features, int count) {
    return atBoundary<float*>(m_control, Access::Ready, nullptr, [&](EngineLock*) -> float* {
        if (features == nullptr || count <= 0) return nullptr;
        const std::size_t n = static_cast<std::size_t>(count);
        if (n > SIZE_MAX / (kFeatureLength * sizeof(float))) return nullptr;
        FaceClusteringSystem& system = *m_system;
        // Decided before any feature is read.
        std::size_t bytes = 0;
        if (!clusterFeatureWorkingSet(n, system.faces().size(), &bytes) || !memoryObtainable(bytes))
            return nullptr;
        if (!allFinite(features, n * kFeatureLength)) return nullptr;

        // A call that fails leaves the loaded faces as they were.
        FaceClusteringSystem::State saved = system.saveState();
        try {
            const Vec<float> representative = system.getClusterFeature(features, count);
            if (representative.empty()) return nullptr;
            std::unique_ptr<float, FreeDeleter> out(
                static_cast<float*>(std::malloc(representative.size() * sizeof(float))));
            if (!out) {
                system.restoreState(saved);
                return nullptr;
            }
            std::memcpy(out.get(), representative.data(), representative.size() * sizeof(float));
            return out.release();
        } catch (...) {
            system.restoreState(saved);
            throw;
        }
    });
}
