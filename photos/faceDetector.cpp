/*
 * Finds faces by turning a photo's RGB bytes into grey levels and running dlib's frontal face
 * detector over them. When that search comes back empty, detect may search an enlarged copy and
 * map the boxes back to the photo's own pixels. Boxes are then clipped, filtered by size and
 * sorted. The Impl keeps the detector and both grey images between calls, and detect overwrites
 * them, so calls on one object must not overlap.
 */
#include "photos/faceDetector.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms/interpolation.h>

#include <algorithm>
#include <tuple>

namespace fcphotos {
namespace {

// Grey levels in integers, ITU-R BT.601 weights out of 256, so the detector
// sees the same bytes on every platform.
constexpr int kGreyRed = 77, kGreyGreen = 150, kGreyBlue = 29;
static_assert(kGreyRed + kGreyGreen + kGreyBlue == 256, "grey weights sum to 256");

// Adding 128 before the shift rounds to nearest, and weights summing to 256 keep the result in a
// byte: white gives (256 * 255 + 128) >> 8 = 255.
void toGrey(const PhotoImage& photo, dlib::array2d<unsigned char>& grey) {
    grey.set_size(photo.height, photo.width);
    const std::uint8_t* p = photo.rgb.data();
    for (int y = 0; y < photo.height; ++y) {
        for (int x = 0; x < photo.width; ++x, p += 3)
            grey[y][x] = static_cast<unsigned char>(
                (kGreyRed * p[0] + kGreyGreen * p[1] + kGreyBlue * p[2] + 128) >> 8);
    }
}

// The detector's weights are parsed from text once (about 0.2 s); each
// FaceDetector copies them (a fraction of a millisecond).
const dlib::frontal_face_detector& prototype() {
    // C++ runs this initialiser once, even when several threads arrive together.
    static const dlib::frontal_face_detector kDetector = dlib::get_frontal_face_detector();
    return kDetector;
}

}  // namespace

struct FaceDetector::Impl {
    dlib::frontal_face_detector detector = prototype();
    dlib::array2d<unsigned char> grey;
    dlib::array2d<unsigned char> doubled;
};

FaceDetector::FaceDetector() : m_impl(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
FaceDetector::~FaceDetector() = default;

std::vector<DetectedFace> FaceDetector::detect(const PhotoImage& photo,
                                               const DetectOptions& options) {
    std::vector<DetectedFace> faces;
    if (photo.width <= 0 || photo.height <= 0) return faces;
    toGrey(photo, m_impl->grey);
    std::vector<dlib::rect_detection> found;
    m_impl->detector(m_impl->grey, found);
    // Widened before multiplying, so a large photo's pixel count cannot overflow int.
    const std::uint64_t pixels = static_cast<std::uint64_t>(photo.width) * photo.height;
    const dlib::pyramid_down<2> half;
    bool doubled = false;
    if (found.empty() && options.retryDoubled && pixels <= kMaxRetryPixels) {
        dlib::pyramid_up(m_impl->grey, m_impl->doubled, half);
        m_impl->detector(m_impl->doubled, found);
        doubled = true;
    }
    for (const dlib::rect_detection& d : found) {
        const dlib::rectangle r = doubled ? dlib::rectangle(half.rect_down(d.rect)) : d.rect;
        // A face at the border reaches past the photo; only its inside is kept.
        const long left = std::max<long>(r.left(), 0);
        const long top = std::max<long>(r.top(), 0);
        // dlib rectangles include their right and bottom pixels, hence the + 1: left -5 and right
        // 74 become 0 and 75, a width of 75.
        const long right = std::min<long>(r.right() + 1, photo.width);
        const long bottom = std::min<long>(r.bottom() + 1, photo.height);
        if (right - left < options.minFace || bottom - top < options.minFace) continue;
        faces.push_back({static_cast<int>(left), static_cast<int>(top),
                         static_cast<int>(right - left), static_cast<int>(bottom - top),
                         d.detection_confidence});
    }
    // The negated score puts larger scores first.
    std::stable_sort(faces.begin(), faces.end(), [](const DetectedFace& a, const DetectedFace& b) {
        return std::make_tuple(-a.score, a.y, a.x) < std::make_tuple(-b.score, b.y, b.x);
    });
    return faces;
}

}  // namespace fcphotos
