#ifndef FC_PHOTOS_PHOTOIMAGE_H
#define FC_PHOTOS_PHOTOIMAGE_H

// Photo files decoded into 8-bit RGB: JPEG (libjpeg-turbo) and PNG (libpng),
// told apart by their first bytes, never by the name. A JPEG's EXIF
// orientation is applied, so the picture stands as the camera's user saw it.
// Every read is bounded: the pixel count is checked against a limit from the
// header, before any pixel buffer is allocated, so a huge image or a PNG bomb
// (a few kilobytes that inflate to gigabytes) is refused cheaply.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fcphotos {

/// Most pixels a photo may have: 50 megapixels, a large camera's frame; its
/// RGB buffer is then at most 150 MB.
constexpr std::uint64_t kMaxPhotoPixels = 50'000'000;
/// Most bytes of a photo file read into memory (a 50-megapixel JPEG of the
/// best quality stays below it).
constexpr std::size_t kMaxPhotoFileBytes = 64u << 20;

/// A photo cannot be read; what() names the file and says why, ready to print.
class PhotoError : public std::runtime_error {
public:
    explicit PhotoError(const std::string& message) : std::runtime_error(message) {}
};

/// R, G, B bytes row by row, no row gap: width * height * 3 bytes.
struct PhotoImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

/// Bounds of one read.
struct ReadLimits {
    std::uint64_t maxPixels = kMaxPhotoPixels;
    std::size_t maxFileBytes = kMaxPhotoFileBytes;
};

/// Decodes a JPEG or PNG held in memory (size bytes at data; data may be
/// null when size is 0). name is the file's name for messages.
/// @throws PhotoError naming the file for an empty or unknown format, a
///         truncated or corrupt stream, more than limits.maxPixels pixels, or
///         memory running out.
PhotoImage decodePhoto(const std::uint8_t* data, std::size_t size, const std::string& name,
                       const ReadLimits& limits = {});

/// Reads and decodes the file at path (any byte string the system takes:
/// spaces and non-ASCII names are fine).
/// @throws PhotoError naming the file when it cannot be opened or read, is
///         larger than limits.maxFileBytes, or does not decode.
PhotoImage readPhoto(const std::string& path, const ReadLimits& limits = {});

/// The EXIF orientation (1..8) of a JPEG's APP1 segment, or 1 when it has
/// none or it is malformed. Bounded: reads only inside [data, data + size).
int jpegOrientation(const std::uint8_t* data, std::size_t size);

/// The image turned as EXIF orientation asks (1: unchanged; 2..8: mirrored
/// and/or turned by 90, 180 or 270 degrees). Other values leave it unchanged.
PhotoImage orient(const PhotoImage& image, int orientation);

}  // namespace fcphotos

#endif  // FC_PHOTOS_PHOTOIMAGE_H
