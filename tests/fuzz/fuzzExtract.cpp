// Extraction fuzzer: frames of any size (small positive ones with any content,
// zero, negative and extreme ones), rectangles of any ints, landmarks of any
// bytes or none, and any frameParam, through itf_tov_extractFeature with the
// stand-in model, and through yuv420_to_bgr and yuv420_to_bgr24 directly.
// Both converters are checked against a plain per-pixel reference, and a
// refused extraction must leave the previous feature in the buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/FaceRecognition.h"
#include "engine/yuv420.h"
#include "fuzz/FuzzInput.h"

namespace {

constexpr int kDim = 256;     // floats of a feature
constexpr int kMaxSide = 64;  // largest positive frame side, so buffers stay small
constexpr int kLandmarkPoints = 13;
constexpr std::size_t kGuard = 32;  // canary bytes after every output buffer
constexpr unsigned char kCanary = 0xA5;
constexpr int kBaselineSide = 16;  // the frame of the first, accepted extraction
char kAcceptedConfig[] = "standin-v1";

std::size_t frameBytes(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

// One colour value: truncated toward zero, then clamped.
unsigned char referenceByte(double value) {
    const int t = static_cast<int>(value);
    return static_cast<unsigned char>(t < 0 ? 0 : (t > 255 ? 255 : t));
}

// Per-pixel conversion exactly as the frame format defines it, written
// plainly for comparison: pixel (i, j) -> B, G, R at 3 * (i * w + j).
std::vector<unsigned char> referenceBgr24(const unsigned char* frame, int w, int h) {
    std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * 3);
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    const unsigned char* uPlane = frame + w * h;
    const unsigned char* vPlane = uPlane + cw * ch;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            const int ci = (i == h - 1 && h % 2 == 1) ? i - 1 : i;
            const int cj = (j == w - 1 && w % 2 == 1) ? w - 2 : j;
            const int k = cw * (ci / 2) + cj / 2;
            const double y = frame[i * w + j];
            const double u = static_cast<double>(uPlane[k] - 128);
            const double v = static_cast<double>(vPlane[k] - 128);
            unsigned char* pixel = &out[3 * static_cast<std::size_t>(i * w + j)];
            pixel[0] = referenceByte(y + 1.732446 * u);
            pixel[1] = referenceByte(y - 0.698001 * v - 0.337633 * u);
            pixel[2] = referenceByte(y + 1.370705 * v);
        }
    }
    return out;
}

bool guardIntact(const std::vector<unsigned char>& buffer, std::size_t from) {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.end(),
                       [](unsigned char b) { return b == kCanary; });
}

void checkConverters(unsigned char* frame, int width, int height) {
    const std::size_t pixels =
        width > 0 && height > 0 ? static_cast<std::size_t>(width) * height : 0;
    std::vector<unsigned char> blue(pixels + kGuard, kCanary);
    std::vector<unsigned char> green(pixels + kGuard, kCanary);
    std::vector<unsigned char> red(pixels + kGuard, kCanary);
    std::vector<unsigned char> packed(3 * pixels + kGuard, kCanary);
    yuv420_to_bgr(frame, blue.data(), green.data(), red.data(), width, height);
    yuv420_to_bgr24(frame, width, height, packed.data());

    // Nothing beyond w x h (everything, for w <= 0 or h <= 0) is written.
    FUZZ_CHECK(guardIntact(blue, pixels) && guardIntact(green, pixels) && guardIntact(red, pixels));
    FUZZ_CHECK(guardIntact(packed, 3 * pixels));
    if (pixels == 0) return;

    const std::vector<unsigned char> expected = referenceBgr24(frame, width, height);
    FUZZ_CHECK(std::memcmp(packed.data(), expected.data(), expected.size()) == 0);
    for (std::size_t p = 0; p < pixels; ++p) {
        FUZZ_CHECK(blue[p] == expected[3 * p]);
        FUZZ_CHECK(green[p] == expected[3 * p + 1]);
        FUZZ_CHECK(red[p] == expected[3 * p + 2]);
    }
}

// A side: mostly small, sometimes zero, negative or extreme. A positive side
// is cut to kMaxSide only when the other side is positive too, because only
// then does anything read the frame.
void frameSize(FuzzInput& in, int& width, int& height) {
    width = in.smallOrExtreme(-2, kMaxSide);
    height = in.smallOrExtreme(-2, kMaxSide);
    if (width > 0 && height > 0) {
        width = std::min(width, kMaxSide);
        height = std::min(height, kMaxSide);
    }
}

