/*
 * Holds pictures as packed 8-bit RGB bytes, draws on them, and converts them from planar YUV
 * frames and to and from PNG files. Drawing ends in set, which checks nothing: fill and paste clip
 * their coordinates first, while frame and text are built from calls to fill. thumbnail,
 * frameImage and readPng each build a new image and return it by value, and writePng hands the
 * encoded bytes to writeWholeFile. FC_TOOLS_PNG selects at build time between the libpng code and
 * substitutes that throw.
 */
#include "tools/rgbImage.h"

#if FC_TOOLS_PNG
#include <png.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <stdexcept>

#include "engine/yuv420.h"
#include "tools/inputError.h"

namespace fctool {
namespace {

// The cell without its spacing; text adds one blank column between characters.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr Rgb kMissing{128, 128, 128};  // thumbnail of a rectangle outside its image

// One character of the font, a string per pixel row from the top, where 'X' is ink. text reads
// rows[row][col] without a length check, so a new glyph needs exactly kGlyphHeight strings of
// kGlyphWidth characters.
struct Glyph {
    char c;
    const char* rows[kGlyphHeight];
};

// clang-format off
constexpr Glyph kFont[] = {
    {'0', {".XXX.", "X...X", "X..XX", "X.X.X", "XX..X", "X...X", ".XXX."}},
    {'1', {"..X..", ".XX..", "..X..", "..X..", "..X..", "..X..", ".XXX."}},
    {'2', {".XXX.", "X...X", "....X", "...X.", "..X..", ".X...", "XXXXX"}},
    {'3', {"XXXXX", "...X.", "..X..", "...X.", "....X", "X...X", ".XXX."}},
    {'4', {"...X.", "..XX.", ".X.X.", "X..X.", "XXXXX", "...X.", "...X."}},
    {'5', {"XXXXX", "X....", "XXXX.", "....X", "....X", "X...X", ".XXX."}},
    {'6', {"..XX.", ".X...", "X....", "XXXX.", "X...X", "X...X", ".XXX."}},
    {'7', {"XXXXX", "....X", "...X.", "..X..", ".X...", ".X...", ".X..."}},
    {'8', {".XXX.", "X...X", "X...X", ".XXX.", "X...X", "X...X", ".XXX."}},
    {'9', {".XXX.", "X...X", "X...X", ".XXXX", "....X", "...X.", ".XX.."}},
    {'-', {".....", ".....", ".....", "XXXXX", ".....", ".....", "....."}},
    {':', {".....", "..X..", "..X..", ".....", "..X..", "..X..", "....."}},
    {',', {".....", ".....", ".....", ".....", ".XX..", "..X..", ".X..."}},
    {'?', {".XXX.", "X...X", "....X", "...X.", "..X..", ".....", "..X.."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".XX..", ".XX.."}},
    {'\'', {"..X..", "..X..", ".X...", ".....", ".....", ".....", "....."}},
    {'(', {"...X.", "..X..", ".X...", ".X...", ".X...", "..X..", "...X."}},
    {')', {".X...", "..X..", "...X.", "...X.", "...X.", "..X..", ".X..."}},
    {'A', {".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"}},
    {'B', {"XXXX.", "X...X", "X...X", "XXXX.", "X...X", "X...X", "XXXX."}},
    {'C', {".XXX.", "X...X", "X....", "X....", "X....", "X...X", ".XXX."}},
    {'D', {"XXX..", "X..X.", "X...X", "X...X", "X...X", "X..X.", "XXX.."}},
    {'E', {"XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"}},
    {'F', {"XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "X...."}},
    {'G', {".XXX.", "X...X", "X....", "X.XXX", "X...X", "X...X", ".XXXX"}},
    {'H', {"X...X", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"}},
    {'I', {".XXX.", "..X..", "..X..", "..X..", "..X..", "..X..", ".XXX."}},
    {'J', {"..XXX", "...X.", "...X.", "...X.", "...X.", "X..X.", ".XX.."}},
    {'K', {"X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"}},
    {'L', {"X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"}},
    {'M', {"X...X", "XX.XX", "X.X.X", "X.X.X", "X...X", "X...X", "X...X"}},
    {'N', {"X...X", "X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X"}},
    {'O', {".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."}},
    {'P', {"XXXX.", "X...X", "X...X", "XXXX.", "X....", "X....", "X...."}},
    {'Q', {".XXX.", "X...X", "X...X", "X...X", "X.X.X", "X..X.", ".XX.X"}},
    {'R', {"XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"}},
    {'S', {".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."}},
    {'T', {"XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."}},
    {'U', {"X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."}},
    {'V', {"X...X", "X...X", "X...X", "X...X", "X...X", ".X.X.", "..X.."}},
    {'W', {"X...X", "X...X", "X...X", "X.X.X", "X.X.X", "X.X.X", ".X.X."}},
    {'X', {"X...X", "X...X", ".X.X.", "..X..", ".X.X.", "X...X", "X...X"}},
    {'Y', {"X...X", "X...X", ".X.X.", "..X..", "..X..", "..X..", "..X.."}},
    {'Z', {"XXXXX", "....X", "...X.", "..X..", ".X...", "X....", "XXXXX"}},
};
// clang-format on

const Glyph* glyphOf(char c) {
    // toupper is defined only for EOF and unsigned char values, so a negative char must be
    // converted first. The table holds capitals only, hence the folding.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Glyph& g : kFont) {
        if (g.c == upper) return &g;
    }
    // Not an error: text leaves the cell blank and still advances. The space relies on this, as it
    // has no entry in the table.
    return nullptr;
}

}  // namespace

// Negative sides become 0, so the size computed below cannot wrap to a huge value. The parameter
// hides the method of the same name, which is why the call needs this->.
RgbImage::RgbImage(int width, int height, Rgb fill)
    : m_width(std::max(width, 0)), m_height(std::max(height, 0)) {
    m_rgb.resize(static_cast<std::size_t>(m_width) * m_height * 3);
    this->fill(0, 0, m_width, m_height, fill);
}

Rgb RgbImage::at(int x, int y) const {
    // Three bytes per pixel, row by row: in an image 10 wide, pixel (2, 1) starts at (1 * 10 + 2)
    // * 3 = 36. The cast comes first so that the product is not computed in int.
    const std::size_t k = (static_cast<std::size_t>(y) * m_width + x) * 3;
    return Rgb{m_rgb[k], m_rgb[k + 1], m_rgb[k + 2]};
}

void RgbImage::set(int x, int y, Rgb colour) {
    const std::size_t k = (static_cast<std::size_t>(y) * m_width + x) * 3;
    m_rgb[k] = colour.r;
    m_rgb[k + 1] = colour.g;
    m_rgb[k + 2] = colour.b;
}

void RgbImage::fill(int x, int y, int w, int h, Rgb colour) {
    // The end is taken from the unclipped x, so cutting off the left part does not shift the right
    // edge: x = -3, w = 5 fills columns 0 and 1. A rectangle wholly outside, or with a negative
    // size, leaves the range empty and draws nothing.
    const int x0 = std::max(x, 0), x1 = std::min(x + w, m_width);
    const int y0 = std::max(y, 0), y1 = std::min(y + h, m_height);
    for (int j = y0; j < y1; ++j) {
        for (int i = x0; i < x1; ++i) set(i, j, colour);
    }
}

// Four overlapping bands; the corners are painted twice in the same colour. The bands stay inside
// the rectangle only while thickness is at most w and h.
void RgbImage::frame(int x, int y, int w, int h, int thickness, Rgb colour) {
    fill(x, y, w, thickness, colour);
    fill(x, y + h - thickness, w, thickness, colour);
    fill(x, y, thickness, h, colour);
    fill(x + w - thickness, y, thickness, h, colour);
}

// Each target pixel is tested on its own, so x and y may be negative and source may be larger than
// this image.
void RgbImage::paste(const RgbImage& source, int x, int y) {
    for (int j = 0; j < source.height(); ++j) {
        if (y + j < 0 || y + j >= m_height) continue;
        for (int i = 0; i < source.width(); ++i) {
            if (x + i >= 0 && x + i < m_width) set(x + i, y + j, source.at(i, j));
        }
    }
}

int RgbImage::text(int x, int y, const std::string& s, int scale, Rgb colour) {
    // Glyph plus gap, the same for every character: at scale 2 this is 12 pixels, so "AB" returns
    // 24, the gap after the B included. Characters are bytes here, so a two-byte UTF-8 letter
    // takes two blank cells, and a newline does not start a new line.
    const int advance = (kGlyphWidth + 1) * scale;
    int cx = x;
    for (char c : s) {
        if (const Glyph* g = glyphOf(c)) {
            for (int row = 0; row < kGlyphHeight; ++row) {
                for (int col = 0; col < kGlyphWidth; ++col) {
                    if (g->rows[row][col] == 'X')
                        fill(cx + col * scale, y + row * scale, scale, scale, colour);
                }
            }
        }
        cx += advance;
    }
    return cx - x;
}

RgbImage thumbnail(const RgbImage& source, itf_tov_faceroi rect, int size) {
    // Clipped in 64 bits: the rectangle comes from a file.
    const long long x0 = std::max<long long>(rect.x, 0);
    const long long y0 = std::max<long long>(rect.y, 0);
    // x is widened before the addition, since x + width could overflow in int. Clipping to the
    // source also makes the later casts back to int lossless.
    const long long x1 =
        std::min<long long>(static_cast<long long>(rect.x) + rect.width, source.width());
    const long long y1 =
        std::min<long long>(static_cast<long long>(rect.y) + rect.height, source.height());
    RgbImage out(size, size, kMissing);
    // Must come before the loops: with w or h at 0 or below, the sampling would read outside the
    // source.
    if (x1 <= x0 || y1 <= y0) return out;
    const long long w = x1 - x0, h = y1 - y0;
    for (int ty = 0; ty < size; ++ty) {
        // Spans are cut by integer division so that neighbours meet without gap or overlap when
        // shrinking: 10 source rows onto 4 give 0-1, 2-4, 5-6 and 7-9. When enlarging, both ends
        // can coincide, and the minimum of one row repeats the nearest one: 2 rows onto 4 give 0,
        // 0, 1, 1. Either way the span stays below y1.
        const long long sy0 = y0 + ty * h / size;
        const long long sy1 = std::max(y0 + (ty + 1) * h / size, sy0 + 1);
        for (int tx = 0; tx < size; ++tx) {
            const long long sx0 = x0 + tx * w / size;
            const long long sx1 = std::max(x0 + (tx + 1) * w / size, sx0 + 1);
            unsigned long long r = 0, g = 0, b = 0, n = 0;
            for (long long sy = sy0; sy < sy1; ++sy) {
                for (long long sx = sx0; sx < sx1; ++sx) {
                    const Rgb p = source.at(static_cast<int>(sx), static_cast<int>(sy));
                    r += p.r;
                    g += p.g;
                    b += p.b;
                    ++n;
                }
            }
            // Adding n / 2 rounds to nearest instead of down: a sum of 5 over 2 pixels gives 3. n
            // is at least 1, because both spans hold at least one pixel.
            out.set(tx, ty,
                    Rgb{static_cast<std::uint8_t>((r + n / 2) / n),
                        static_cast<std::uint8_t>((g + n / 2) / n),
                        static_cast<std::uint8_t>((b + n / 2) / n)});
        }
    }
    return out;
}

// The length of frame is not examined, so the caller must pass one that holds all planes for width
// x height.
RgbImage frameImage(const std::vector<unsigned char>& frame, int width, int height) {
    std::vector<unsigned char> bgr(static_cast<std::size_t>(width) * height * 3);
    yuv420_to_bgr24(const_cast<unsigned char*>(frame.data()), width, height, bgr.data());
    RgbImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
            // The converter stores blue first, so the outer two bytes swap places.
            image.set(x, y, Rgb{bgr[k + 2], bgr[k + 1], bgr[k]});
        }
    }
    return image;
}

#if FC_TOOLS_PNG

bool pngSupported() { return true; }

void writePng(const std::string& path, const RgbImage& image) {
    // Encoded in memory first, so that the file is replaced whole or not at
    // all: a full disk keeps the old picture.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width());
    png.height = static_cast<png_uint_32>(image.height());
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    std::string bytes;
    // A libpng macro that takes the struct itself, not its address, and only computes the encoded
    // size, which bytes needs before the real write.
    bool encoded = png_image_write_get_memory_size(png, size, 0, image.bytes().data(), 0, nullptr);
    if (encoded) {
        bytes.resize(size);
        encoded = png_image_write_to_memory(&png, bytes.data(), &size, 0, image.bytes().data(), 0,
                                            nullptr);
    }
    if (!encoded) {
        const std::string reason = png.message;
        png_image_free(&png);
        throw std::runtime_error(path + ": cannot write the PNG (" + reason + ")");
    }
    // The second call sets size to the number of bytes written, so the string is cut to what
    // belongs in the file.
    bytes.resize(size);
    writeWholeFile(path, bytes);
}

RgbImage readPng(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Returns the exception instead of throwing it, so that the throw stays visible at each call.
    // It also releases what libpng holds for the image.
    const auto failed = [&](const char* what) {
        const std::string reason = png.message;
        png_image_free(&png);
        return std::runtime_error(path + ": " + what + " (" + reason + ")");
    };
    if (!png_image_begin_read_from_file(&png, path.c_str())) throw failed("cannot read the PNG");
    constexpr png_uint_32 kMaxSide = 1u << 14;  // a face picture, not a panorama
    // Only the header has been read so far, so an oversized picture is refused before any pixel
    // memory is allocated. A side of exactly 16384 passes. libpng still holds its read state here,
    // hence the explicit free.
    if (png.width > kMaxSide || png.height > kMaxSide) {
        png_image_free(&png);
        throw std::runtime_error(path + ": the PNG is larger than " + std::to_string(kMaxSide) +
                                 " pixels on a side");
    }
    // Has to be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from the format, and
    // before the final read, which converts to it.
    png.format = PNG_FORMAT_RGB;
    RgbImage image(static_cast<int>(png.width), static_cast<int>(png.height));
    std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(png));
    const png_color black{0, 0, 0};
    // A row stride of 0 means rows without padding, which the index computation below depends on.
    if (!png_image_finish_read(&png, &black, bytes.data(), 0, nullptr)) {
        throw failed("cannot decode the PNG");
    }
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const std::size_t k = (static_cast<std::size_t>(y) * image.width() + x) * 3;
            image.set(x, y, Rgb{bytes[k], bytes[k + 1], bytes[k + 2]});
        }
    }
    return image;
}

#else  // built without libpng

// Same signatures as above, so callers compile unchanged and can ask here before they try to read
// or write a PNG.
bool pngSupported() { return false; }

void writePng(const std::string& path, const RgbImage&) {
    throw std::runtime_error(path + ": this build has no PNG support (libpng was not found)");
}

RgbImage readPng(const std::string& path) {
    throw std::runtime_error(path + ": this build has no PNG support (libpng was not found)");
}

#endif

}  // namespace fctool
