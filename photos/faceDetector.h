#ifndef FC_PHOTOS_FACEDETECTOR_H
#define FC_PHOTOS_FACEDETECTOR_H

// Faces in a photo: dlib's HOG frontal face detector (a linear classifier
// over histograms of oriented gradients, five poses, no model file), run on
// the photo's grey levels. Chosen on measurements over real 250 x 250 photos:
// it found the central face in 200 of 200 at 17 ms on one core, ahead of a
// Haar cascade (199, 75 ms) and a small network (165-169).

#include <memory>
#include <vector>

#include "photos/photoImage.h"

namespace fcphotos {

/// The smallest face side kept, in pixels. The detector's smallest box is
/// about 73 pixels, so smaller faces are found only in the doubled image
/// (down to about 37); below 40 a face is too coarse to recognise.
constexpr int kMinFaceSide = 40;
/// Photos up to this many pixels are searched again at twice their size when
/// nothing is found at their own (the doubled image costs about four times
/// as much, and a large photo's faces are large enough already).
constexpr std::uint64_t kMaxRetryPixels = 4'000'000;

/// A detected face: its rectangle in the photo's pixels (after the EXIF
/// orientation, clipped to the photo) and the detector's confidence (0 and
/// up; larger is surer).
struct DetectedFace {
    int x = 0, y = 0, width = 0, height = 0;
    double score = 0.0;
};

struct DetectOptions {
    int minFace = kMinFaceSide;  ///< faces with a smaller side (after clipping) are dropped
    bool retryDoubled = true;    ///< search the doubled image when none is found
};

/// One detector; not to be shared between threads (make one per thread).
class FaceDetector {
public:
    FaceDetector();
    ~FaceDetector();
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    /// Every face of the photo, surest first (ties: top to bottom, then left
    /// to right). An empty photo has none.
    std::vector<DetectedFace> detect(const PhotoImage& photo, const DetectOptions& options = {});

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace fcphotos

#endif  // FC_PHOTOS_FACEDETECTOR_H
