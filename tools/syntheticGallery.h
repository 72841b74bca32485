#ifndef FC_TOOLS_SYNTHETICGALLERY_H
#define FC_TOOLS_SYNTHETICGALLERY_H

// The demo's synthetic gallery: camera frames of a few persons, rendered from
// fixed face patterns with per-image lighting, placement, expression and
// noise, so the truth (which person each face is) is known.

#include <cstdint>
#include <vector>

#include "engine/FaceRecognition.h"

namespace fctool {

constexpr int kGalleryPersons = 6;
constexpr int kFrameWidth = 96;
constexpr int kFrameHeight = 96;
constexpr int kFaceSize = 64;  // the face is a square of this many pixels

struct GalleryImage {
    int faceId = 0;
    int person = 0;  ///< 0 .. kGalleryPersons - 1
    /// Planar YUV 4:2:0, kFrameWidth x kFrameHeight.
    std::vector<unsigned char> frame;
    /// The face rectangle a detector would report: the face's square, off by
    /// up to a pixel.
    itf_tov_faceroi face{};
};

/// imagesPerPerson images of every person, in the order image 0 of persons
/// 0 .. kGalleryPersons - 1, then image 1 of each, and so on; face ids run
/// from firstFaceId up in that order. The persons' faces are always the same;
/// imageSeed chooses everything else, so another seed gives new images of
/// the same persons.
std::vector<GalleryImage> renderGallery(std::uint64_t imageSeed, int imagesPerPerson,
                                        int firstFaceId);

}  // namespace fctool

#endif  // FC_TOOLS_SYNTHETICGALLERY_H
