#ifndef FC_TESTS_FACENET_PHOTOFIXTURES_H
#define FC_TESTS_FACENET_PHOTOFIXTURES_H

// The committed test photos (tests/facenet/photos, lossless PNG) as the
// model library's colour planes, and the package's own results on them
// (tests/facenet/fixtures/parity.json, made by make-fixtures.mjs there).

#include <png.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/facenet/faceAlign.h"

namespace facetest {

/// Where the photos and fixtures are.
inline std::string dataDir() { return FC_TEST_FACENET_DATA; }

/// A photo's three planes, kept alive with the Planes that lend them.
struct Photo {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> b, g, r;

    facenet::Planes planes() const {
        facenet::Planes p;
        p.b = b.data();
        p.g = g.data();
        p.r = r.data();
        p.width = width;
        p.height = height;
        return p;
    }
};

/// Reads photos/<file> (8-bit RGB or RGBA PNG) into planes.
/// @throws std::runtime_error when it cannot be read.
inline Photo readPhoto(const std::string& file) {
    const std::string path = dataDir() + "/photos/" + file;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw std::runtime_error(path + ": " + image.message);
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        throw std::runtime_error(path + ": " + image.message);
    Photo photo;
    photo.width = static_cast<int>(image.width);
    photo.height = static_cast<int>(image.height);
    const std::size_t n = static_cast<std::size_t>(photo.width) * photo.height;
    photo.b.resize(n);
    photo.g.resize(n);
    photo.r.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        photo.r[i] = rgb[3 * i];
        photo.g[i] = rgb[3 * i + 1];
        photo.b[i] = rgb[3 * i + 2];
    }
    return photo;
}

/// The photo as the engine's YUV 4:2:0 frame (engine/yuv420.h): Y, then U
/// and V at half resolution, each chroma sample the mean of its 2 x 2 pixels
/// (fewer at an odd edge). The inverse of the engine's conversion, with BT.601
/// luma weights; rounded to the nearest byte.
inline std::vector<unsigned char> yuvFrame(const Photo& p) {
    const int cw = (p.width + 1) / 2;
    const int ch = (p.height + 1) / 2;
    std::vector<unsigned char> frame(static_cast<std::size_t>(p.width) * p.height + 2u * cw * ch);
    const auto byte = [](double v) {
        return static_cast<unsigned char>(v < 0.0     ? 0
                                          : v > 255.0 ? 255
                                                      : static_cast<int>(v + 0.5));
    };
    std::vector<double> u(static_cast<std::size_t>(cw) * ch), v(u.size()), n(u.size());
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * p.width + x;
            const double luma = 0.299 * p.r[i] + 0.587 * p.g[i] + 0.114 * p.b[i];
            frame[i] = byte(luma);
            const std::size_t c = static_cast<std::size_t>(y / 2) * cw + x / 2;
            u[c] += (p.b[i] - luma) / 1.732446;
            v[c] += (p.r[i] - luma) / 1.370705;
            n[c] += 1.0;
        }
    unsigned char* planeU = frame.data() + static_cast<std::size_t>(p.width) * p.height;
    unsigned char* planeV = planeU + static_cast<std::size_t>(cw) * ch;
    for (std::size_t c = 0; c < u.size(); ++c) {
        planeU[c] = byte(128.0 + u[c] / n[c]);
        planeV[c] = byte(128.0 + v[c] / n[c]);
    }
    return frame;
}

/// The package's results, parsed.
inline const nlohmann::json& parity() {
    static const nlohmann::json j = [] {
        std::ifstream in(dataDir() + "/fixtures/parity.json");
        if (!in) throw std::runtime_error("fixtures/parity.json: cannot read");
        return nlohmann::json::parse(in);
    }();
    return j;
}

/// A fixture's integer box {x, y, width, height}.
inline facenet::IntBox boxOf(const nlohmann::json& j) {
    return {j.at("x").get<int>(), j.at("y").get<int>(), j.at("width").get<int>(),
            j.at("height").get<int>()};
}

}  // namespace facetest

#endif  // FC_TESTS_FACENET_PHOTOFIXTURES_H
