#include "engine/yuv420.h"

#include <cstddef>

namespace {

// Colour conversion factors, applied in double precision.
constexpr double kRedFromV = 1.370705;
constexpr double kGreenFromV = 0.698001;
constexpr double kGreenFromU = 0.337633;
constexpr double kBlueFromU = 1.732446;
constexpr int kChromaBias = 128;  // chroma bytes are stored offset by this

unsigned char toByte(double value) {
    // Truncation toward zero comes first, so -0.5 becomes 0 and 254.9 becomes
    // 254. |value| stays below 500 here, so the cast is always defined.
    const int truncated = static_cast<int>(value);
    if (truncated < 0) return 0;
    if (truncated > 255) return 255;
    return static_cast<unsigned char>(truncated);
}

// One pass over the frame in row-major order; store(pixelIndex, b, g, r)
// places each pixel. Indices are size_t so that no product of the
// dimensions is formed in int.
template <typename Store>
void convertFrame(const unsigned char* frame, int width, int height, Store store) {
    if (width <= 0 || height <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t cw = (w + 1) / 2;
    const std::size_t ch = (h + 1) / 2;
    const unsigned char* luma = frame;
    const unsigned char* cb = frame + w * h;
    const unsigned char* cr = cb + cw * ch;
    const bool oddWidth = (width % 2) != 0;
    const bool oddHeight = (height % 2) != 0;

    for (int i = 0; i < height; ++i) {
        // An odd last row borrows the chroma of the row above it. In a
        // one-row frame that is row -1, and -1 / 2 == 0 picks chroma row 0.
        const int ci = (oddHeight && i == height - 1) ? i - 1 : i;
        const std::size_t chromaRow = cw * static_cast<std::size_t>(ci / 2);
        const std::size_t rowStart = w * static_cast<std::size_t>(i);
        for (int j = 0; j < width; ++j) {
            const int cj = (oddWidth && j == width - 1) ? width - 2 : j;
            const std::size_t k = chromaRow + static_cast<std::size_t>(cj / 2);
            const std::size_t p = rowStart + static_cast<std::size_t>(j);

            const double y = static_cast<double>(luma[p]);
            const double u = static_cast<double>(static_cast<int>(cb[k]) - kChromaBias);
            const double v = static_cast<double>(static_cast<int>(cr[k]) - kChromaBias);

            const double red = y + kRedFromV * v;
            const double green = y - kGreenFromV * v - kGreenFromU * u;
            const double blue = y + kBlueFromU * u;
            store(p, toByte(blue), toByte(green), toByte(red));
        }
    }
}

}  // namespace

void yuv420_to_bgr(unsigned char* frame, unsigned char* blue, unsigned char* green,
                   unsigned char* red, int width, int height) {
    convertFrame(frame, width, height,
                 [=](std::size_t p, unsigned char b, unsigned char g, unsigned char r) {
                     blue[p] = b;
                     green[p] = g;
                     red[p] = r;
                 });
}

void yuv420_to_bgr24(unsigned char* frame, int width, int height, unsigned char* out) {
    convertFrame(frame, width, height,
                 [=](std::size_t p, unsigned char b, unsigned char g, unsigned char r) {
                     unsigned char* pixel = out + 3 * p;
                     pixel[0] = b;
                     pixel[1] = g;
                     pixel[2] = r;
                 });
}