// A rectangle edge or extent: small and near the frame, or any int.
std::int32_t rectValue(FuzzInput& in, bool raw) {
    return raw ? in.int32() : in.smallOrExtreme(-8, kMaxSide + 8);
}

// Landmarks: the input's bytes as they are, or points near the rectangle so
// that the model's use of them is reached.
void makeLandmarks(FuzzInput& in, const itf_tov_faceroi& face, bool raw, itf_tov_landmark& out) {
    if (raw) {
        in.bytes(&out, sizeof(out));
        return;
    }
    for (int i = 0; i < kLandmarkPoints; ++i) {
        out.points[i].x = static_cast<float>(face.x) + static_cast<float>(in.byte()) / 8.0f;
        out.points[i].y = static_cast<float>(face.y) + static_cast<float>(in.byte()) / 8.0f;
    }
}

// A 16 x 16 frame with a diagonal gradient, which the stand-in accepts.
std::vector<unsigned char> baselineFrame() {
    std::vector<unsigned char> frame(frameBytes(kBaselineSide, kBaselineSide), 128);
    for (int i = 0; i < kBaselineSide; ++i)
        for (int j = 0; j < kBaselineSide; ++j)
            frame[static_cast<std::size_t>(i * kBaselineSide + j)] =
                static_cast<unsigned char>(8 * (i + j));
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t flags = in.byte();
    int width = 0;
    int height = 0;
    frameSize(in, width, height);
    const int frameParam = in.smallOrExtreme(-2, 3);
    const bool rawRect = (flags & 1) != 0;
    itf_tov_faceroi face{};
    face.x = rectValue(in, rawRect);
    face.y = rectValue(in, rawRect);
    face.width = rectValue(in, rawRect);
    face.height = rectValue(in, rawRect);
    const int landmarkMode = (flags >> 1) % 4;  // 0: none, 1: null, 2: raw bytes, 3: near the face
    itf_tov_landmark landmarks{};
    if (landmarkMode >= 2) makeLandmarks(in, face, landmarkMode == 2, landmarks);
    const bool ready = (flags & 0x80) == 0;

    // The frame: at least one byte, so that a null frame is only ever passed
    // on purpose; the rest of the input repeated, or mid-grey.
    std::vector<unsigned char> frame(std::max<std::size_t>(frameBytes(width, height), 1), 128);
    if (!in.exhausted()) {
        std::vector<unsigned char> pattern;
        while (!in.exhausted()) pattern.push_back(in.byte());
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = pattern[i % pattern.size()];
    }
    unsigned char* framePointer = (flags & 0x40) ? nullptr : frame.data();

    if (framePointer != nullptr) checkConverters(framePointer, width, height);

    FaceRecognition engine;
    float* buffer = nullptr;
    std::vector<float> previous;
    if (ready) {
        FUZZ_CHECK(engine.itf_tov_Init(kAcceptedConfig) == kDim);
        std::vector<unsigned char> first = baselineFrame();
        buffer = engine.itf_tov_extractFeature(first.data(), 1, kBaselineSide, kBaselineSide,
                                               itf_tov_faceroi{0, 0, kBaselineSide, kBaselineSide});
        FUZZ_CHECK(buffer != nullptr);
        previous.assign(buffer, buffer + kDim);
    }

    float* result =
        landmarkMode == 0
            ? engine.itf_tov_extractFeature(framePointer, frameParam, width, height, face)
            : engine.itf_tov_extractFeature(framePointer, frameParam, width, height, face,
                                            landmarkMode == 1 ? nullptr : &landmarks);
    if (!ready || framePointer == nullptr || frameParam <= 0 || width <= 0 || height <= 0)
        FUZZ_CHECK(result == nullptr);
    if (result != nullptr) {
        // The engine's one buffer, holding a finite feature.
        FUZZ_CHECK(result == buffer);
        for (int i = 0; i < kDim; ++i) FUZZ_CHECK(std::isfinite(result[i]));
    } else if (ready) {
        // A refused extraction leaves the previous feature readable.
        FUZZ_CHECK(std::memcmp(buffer, previous.data(), kDim * sizeof(float)) == 0);
    }
    engine.itf_tov_Release();
    return 0;
}
