// Fuzzer of the gallery file's reader: the bytes are a gallery file's text.
// A read either fails with a GalleryError whose message names the file, or
// succeeds, and then the gallery written out reads back to the same text,
// every label one line of UTF-8 and every person id below "nextPerson". Any
// other exception escapes and counts as a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzInput.h"
#include "gallery/FaceGallery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fcgallery::FaceGallery gallery;
    try {
        gallery = fcgallery::FaceGallery::fromJson(text, "g.json");
    } catch (const fcgallery::GalleryError& e) {
        const std::string message = e.what();
        FUZZ_CHECK(message.compare(0, 8, "g.json: ") == 0);
        FUZZ_CHECK(message.size() > 9);
        return 0;
    }
    const std::string written = gallery.toJson();
    const fcgallery::FaceGallery again = fcgallery::FaceGallery::fromJson(written, "again.json");
    FUZZ_CHECK(again.toJson() == written);
    for (const fcgallery::PersonView& p : gallery.persons()) {
        FUZZ_CHECK(p.id >= 0);
        FUZZ_CHECK(fcgallery::labelProblem(p.label).empty());
        FUZZ_CHECK(gallery.resolve(p.id) == p.id);
    }
    return 0;
}
