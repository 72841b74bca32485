// Stand-in face-recognition model: an image descriptor compared by cosine
// similarity. Every result is computed in a fixed order from integers and
// IEEE operations, so the same input gives the same bits on every platform.

#include "model/standin.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/modelStatus.h"

namespace model {

namespace {

constexpr std::string_view kConfigName = "standin-v1";  // first word of every accepted text
constexpr std::string_view kCosineWord = "cosine";      // second word: a score map follows

constexpr int kGrid = 16;  // thumbnail cells per side: kGrid * kGrid == kFeatureLength
static_assert(kGrid * kGrid == kFeatureLength, "one descriptor value per thumbnail cell");
constexpr int kLandmarkPoints = 13;  // points of the landmark overload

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

}  // namespace

int checkFrame(const unsigned char* b, const unsigned char* g, const unsigned char* r, int width,
               int height, const float* out) {
    if (b == nullptr || g == nullptr || r == nullptr || out == nullptr) return kBadArgument;
    if (width <= 0 || height <= 0) return kBadArgument;
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > kMaxPixels) return kBadArgument;
    return kOk;
}

int standinExtract(const unsigned char* b, const unsigned char* g, const unsigned char* r,
                   int width, int height, const FaceRect& rect,
                   const KTRZ13PT_KEY_POINT_2D* landmarks, float* out) {
    const int frame = checkFrame(b, g, r, width, height, out);
    if (frame != kOk) return frame;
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

bool parseStandinConfig(const char* text, ScoreMap& map) {
    if (text == nullptr) return false;
    const std::string_view all(text);
    const std::size_t space = all.find(' ');
    if (all.substr(0, space) != kConfigName) return false;
    if (space == std::string_view::npos) return true;
    std::vector<std::string_view> words;
    if (!splitWords(all.substr(space), words)) return false;
    if (words[0] != kCosineWord) return false;
    map.mapped = true;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (takeScoreWord(words[i], map) != WordResult::kTaken) return false;
    return map.a > 0.0;
}

}  // namespace model
