#ifndef FC_TESTS_COMMON_GALLERYDATA_H
#define FC_TESTS_COMMON_GALLERYDATA_H

// Synthetic faces as gallery batches, and a gallery's labels for scoring,
// for the gallery's tests and benchmarks.

#include <vector>

#include "common/syntheticFaces.h"
#include "gallery/FaceGallery.h"

/// The stand-in model's score map for a score shape: the plain cosine, or for
/// model B the map that calibrate fits on a model-B set of 1,000 faces.
inline const char* modelConfigOf(const synthetic::Shape& shape) {
    return &shape == &synthetic::kModelB ? "standin-v1 cosine a=3.72 b=-1.795" : "standin-v1";
}

inline std::vector<fcgallery::NewFace> asBatch(const std::vector<synthetic::Face>& faces,
                                               std::size_t begin, std::size_t end) {
    std::vector<fcgallery::NewFace> batch;
    for (std::size_t i = begin; i < end; ++i) batch.push_back({faces[i].id, faces[i].feature});
    return batch;
}

/// Each face's person in the gallery (kNoPerson when unclustered), in the
/// order of faces; ids are their index plus firstId.
inline std::vector<int> galleryLabels(const fcgallery::FaceGallery& g,
                                      const std::vector<synthetic::Face>& faces) {
    std::vector<int> labels(faces.size(), fcgallery::kNoPerson);
    for (const auto& [id, person] : g.faceAssignments())
        labels[static_cast<std::size_t>(id - faces.front().id)] = person;
    return labels;
}

inline std::vector<int> truthOf(const std::vector<synthetic::Face>& faces) {
    std::vector<int> truth;
    for (const synthetic::Face& f : faces) truth.push_back(f.person);
    return truth;
}

#endif  // FC_TESTS_COMMON_GALLERYDATA_H
