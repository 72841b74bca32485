// Stand-in face-recognition model: an image descriptor (a 16 x 16 grey
// thumbnail of the face, mean removed, unit length) compared by cosine
// similarity. Every result is computed in a fixed order from integers and
// IEEE operations, so the same input gives the same bits on every platform.
// model/README.md describes the behaviour and the status codes.

#include "model/NXFM.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace {

constexpr std::string_view kConfigName = "standin-v1";  // first word of every accepted text
constexpr std::string_view kCosineWord = "cosine";      // second word: a score map follows
constexpr std::int32_t kReadyMark = 0x53544e31;         // m_state[0]: initialised, plain cosine
constexpr std::int32_t kMappedMark = 0x53544d31;        // m_state[0]: initialised, mapped cosine

// Status codes; every non-zero one is a refusal.
constexpr int kOk = 0;
constexpr int kNotInitialised = -1;  // call on an object NX_FM_Init has not accepted
constexpr int kBadConfig = -2;       // null, empty or unknown initialisation text
constexpr int kBadArgument = -3;     // null pointer, or a frame size out of range
constexpr int kBadRect = -4;         // empty rectangle, or none of it inside the frame
constexpr int kNoContrast = -5;      // every cell of the thumbnail has the same grey

constexpr int kFeatureLength = 256;  // floats of a descriptor
constexpr int kGrid = 16;            // thumbnail cells per side: kGrid * kGrid == kFeatureLength
static_assert(kGrid * kGrid == kFeatureLength, "one descriptor value per thumbnail cell");
constexpr int kLandmarkPoints = 13;  // points of the landmark overload
constexpr int kLanes = 8;            // interleaved partial sums of the matching loop
static_assert(kFeatureLength % kLanes == 0, "the lanes split the feature evenly");

// Largest frame, in pixels, that extraction accepts. It keeps every integer
// sum exact: a grey value is below 2^16, so a thumbnail cell sums to
// less than 2^52 and 256 of them to less than 2^60, inside int64. No camera
// frame comes near it (2^36 pixels is 262144 x 262144).
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 36;

// Grey weights of blue, green and red (ITU-R BT.601 in 1/256 steps); they
// add up to 256, so a grey value is at most 255 * 256.
constexpr std::uint32_t kGreyBlue = 29;
constexpr std::uint32_t kGreyGreen = 150;
constexpr std::uint32_t kGreyRed = 77;
static_assert(kGreyBlue + kGreyGreen + kGreyRed == 256, "grey weights sum to 256");

// One pixel is 16 sub-units wide in the resampling, so that a rectangle of
// n pixels (16 n sub-units) splits into 16 cells of n sub-units each: every
// overlap of a pixel and a cell is a whole number of sub-units.
constexpr std::uint64_t kSubUnits = kGrid;

struct Box {
    std::int64_t left;
    std::int64_t top;
    std::int64_t right;
    std::int64_t bottom;
};

// Spreads a run of n samples over kGrid cells by their overlap: sample s
// covers sub-units [16 s, 16 s + 16), cell c covers [c n, c n + n).
// add(cell, weight) is called in ascending sample order, then ascending cell.
class Spreader {
public:
    explicit Spreader(std::uint64_t n) : m_cellSize(n), m_cellEnd(n) {}

    /// Hands the overlaps of the next sample to add.
    template <typename Add>
    void next(Add add) {
        const std::uint64_t end = m_pos + kSubUnits;
        while (m_pos < end) {
            const std::uint64_t stop = end < m_cellEnd ? end : m_cellEnd;
            add(m_cell, stop - m_pos);
            m_pos = stop;
            if (m_pos == m_cellEnd && m_cell < kGrid - 1) {
                ++m_cell;
                m_cellEnd += m_cellSize;
            }
        }
    }

private:
    std::uint64_t m_cellSize;
    std::uint64_t m_cellEnd;
    std::uint64_t m_pos = 0;
    int m_cell = 0;
};

// Area sums of the grey image over the box, which lies inside the frame:
// cells[v * kGrid + u] for column u and row v. Every cell gets the total
// weight width * height, so the sums compare as means.
void thumbnail(const unsigned char* b, const unsigned char* g, const unsigned char* r,
               std::size_t stride, const Box& box, std::uint64_t cells[kFeatureLength]) {
    const std::uint64_t boxWidth = static_cast<std::uint64_t>(box.right - box.left);
    const std::uint64_t boxHeight = static_cast<std::uint64_t>(box.bottom - box.top);
    for (int k = 0; k < kFeatureLength; ++k) cells[k] = 0;

    Spreader rows(boxHeight);
    for (std::int64_t y = box.top; y < box.bottom; ++y) {
        std::uint64_t line[kGrid] = {};
        const std::size_t start = static_cast<std::size_t>(y) * stride;
        Spreader columns(boxWidth);
        for (std::int64_t x = box.left; x < box.right; ++x) {
            const std::size_t p = start + static_cast<std::size_t>(x);
            const std::uint64_t grey = kGreyBlue * b[p] + kGreyGreen * g[p] + kGreyRed * r[p];
            columns.next([&](int u, std::uint64_t weight) { line[u] += weight * grey; });
        }
        rows.next([&](int v, std::uint64_t weight) {
            std::uint64_t* cellRow = cells + v * kGrid;
            for (int u = 0; u < kGrid; ++u) cellRow[u] += weight * line[u];
        });
    }
}

