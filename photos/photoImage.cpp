/*
 * Reads a photo file into upright, tightly packed 8-bit RGB. readPhoto loads the bytes under a
 * size limit, and decodePhoto picks the JPEG or PNG decoder from the leading signature, not from
 * the file name. Each decoder checks the pixel count from the header before allocating the
 * picture. Only the JPEG path then looks up the EXIF orientation and turns the picture through
 * orient. Failures that the code detects leave as PhotoError with the file's name in front.
 */
#include "photos/photoImage.h"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

namespace fcphotos {
namespace {

bool isJpeg(const std::uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool isPng(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

std::string pixelText(std::uint64_t width, std::uint64_t height, const ReadLimits& limits) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels, more than the " +
           std::to_string(limits.maxPixels) + " a photo may have";
}

// libjpeg reports errors through longjmp: every C++ object of the decoding
// frame lives before the setjmp, so the jump skips no destructor.
struct JpegErrors {
    // Must stay the first member: libjpeg holds a pointer to base, and jpegFail casts it back to
    // the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump,
// while cinfo still holds the error code and its parameters.
void jpegFail(j_common_ptr cinfo) {
    JpegErrors* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// A warning leaves a picture half grey; the one that matters is the stream
// ending early (a truncated file), which becomes an error. Others, such as
// extraneous bytes before a marker, decode fine and are ignored.
void jpegMessage(j_common_ptr cinfo, int level) {
    // Negative levels are warnings, the others trace messages. Replacing the default handler also
    // keeps libjpeg from printing to stderr.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpegFail(cinfo);
}

enum class JpegStatus { Ok, Failed, TooLarge, Cmyk, NoMemory };

// The C part of JPEG decoding: fills out (already empty) or leaves a reason
// in errors.message. Nothing here may throw across libjpeg's frames.
JpegStatus decodeJpegFrames(const std::uint8_t* data, std::size_t size, const ReadLimits& limits,
                            PhotoImage& out, JpegErrors& errors, std::uint64_t& width,
                            std::uint64_t& height) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = &jpegFail;
    errors.base.emit_message = &jpegMessage;
    errors.message[0] = '\0';
    // setjmp returns 0 when first called; a jump from jpegFail arrives here again with 1, and
    // whatever cinfo holds is released.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return JpegStatus::Failed;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    width = cinfo.image_width;
    height = cinfo.image_height;
    // JPEG dimensions are 16-bit, so the 64-bit product cannot overflow. The check comes before
    // jpeg_start_decompress, which allocates working memory.
    if (width * height > limits.maxPixels) {
        jpeg_destroy_decompress(&cinfo);
        return JpegStatus::TooLarge;
    }
    // libjpeg has no conversion from these two colour spaces to RGB; asking for one would end in a
    // general conversion error instead of this clearer status.
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&cinfo);
        return JpegStatus::Cmyk;
    }
    // Has to be set between reading the header and starting decompression. Greyscale files also
    // come out with three bytes a pixel.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 3;
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    // Caught here because cinfo has no destructor: an exception leaving this function would leak
    // libjpeg's memory.
    try {
        out.rgb.resize(stride * cinfo.output_height);
    } catch (const std::bad_alloc&) {
        jpeg_destroy_decompress(&cinfo);
        return JpegStatus::NoMemory;
    }
    // Each successful call writes one row and advances output_scanline, which therefore also gives
    // the next row's place in the buffer.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rgb.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return JpegStatus::Ok;
}

PhotoImage decodeJpeg(const std::uint8_t* data, std::size_t size, const std::string& name,
                      const ReadLimits& limits) {
    // The image and the error record belong to this frame, outside the one that setjmp returns to,
    // so they remain valid after a jump.
    PhotoImage image;
    JpegErrors errors;
    std::uint64_t width = 0, height = 0;
    switch (decodeJpegFrames(data, size, limits, image, errors, width, height)) {
        case JpegStatus::Ok:
            break;
        case JpegStatus::TooLarge:
            throw PhotoError(name + ": the JPEG is " + pixelText(width, height, limits));
        case JpegStatus::Cmyk:
            throw PhotoError(name + ": a CMYK JPEG, which this program does not read");
        case JpegStatus::NoMemory:
            throw PhotoError(name + ": not enough memory for the JPEG's pixels");
        case JpegStatus::Failed:
            throw PhotoError(name + ": cannot decode the JPEG (" + errors.message + ")");
    }
    // The orientation is read from the original bytes, since the decoded pixels no longer carry
    // it.
    return orient(image, jpegOrientation(data, size));
}

PhotoImage decodePng(const std::uint8_t* data, std::size_t size, const std::string& name,
                     const ReadLimits& limits) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Copies the message, frees libpng's state and returns the exception for the caller to throw,
    // so both failure paths clean up alike.
    const auto failed = [&](const char* what) {
        const std::string reason = png.message;
        png_image_free(&png);
        return PhotoError(name + ": " + what + " (" + reason + ")");
    };
    if (!png_image_begin_read_from_memory(&png, data, size)) throw failed("cannot read the PNG");
    // The header alone: nothing is inflated yet, so a bomb stops here.
    const std::uint64_t width = png.width, height = png.height;
    // PNG dimensions stay below 2^31, so their product fits in 64 bits.
    if (width * height > limits.maxPixels) {
        png_image_free(&png);
        throw PhotoError(name + ": the PNG is " + pixelText(width, height, limits));
    }
    // Set before PNG_IMAGE_SIZE, which works out the buffer size from the format. libpng converts
    // palette, grey and 16-bit pictures to these three bytes a pixel.
    png.format = PNG_FORMAT_RGB;
    PhotoImage image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    try {
        image.rgb.resize(PNG_IMAGE_SIZE(png));
    } catch (const std::bad_alloc&) {
        png_image_free(&png);
        throw PhotoError(name + ": not enough memory for the PNG's pixels");
    }
    // A transparent part shows as white, as a viewer draws it on a page.
    const png_color white{255, 255, 255};
    // A row stride of 0 means rows without padding, the layout orient and the other pixel loops
    // index by. This call also cleans up png, so success needs no png_image_free.
    if (!png_image_finish_read(&png, &white, image.rgb.data(), 0, nullptr))
        throw failed("cannot decode the PNG");
    return image;
}

// Takes the most significant byte first in either order: the little-endian bytes 12 01 are read
// from the back and give 0x0112. The caller must make sure that n bytes are there, with n at most
// 4.
std::uint32_t readBytes(const std::uint8_t* p, int n, bool bigEndian) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t b = p[bigEndian ? i : n - 1 - i];
        v = (v << 8) | b;
    }
    return v;
}

