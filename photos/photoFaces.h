#ifndef FC_PHOTOS_PHOTOFACES_H
#define FC_PHOTOS_PHOTOFACES_H

// Photo files to faces with features: each photo is decoded, its faces
// detected, the photo converted once into the engine's planar YUV 4:2:0
// frame, and each face's feature extracted through the engine's public
// itf_tov_extractFeature. Photos are spread over threads, each with an engine
// object and a detector of its own; results come back in the order of the
// paths whatever the thread count. A photo that cannot be read is skipped
// with its reason; it never stops the others.

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "photos/faceDetector.h"
#include "photos/photoImage.h"

namespace fcphotos {

constexpr int kFeatureLength = 256;  ///< floats of one feature
/// Most threads readPhotos uses (the engine's own request limit).
constexpr int kMaxPhotoThreads = 64;

/// A face found in a photo.
struct PhotoFace {
    std::string photo;           ///< the path as given
    DetectedFace box;            ///< rectangle and detector score
    std::vector<float> feature;  ///< kFeatureLength values
};

/// A photo left out, and why (a message naming the file).
struct SkippedPhoto {
    std::string photo;
    std::string reason;
};

struct PhotoBatch {
    std::vector<PhotoFace> faces;          ///< in path order, then surest face first
    std::vector<SkippedPhoto> skipped;     ///< unreadable photos and faces the model refused
    std::vector<std::string> withoutFace;  ///< photos read but with no face found
    std::size_t photos = 0;                ///< photos given
};

struct PhotoOptions {
    std::string modelConfig;  ///< the model library's initialisation text
    int threads = 1;          ///< 1 .. kMaxPhotoThreads; never more than the photos
    DetectOptions detect;
    ReadLimits limits;
};

/// Photos done of the total; runs on the caller's thread, at least every
/// 0.2 s and after the last photo. It may throw to stop the work: the
/// threads stop after their current photo and the exception leaves
/// readPhotos.
using PhotoProgress = std::function<void(std::size_t done, std::size_t total)>;

/// The work was stopped through the cancel flag.
class PhotosCancelled : public std::runtime_error {
public:
    PhotosCancelled() : std::runtime_error("stopped before every photo was read") {}
};

/// Reads every photo of paths. cancel, when not null, is polled with the
/// progress: once true, the threads stop after their current photo.
/// @throws std::invalid_argument for a thread count out of range;
///         std::runtime_error when the model library refuses modelConfig
///         (before any photo is read) or a thread cannot be started;
///         PhotosCancelled when cancel became true; whatever progress threw.
PhotoBatch readPhotos(const std::vector<std::string>& paths, const PhotoOptions& options,
                      const PhotoProgress& progress = {},
                      const std::atomic<bool>* cancel = nullptr);

/// The photo as the engine's frame: Y (w*h bytes), then U and V
/// ((w+1)/2 x (h+1)/2 each, the mean of each 2 x 2 block, offset by 128),
/// full range 0..255, the inverse of the engine's yuv420_to_bgr.
std::vector<unsigned char> toYuv420(const PhotoImage& photo);

}  // namespace fcphotos

#endif  // FC_PHOTOS_PHOTOFACES_H