// Mean-free, unit-length descriptor of the cell sums, or false when all
// cells are equal. The mean is removed exactly in integers (each cell scaled
// by 256 minus the total) before anything is rounded.
bool descriptor(const std::uint64_t cells[kFeatureLength], float* out) {
    std::uint64_t total = 0;
    for (int k = 0; k < kFeatureLength; ++k) total += cells[k];

    double centred[kFeatureLength];
    bool contrast = false;
    for (int k = 0; k < kFeatureLength; ++k) {
        const std::int64_t d =
            static_cast<std::int64_t>(cells[k] * kFeatureLength) - static_cast<std::int64_t>(total);
        contrast = contrast || d != 0;
        centred[k] = static_cast<double>(d);
    }
    if (!contrast) return false;

    double squares = 0.0;
    for (int k = 0; k < kFeatureLength; ++k) squares += centred[k] * centred[k];
    const double length = std::sqrt(squares);
    for (int k = 0; k < kFeatureLength; ++k) out[k] = static_cast<float>(centred[k] / length);
    return true;
}

// The box shifted so that its centre is the landmarks' centroid, when every
// point is finite and lies in the box; otherwise the box unchanged. Landmark
// values come from the caller and are trusted for nothing else.
Box centreOnLandmarks(const Box& box, const KTRZ13PT_KEY_POINT_2D* points) {
    double sumX = 0.0;
    double sumY = 0.0;
    for (int i = 0; i < kLandmarkPoints; ++i) {
        const double x = points[i].x;
        const double y = points[i].y;
        // Written so that NaN fails every test.
        const bool inside =
            std::isfinite(x) && std::isfinite(y) && x >= static_cast<double>(box.left) &&
            x <= static_cast<double>(box.right) && y >= static_cast<double>(box.top) &&
            y <= static_cast<double>(box.bottom);
        if (!inside) return box;
        sumX += x;
        sumY += y;
    }
    const double centreX = (static_cast<double>(box.left) + static_cast<double>(box.right)) * 0.5;
    const double centreY = (static_cast<double>(box.top) + static_cast<double>(box.bottom)) * 0.5;
    // The centroid lies in the box, so a shift is at most half its size.
    const auto dx = static_cast<std::int64_t>(std::floor(sumX / kLandmarkPoints - centreX + 0.5));
    const auto dy = static_cast<std::int64_t>(std::floor(sumY / kLandmarkPoints - centreY + 0.5));
    return Box{box.left + dx, box.top + dy, box.right + dx, box.bottom + dy};
}

int extractDescriptor(const unsigned char* b, const unsigned char* g, const unsigned char* r,
                      int width, int height, const FaceRect& rect,
                      const KTRZ13PT_KEY_POINT_2D* landmarks, float* out) {
    if (b == nullptr || g == nullptr || r == nullptr || out == nullptr) return kBadArgument;
    if (width <= 0 || height <= 0) return kBadArgument;
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > kMaxPixels) return kBadArgument;
    if (rect.right <= rect.left || rect.bottom <= rect.top) return kBadRect;

    Box box{rect.left, rect.top, rect.right, rect.bottom};
    if (landmarks != nullptr) box = centreOnLandmarks(box, landmarks);

    // Only the part inside the frame goes into the descriptor.
    if (box.left < 0) box.left = 0;
    if (box.top < 0) box.top = 0;
    if (box.right > width) box.right = width;
    if (box.bottom > height) box.bottom = height;
    if (box.right <= box.left || box.bottom <= box.top) return kBadRect;

    std::uint64_t cells[kFeatureLength];
    thumbnail(b, g, r, static_cast<std::size_t>(width), box, cells);
    return descriptor(cells, out) ? kOk : kNoContrast;
}

bool isReady(const std::int32_t* state) {
    return state[0] == kReadyMark || state[0] == kMappedMark;
}

// Dot product of two features in kLanes interleaved partial sums, lane l
// summing elements l, l + kLanes, ... in ascending order, then folded
// pairwise: ((0+1)+(2+3)) + ((4+5)+(6+7)). The lanes are independent, so the
// compiler keeps them in vector registers without reassociating anything,
// and the result is the same with or without vector instructions.
float dot(const float* x, const float* y) {
    float lanes[kLanes] = {};
    for (int i = 0; i < kFeatureLength; i += kLanes)
        for (int l = 0; l < kLanes; ++l) lanes[l] += x[i + l] * y[i + l];
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
           ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The score map clamp(a * cos + b, -1, 1) of an initialisation text.
struct ScoreMap {
    bool mapped = false;  // false: the plain cosine, bit for bit
    double a = 1.0;
    double b = 0.0;
};

// A finite decimal number filling the whole token. from_chars reads the
// same way under every locale and rounds correctly, so a text means the same
// double on every platform.
bool parseNumber(std::string_view token, double& value) {
    const char* end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, value, std::chars_format::general);
    return !token.empty() && ec == std::errc() && ptr == end && std::isfinite(value);
}