// The orientation tag of an EXIF block (the TIFF header on), or 1.
int exifOrientation(const std::uint8_t* tiff, std::size_t size) {
    constexpr std::uint32_t kOrientationTag = 0x0112;
    constexpr std::uint32_t kShortType = 3;
    // The TIFF header takes 8 bytes: the byte-order mark, the number 42 and the offset of the
    // first directory.
    if (size < 8) return 1;
    bool big = false;
    if (tiff[0] == 'M' && tiff[1] == 'M') {
        big = true;
    } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
        return 1;
    }
    if (readBytes(tiff + 2, 2, big) != 42) return 1;
    const std::uint32_t ifd = readBytes(tiff + 4, 4, big);
    // Leaves room for the two-byte entry count; size is at least 8 here, so the subtraction cannot
    // wrap.
    if (ifd > size - 2) return 1;
    const std::uint32_t entries = readBytes(tiff + ifd, 2, big);
    for (std::uint32_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each and follow the count: with ifd = 8, entry 1 starts at 8 + 2 +
        // 12 = 22. The 64-bit sum cannot wrap on a huge offset, so the bounds check below holds.
        const std::uint64_t at = static_cast<std::uint64_t>(ifd) + 2 + 12ull * i;
        if (at + 12 > size) return 1;
        const std::uint8_t* e = tiff + at;
        if (readBytes(e, 2, big) != kOrientationTag) continue;
        // An entry is tag (2 bytes), type (2), count (4) and value (4). A single short sits at the
        // start of the value field in both byte orders, so two bytes at e + 8 are enough.
        if (readBytes(e + 2, 2, big) != kShortType || readBytes(e + 4, 4, big) != 1) return 1;
        const std::uint32_t v = readBytes(e + 8, 2, big);
        return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
    return 1;
}

}  // namespace

