#ifndef FC_TOOLS_RGBIMAGE_H
#define FC_TOOLS_RGBIMAGE_H

// A plain 8-bit RGB image, PNG files through libpng, and the few drawing
// operations the contact sheet needs.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/FaceRecognition.h"

namespace fctool {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

class RgbImage {
public:
    RgbImage() = default;
    /// width x height pixels of one colour; both must be >= 0.
    RgbImage(int width, int height, Rgb fill = {});

    int width() const { return m_width; }
    int height() const { return m_height; }
    bool empty() const { return m_width == 0 || m_height == 0; }
    /// Pixel (x, y); the caller keeps it inside the image.
    Rgb at(int x, int y) const;
    void set(int x, int y, Rgb colour);
    /// R, G, B bytes row by row, no row gap.
    const std::vector<std::uint8_t>& bytes() const { return m_rgb; }

    /// Fills the rectangle, clipped to the image.
    void fill(int x, int y, int w, int h, Rgb colour);
    /// A frame of the given thickness just inside the rectangle, clipped.
    void frame(int x, int y, int w, int h, int thickness, Rgb colour);
    /// Copies source with its top left corner at (x, y), clipped.
    void paste(const RgbImage& source, int x, int y);
    /// Text in a 5 x 7 pixel font (digits, letters, - : , . ' ? ( ) and space; other
    /// characters are blank; lower case prints as upper case), each font
    /// pixel scale x scale, 6 * scale per character. @return the width drawn.
    int text(int x, int y, const std::string& s, int scale, Rgb colour);

private:
    int m_width = 0;
    int m_height = 0;
    std::vector<std::uint8_t> m_rgb;
};

/// The rectangle (x, y, w, h) of source, clipped to it, resampled to
/// size x size pixels by averaging the source pixels under each target pixel
/// (nearest pixel when enlarging). An empty clip gives a grey square.
RgbImage thumbnail(const RgbImage& source, itf_tov_faceroi rect, int size);

/// The whole picture of a planar YUV 4:2:0 frame, converted with the
/// engine's yuv420_to_bgr24.
RgbImage frameImage(const std::vector<unsigned char>& frame, int width, int height);

/// False when the tool was built without libpng (a cross build without the
/// target's libpng-dev); then writePng and readPng throw.
bool pngSupported();

/// Writes an 8-bit RGB PNG, replacing path atomically (writeWholeFile): a
/// failed write leaves the old file. @throws std::runtime_error naming the
/// path.
void writePng(const std::string& path, const RgbImage& image);

/// Reads a PNG of any colour type and depth as 8-bit RGB (alpha composed on
/// black). @throws std::runtime_error naming the path and libpng's reason.
RgbImage readPng(const std::string& path);

}  // namespace fctool

#endif  // FC_TOOLS_RGBIMAGE_H