// "standin-v1", or "standin-v1 cosine" followed by "a=A" and "b=B", each at
// most once, in any order, words separated by one space. False for anything
// else: another first word, unknown or repeated keys, a value that is not a
// finite number, a <= 0, blanks other than single spaces.
bool parseConfig(const char* text, ScoreMap& map) {
    if (text == nullptr) return false;
    std::string_view rest(text);
    const auto nextWord = [&rest]() {
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        return word;
    };
    const bool more = rest.find(' ') != std::string_view::npos;
    if (nextWord() != kConfigName) return false;
    if (!more) return true;
    if (nextWord() != kCosineWord) return false;
    map.mapped = true;
    bool seenA = false;
    bool seenB = false;
    while (!rest.empty()) {
        const std::string_view word = nextWord();
        if (word.size() < 2 || word[1] != '=') return false;
        bool& seen = word[0] == 'a' ? seenA : seenB;
        double& value = word[0] == 'a' ? map.a : map.b;
        if ((word[0] != 'a' && word[0] != 'b') || seen) return false;
        if (!parseNumber(word.substr(2), value)) return false;
        seen = true;
    }
    // A text that ends in a space leaves an empty last word behind.
    if (text[std::strlen(text) - 1] == ' ') return false;
    return map.a > 0.0;
}

}  // namespace

static_assert(sizeof(std::int32_t) + 2 * sizeof(double) <= 20,
              "the mark and the map's two doubles fit the object's state");

int NXFM::NX_FM_Init(const char* config) {
    std::memset(m_state, 0, sizeof(m_state));
    ScoreMap map;
    if (!parseConfig(config, map)) return kBadConfig;
    if (map.mapped) {
        std::memcpy(&m_state[1], &map.a, sizeof map.a);
        std::memcpy(&m_state[3], &map.b, sizeof map.b);
    }
    m_state[0] = map.mapped ? kMappedMark : kReadyMark;
    return kOk;
}

int NXFM::NX_FM_ReleaseAll() {
    // The stand-in holds nothing outside the object, so a release always
    // succeeds, also after a refused initialisation.
    std::memset(m_state, 0, sizeof(m_state));
    return kOk;
}

int NXFM::NX_FM_Feature_Extraction(unsigned char* /*frame*/, unsigned char* b, unsigned char* g,
                                   unsigned char* r, int width, int height, FaceRect rect,
                                   float* out) {
    if (!isReady(m_state)) return kNotInitialised;
    return extractDescriptor(b, g, r, width, height, rect, nullptr, out);
}

int NXFM::NX_FM_Feature_Extraction(unsigned char* /*frame*/, unsigned char* b, unsigned char* g,
                                   unsigned char* r, int width, int height, FaceRect rect,
                                   float* out, KTRZ13PT_KEY_POINT_2D* landmarks) {
    if (!isReady(m_state)) return kNotInitialised;
    return extractDescriptor(b, g, r, width, height, rect, landmarks, out);
}

float NXFM::NX_FM_Feature_Matching(float* a, float* b) {
    if (!isReady(m_state) || a == nullptr || b == nullptr) return 0.0f;

    // dot(a, b) == dot(b, a) lane by lane, and the lengths only meet in the
    // product aa * bb, so m(a, b) == m(b, a) bit for bit.
    const float ab = dot(a, b);
    const float aa = dot(a, a);
    const float bb = dot(b, b);

    // Non-finite input (or squares beyond float) and zero-length vectors have
    // no direction to compare: they score 0. NaN fails the finiteness test.
    if (!std::isfinite(ab) || !std::isfinite(aa) || !std::isfinite(bb)) return 0.0f;
    if (aa == 0.0f || bb == 0.0f) return 0.0f;

    // The lengths combine in double, where their product cannot overflow.
    const double m =
        static_cast<double>(ab) / std::sqrt(static_cast<double>(aa) * static_cast<double>(bb));
    const double cosine = std::fmin(1.0, std::fmax(-1.0, m));
    if (m_state[0] != kMappedMark) return static_cast<float>(cosine);
    double scale = 0.0;
    double shift = 0.0;
    std::memcpy(&scale, &m_state[1], sizeof scale);
    std::memcpy(&shift, &m_state[3], sizeof shift);
    // In double, one rounding per operation (built without contraction), then
    // one rounding to float; m(a, b) == m(b, a) still, as both see the same
    // cosine.
    const double mapped = scale * cosine + shift;
    return static_cast<float>(std::fmin(1.0, std::fmax(-1.0, mapped)));
}
