#ifndef FC_TESTS_PHOTOS_PHOTOFIXTURES_H
#define FC_TESTS_PHOTOS_PHOTOFIXTURES_H

// Helpers of the photos tests: the committed real photos, files in a scratch
// folder, and small image operations (crop, shrink, PNG and JPEG bytes).

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// After <cstdio>: jpeglib.h needs FILE and size_t declared.
#include <jpeglib.h>

#include "photos/photoImage.h"

namespace fctest {

inline std::string photoData(const std::string& name) {
    return std::string(FC_PHOTO_DATA_DIR) + "/" + name;
}

inline std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

/// A fresh folder under the build's temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir() {
        std::string t = ::testing::TempDir() + "fc-photos-XXXXXX";
        m_path = mkdtemp(t.data());
    }
    ~ScratchDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline fcphotos::PhotoImage crop(const fcphotos::PhotoImage& p, int x0, int y0, int w, int h) {
    fcphotos::PhotoImage o;
    o.width = w;
    o.height = h;
    o.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                o.rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    p.rgb[(static_cast<std::size_t>(y + y0) * p.width + x + x0) * 3 + c];
    return o;
}

/// Each f x f block averaged into one pixel.
inline fcphotos::PhotoImage shrink(const fcphotos::PhotoImage& p, int f) {
    fcphotos::PhotoImage o;
    o.width = p.width / f;
    o.height = p.height / f;
    o.rgb.resize(static_cast<std::size_t>(o.width) * o.height * 3);
    for (int y = 0; y < o.height; ++y)
        for (int x = 0; x < o.width; ++x)
            for (int c = 0; c < 3; ++c) {
                int s = 0;
                for (int j = 0; j < f; ++j)
                    for (int i = 0; i < f; ++i)
                        s += p.rgb[(static_cast<std::size_t>(y * f + j) * p.width + x * f + i) * 3 +
                                   c];
                o.rgb[(static_cast<std::size_t>(y) * o.width + x) * 3 + c] =
                    static_cast<std::uint8_t>((s + f * f / 2) / (f * f));
            }
    return o;
}

inline std::vector<std::uint8_t> pngBytes(const fcphotos::PhotoImage& p) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(p.width);
    png.height = static_cast<png_uint_32>(p.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&png, nullptr, &size, 0, p.rgb.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&png, out.data(), &size, 0, p.rgb.data(), 0, nullptr);
    out.resize(size);
    return out;
}

/// A w x h JPEG of the given colour space (JCS_GRAYSCALE: 1 byte a pixel,
/// JCS_RGB: 3, JCS_CMYK: 4), a smooth ramp.
inline std::vector<std::uint8_t> jpegBytes(int w, int h, J_COLOR_SPACE space) {
    const int components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * components);
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<std::uint8_t>(k % 251);
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &pixels[static_cast<std::size_t>(c.next_scanline) * w * components];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<std::uint8_t> out(mem, mem + size);
    std::free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

/// A PNG chunk: length, type, data and its CRC.
inline void pngChunk(std::vector<std::uint8_t>& out, const char* type,
                     const std::vector<std::uint8_t>& data) {
    const auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    be32(static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

/// The header of a PNG of width x height 8-bit RGB pixels, with a tiny IDAT:
/// a bomb when the sizes are large (its pixels would inflate to gigabytes).
inline std::vector<std::uint8_t> pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // depth 8, RGB, deflate, no filter, no interlace
    pngChunk(out, "IHDR", ihdr);
    // Zero rows, deflated: a few bytes that stand for any number of them.
    std::vector<std::uint8_t> zeros(1 << 16, 0);
    std::vector<std::uint8_t> packed(compressBound(zeros.size()));
    uLongf n = packed.size();
    compress2(packed.data(), &n, zeros.data(), zeros.size(), 9);
    packed.resize(n);
    pngChunk(out, "IDAT", packed);
    pngChunk(out, "IEND", {});
    return out;
}

/// The JPEG with an EXIF block (APP1) holding orientation o put after the
/// start-of-image marker; bigEndian picks the TIFF byte order.
inline std::vector<std::uint8_t> withOrientation(const std::vector<std::uint8_t>& jpeg, int o,
                                                 bool bigEndian) {
    const auto u16 = [&](std::vector<std::uint8_t>& v, unsigned x) {
        if (bigEndian) {
            v.insert(v.end(), {static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x)});
        } else {
            v.insert(v.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8)});
        }
    };
    const auto u32 = [&](std::vector<std::uint8_t>& v, unsigned x) {
        if (bigEndian) {
            u16(v, x >> 16);
            u16(v, x & 0xFFFF);
        } else {
            u16(v, x & 0xFFFF);
            u16(v, x >> 16);
        }
    };
    std::vector<std::uint8_t> tiff =
        bigEndian ? std::vector<std::uint8_t>{'M', 'M'} : std::vector<std::uint8_t>{'I', 'I'};
    u16(tiff, 42);
    u32(tiff, 8);
    u16(tiff, 1);       // one entry
    u16(tiff, 0x0112);  // orientation
    u16(tiff, 3);       // SHORT
    u32(tiff, 1);
    u16(tiff, static_cast<unsigned>(o));
    u16(tiff, 0);
    u32(tiff, 0);  // no next IFD
    std::vector<std::uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    const std::size_t length = app1.size() + 2;
    out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

}  // namespace fctest

#endif  // FC_TESTS_PHOTOS_PHOTOFIXTURES_H
