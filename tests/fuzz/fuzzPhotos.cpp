// Fuzzer of the photo readers: the input is a file's bytes, decoded as a
// JPEG or PNG (told apart by their first bytes) with a small pixel limit. A
// decode either fails with a PhotoError whose message names the file, or
// gives an image of width x height x 3 bytes within the limit. The EXIF
// parser stays inside the bytes and gives an orientation from 1 to 8.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzInput.h"
#include "photos/photoImage.h"

namespace {

// Small enough that a fuzzed header cannot make a run slow or large.
constexpr std::uint64_t kFuzzPixels = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name = "fuzz photo.jpg";
    const int orientation = fcphotos::jpegOrientation(data, size);
    FUZZ_CHECK(orientation >= 1 && orientation <= 8);
    fcphotos::ReadLimits limits;
    limits.maxPixels = kFuzzPixels;
    try {
        const fcphotos::PhotoImage image = fcphotos::decodePhoto(data, size, name, limits);
        FUZZ_CHECK(image.width > 0 && image.height > 0);
        FUZZ_CHECK(static_cast<std::uint64_t>(image.width) * image.height <= kFuzzPixels);
        FUZZ_CHECK(image.rgb.size() == static_cast<std::size_t>(image.width) * image.height * 3);
    } catch (const fcphotos::PhotoError& e) {
        const std::string message = e.what();
        FUZZ_CHECK(message.compare(0, name.size() + 2, name + ": ") == 0);
    }
    return 0;
}
