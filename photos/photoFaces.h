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

/// The face rectangle handed to the engine is the detector's box made
/// square, scaled by kFaceBoxScale about its centre and moved down by
/// kFaceBoxShift of its side (negative: up), then clipped to the photo: the
/// face network finds its landmarks in the rectangle it is given and expects
/// looser boxes than the HOG detector's. Fitted over the 13 faces of the
/// committed network photos (tests/facenet/photos) that both detectors find,
/// the network's own detector's box is 0.94 (median; 0.75 to 1.17) of the HOG
/// box's width, 1.14 (0.86 to 1.63) of its height, its centre 0.06 of the
/// side higher (0.15 higher to 0.12 lower), its bottom edge where the HOG
/// box's is. The network pads its crop to a square of the longer side, so a
/// square of about 1.15 raised by 0.06 is what it saw of those boxes. On the same
/// photos it lifts the lower of the two same-person scores from 892 to 951
/// and leaves 4 of 76 different-person pairs above the leader threshold, as
/// the detector's boxes do (on tests/photos/data, 10 faces of as many
/// persons: 2 of 45 against 1). Every model gets
/// this rectangle, the stand-in too.
constexpr double kFaceBoxScale = 1.15;
constexpr double kFaceBoxShift = -0.06;  ///< of the side; negative moves the box up

/// A face found in a photo.
struct PhotoFace {
    std::string photo;           ///< the path as given
    DetectedFace box;            ///< the detector's rectangle and score (not extractionBox's)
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
/// progress and before each photo: once true, the threads stop after their
/// current photo, and the call throws even when every photo was read by then.
/// @throws std::invalid_argument for a thread count out of range;
///         std::runtime_error when the model library refuses modelConfig
///         (before any photo is read) or a thread cannot be started;
///         PhotosCancelled when cancel became true; whatever progress threw.
PhotoBatch readPhotos(const std::vector<std::string>& paths, const PhotoOptions& options,
                      const PhotoProgress& progress = {},
                      const std::atomic<bool>* cancel = nullptr);

/// The rectangle handed to the engine for the detector's box of a photo of
/// width x height pixels: a square of side kFaceBoxScale x max(box.width,
/// box.height) about the box's centre moved by kFaceBoxShift x that side,
/// corners rounded to the nearest pixel (halves up), then clipped to the
/// photo; the score is the box's. An empty box, or one outside the photo,
/// gives an empty rectangle (width or height 0), which the engine refuses.
DetectedFace extractionBox(const DetectedFace& box, int width, int height);

/// The photo as the engine's frame: Y (w*h bytes), then U and V
/// ((w+1)/2 x (h+1)/2 each, the mean of each 2 x 2 block, offset by 128),
/// full range 0..255, the inverse of the engine's yuv420_to_bgr.
std::vector<unsigned char> toYuv420(const PhotoImage& photo);

}  // namespace fcphotos

#endif  // FC_PHOTOS_PHOTOFACES_H