int jpegOrientation(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint8_t kApp1 = 0xE1;
    constexpr std::uint8_t kStartOfScan = 0xDA;
    static const std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (!isJpeg(data, size)) return 1;
    // Segments after the start-of-image marker, each FF <type> <16-bit length>,
    // up to the first scan.
    std::size_t at = 2;
    // Four bytes cover the marker and its length, so both can be read without another check.
    while (at + 4 <= size) {
        if (data[at] != 0xFF) return 1;
        const std::uint8_t type = data[at + 1];
        if (type == 0xFF) {  // fill byte
            // Markers may be padded with extra FF bytes; moving on by one makes the second FF the
            // start of the next try.
            ++at;
            continue;
        }
        if (type == kStartOfScan) return 1;
        const std::size_t length = readBytes(data + at + 2, 2, true);
        // The length counts its own two bytes but not the marker: a length of 16 means a 14-byte
        // body and a next segment 18 bytes on. Below 2, bodySize would wrap around.
        if (length < 2 || at + 2 + length > size) return 1;
        const std::uint8_t* body = data + at + 4;
        const std::size_t bodySize = length - 2;
        // APP1 segments also carry other data such as XMP, so one without the Exif header is
        // stepped over and the search goes on.
        if (type == kApp1 && bodySize >= 6 && std::memcmp(body, kExifHeader, 6) == 0)
            return exifOrientation(body + 6, bodySize - 6);
        at += 2 + length;
    }
    return 1;
}

// Values outside 2..8, including the upright 1, return a plain copy, which also keeps the table
// index in range.
PhotoImage orient(const PhotoImage& image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const int w = image.width, h = image.height;
    PhotoImage out;
    out.width = orientation >= 5 ? h : w;
    out.height = orientation >= 5 ? w : h;
    out.rgb.resize(image.rgb.size());
    // Orientations 2..8 as a transpose (columns from rows) followed by
    // mirroring the source's columns and/or rows.
    struct Turn {
        bool transpose, mirrorX, mirrorY;
    };
    // Indexed by the EXIF value; entries 0 and 1 are placeholders that the early return never lets
    // through.
    static const Turn kTurns[9] = {{},
                                   {},
                                   {false, true, false},
                                   {false, true, true},
                                   {false, false, true},
                                   {true, false, false},
                                   {true, false, true},
                                   {true, true, true},
                                   {true, true, false}};
    const Turn turn = kTurns[orientation];
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // a and b are the source column and row before mirroring. For orientation 6 on a 4 x 3
            // picture, output pixel (0, 0) gives a = 0, b = 0, then sx = 0 and sy = 2: the
            // bottom-left corner moves to the top left, a quarter turn clockwise.
            const int a = turn.transpose ? y : x, b = turn.transpose ? x : y;
            const int sx = turn.mirrorX ? w - 1 - a : a;
            const int sy = turn.mirrorY ? h - 1 - b : b;
            // The cast comes before the multiplication, so the offset is computed in size_t rather
            // than int.
            const std::size_t from = (static_cast<std::size_t>(sy) * w + sx) * 3;
            const std::size_t to = (static_cast<std::size_t>(y) * out.width + x) * 3;
            std::memcpy(&out.rgb[to], &image.rgb[from], 3);
        }
    }
    return out;
}

PhotoImage decodePhoto(const std::uint8_t* data, std::size_t size, const std::string& name,
                       const ReadLimits& limits) {
    if (size == 0) throw PhotoError(name + ": an empty file");
    if (isJpeg(data, size)) return decodeJpeg(data, size, name, limits);
    if (isPng(data, size)) return decodePng(data, size, name, limits);
    throw PhotoError(name + ": neither a JPEG nor a PNG");
}

PhotoImage readPhoto(const std::string& path, const ReadLimits& limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PhotoError(path + ": cannot open: " + std::strerror(errno));
    // One byte past the limit tells a file at the limit from a larger one.
    std::vector<std::uint8_t> bytes;
    constexpr std::size_t kChunk = 1 << 16;
    // Reading stops as soon as the limit is passed, so a huge file costs at most one 64 KiB chunk
    // beyond it.
    while (in && bytes.size() <= limits.maxFileBytes) {
        const std::size_t at = bytes.size();
        bytes.resize(at + kChunk);
        in.read(reinterpret_cast<char*>(bytes.data() + at), kChunk);
        // Trims the chunk to what arrived; the last read usually comes up short, which sets the
        // stream's fail state and ends the loop.
        bytes.resize(at + static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file sets only eofbit and failbit, so bad() singles out a real read
    // error.
    if (in.bad()) throw PhotoError(path + ": cannot read: " + std::strerror(errno));
    if (bytes.size() > limits.maxFileBytes) {
        throw PhotoError(path + ": larger than the " + std::to_string(limits.maxFileBytes >> 20) +
                         " MiB a photo file may have");
    }
    return decodePhoto(bytes.data(), bytes.size(), path, limits);
}

}  // namespace fcphotos
