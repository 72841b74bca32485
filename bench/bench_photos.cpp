// Photos in: 250 x 250 JPEG photos (each face of the committed real photos,
// scaled to about 110 pixels and cut out around it, as in the common face
// sets) through decoding, detection, extraction and one gallery batch.
// FC_BENCH_MODEL_CONFIG names the model text (default: the stand-in).

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/FaceRecognition.h"
#include "gallery/FaceGallery.h"
#include "photos/photoFaces.h"

namespace {

constexpr int kSide = 250;      // photo side, pixels
constexpr int kFaceSide = 110;  // the face's side in it
constexpr int kQuality = 90;    // JPEG quality of the written photos

std::string modelConfig() {
    const char* text = std::getenv("FC_BENCH_MODEL_CONFIG");
    return text != nullptr && *text != '\0' ? text : "standin-v1";
}

std::vector<unsigned char> encodeJpeg(const fcphotos::PhotoImage& p) {
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(p.width);
    c.image_height = static_cast<JDIMENSION>(p.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, kQuality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(&p.rgb[c.next_scanline * p.width * 3u]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<unsigned char> out(mem, mem + size);
    std::free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

// The kSide square around a face, the photo scaled (nearest pixel) so that
// the face is kFaceSide wide; outside the photo is grey.
fcphotos::PhotoImage faceCrop(const fcphotos::PhotoImage& photo, const fcphotos::DetectedFace& f) {
    const double scale = static_cast<double>(f.width) / kFaceSide;
    const double cx = f.x + f.width / 2.0, cy = f.y + f.height / 2.0;
    fcphotos::PhotoImage out;
    out.width = out.height = kSide;
    out.rgb.assign(kSide * kSide * 3, 128);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const int sx = static_cast<int>(cx + (x - kSide / 2) * scale);
            const int sy = static_cast<int>(cy + (y - kSide / 2) * scale);
            if (sx < 0 || sy < 0 || sx >= photo.width || sy >= photo.height) continue;
            for (int k = 0; k < 3; ++k)
                out.rgb[(y * kSide + x) * 3 + k] = photo.rgb[(sy * photo.width + sx) * 3 + k];
        }
    }
    return out;
}

// The photo files, made once: the crops of every committed face, repeated
// under new names up to count.
class PhotoFolder {
public:
    PhotoFolder() {
        char name[] = "/tmp/fc_bench_photos_XXXXXX";
        m_dir = mkdtemp(name);
        fcphotos::FaceDetector detector;
        for (const char* file :
             {"2008_001009.jpg", "2008_001322.jpg", "2008_002470.jpg", "faceapi-sample2.jpg"}) {
            const fcphotos::PhotoImage p =
                fcphotos::readPhoto(std::string(FC_PHOTO_DATA_DIR) + "/" + file);
            for (const fcphotos::DetectedFace& f : detector.detect(p))
                m_crops.push_back(encodeJpeg(faceCrop(p, f)));
        }
    }
    ~PhotoFolder() { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::vector<std::string> photos(std::size_t count) {
        while (m_paths.size() < count) {
            const std::string path = m_dir + "/p" + std::to_string(m_paths.size()) + ".jpg";
            const std::vector<unsigned char>& bytes = m_crops[m_paths.size() % m_crops.size()];
            std::FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
            m_paths.push_back(path);
        }
        return std::vector<std::string>(m_paths.begin(), m_paths.begin() + count);
    }

private:
    std::string m_dir;
    std::vector<std::vector<unsigned char>> m_crops;
    std::vector<std::string> m_paths;
};

PhotoFolder& folder() {
    static PhotoFolder f;
    return f;
}

// range(0) photos on range(1) threads into a new gallery: one readPhotos and
// one batch.
void BM_PhotosToGallery(benchmark::State& state) {
    const std::vector<std::string> paths =
        folder().photos(static_cast<std::size_t>(state.range(0)));
    fcphotos::PhotoOptions options;
    options.modelConfig = modelConfig();
    options.threads = static_cast<int>(state.range(1));
    FaceRecognition engine{};
    std::vector<char> text(options.modelConfig.begin(), options.modelConfig.end());
    text.push_back('\0');
    if (engine.itf_tov_Init(text.data()) != fcgallery::kFeatureLength) {
        state.SkipWithError("the model refused its configuration");
        return;
    }
    std::size_t faces = 0;
    for (auto _ : state) {
        const fcphotos::PhotoBatch batch = fcphotos::readPhotos(paths, options);
        std::vector<fcgallery::NewFace> newFaces;
        for (const fcphotos::PhotoFace& f : batch.faces)
            newFaces.emplace_back(static_cast<int>(newFaces.size()), f.feature);
        fcgallery::FaceGallery gallery;
        gallery.addBatch(engine, newFaces);
        faces = batch.faces.size();
        benchmark::DoNotOptimize(gallery.faceCount());
    }
    engine.itf_tov_Release();
    state.counters["photos"] = static_cast<double>(paths.size());
    state.counters["faces"] = static_cast<double>(faces);
    state.counters["photos_per_s"] = benchmark::Counter(
        static_cast<double>(paths.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PhotosToGallery)
    ->ArgsProduct({{20, 1000}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 250 x 250 photo: decoding alone, and detection alone.
void BM_DecodeOne(benchmark::State& state) {
    const std::string path = folder().photos(1)[0];
    for (auto _ : state) benchmark::DoNotOptimize(fcphotos::readPhoto(path).rgb.data());
}
BENCHMARK(BM_DecodeOne)->Unit(benchmark::kMillisecond);

void BM_DetectOne(benchmark::State& state) {
    const fcphotos::PhotoImage p = fcphotos::readPhoto(folder().photos(1)[0]);
    fcphotos::FaceDetector detector;
    for (auto _ : state) benchmark::DoNotOptimize(detector.detect(p).size());
}
BENCHMARK(BM_DetectOne)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
