#include "photos/photoFaces.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/FaceRecognition.h"

namespace fcphotos {
namespace {

// The engine's colour conversion (engine/yuv420.cpp): R = Y + a v,
// G = Y - c v - d u, B = Y + b u, with u and v offset by 128. Its inverse
// follows from the same four factors, so a frame made here converts back to
// the photo's colours within rounding.
constexpr double kRedFromV = 1.370705;    // a
constexpr double kBlueFromU = 1.732446;   // b
constexpr double kGreenFromV = 0.698001;  // c
constexpr double kGreenFromU = 0.337633;  // d
constexpr double kRedInGreen = kGreenFromV / kRedFromV;
constexpr double kBlueInGreen = kGreenFromU / kBlueFromU;
constexpr double kLumaScale = 1.0 + kRedInGreen + kBlueInGreen;
constexpr double kChromaBias = 128.0;

unsigned char clampByte(double value) {
    const double rounded = std::floor(value + 0.5);
    return static_cast<unsigned char>(std::min(255.0, std::max(0.0, rounded)));
}

// Progress reports come at least this often while photos are read.
constexpr auto kProgressPeriod = std::chrono::milliseconds(200);

// One thread's engine and detector.
class Worker {
public:
    explicit Worker(const std::string& modelConfig) {
        std::vector<char> text(modelConfig.begin(), modelConfig.end());
        text.push_back('\0');
        if (m_engine.itf_tov_Init(text.data()) != kFeatureLength) {
            m_engine.itf_tov_Release();
            throw std::runtime_error("the model library refused the initialisation text \"" +
                                     modelConfig + "\"");
        }
    }
    ~Worker() { m_engine.itf_tov_Release(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // The faces of one photo, or why it was skipped.
    void read(const std::string& path, const PhotoOptions& options, std::vector<PhotoFace>& faces,
              std::vector<SkippedPhoto>& skipped, bool& noFace) {
        PhotoImage image;
        try {
            image = readPhoto(path, options.limits);
        } catch (const PhotoError& e) {
            skipped.push_back({path, e.what()});
            return;
        }
        const std::vector<DetectedFace> found = m_detector.detect(image, options.detect);
        noFace = found.empty();
        if (noFace) return;
        std::vector<unsigned char> frame = toYuv420(image);
        constexpr int kFrameParam = 1;  // any positive value: the engine only checks it
        for (const DetectedFace& box : found) {
            const DetectedFace r = extractionBox(box, image.width, image.height);
            const itf_tov_faceroi roi{r.x, r.y, r.width, r.height};
            const float* feature = m_engine.itf_tov_extractFeature(frame.data(), kFrameParam,
                                                                   image.width, image.height, roi);
            if (feature == nullptr) {
                skipped.push_back({path, path + ": the model library refused the face at " +
                                             std::to_string(box.x) + ":" + std::to_string(box.y) +
                                             ":" + std::to_string(box.width) + ":" +
                                             std::to_string(box.height)});
                continue;
            }
            // The engine lends its buffer only until the next extraction.
            faces.push_back({path, box, std::vector<float>(feature, feature + kFeatureLength)});
        }
    }

private:
    FaceRecognition m_engine;
    FaceDetector m_detector;
};

struct PhotoResult {
    std::vector<PhotoFace> faces;
    std::vector<SkippedPhoto> skipped;
    bool noFace = false;
};

}  // namespace

DetectedFace extractionBox(const DetectedFace& box, int width, int height) {
    DetectedFace r;
    r.score = box.score;
    if (box.width <= 0 || box.height <= 0) return r;
    const double side = kFaceBoxScale * std::max(box.width, box.height);
    const double cx = box.x + 0.5 * box.width;
    const double cy = box.y + 0.5 * box.height + kFaceBoxShift * side;
    const auto corner = [](double v) { return std::floor(v + 0.5); };
    // Clipped in double, so a box far outside an int's range stays in it.
    const double x0 = std::max(0.0, corner(cx - 0.5 * side));
    const double y0 = std::max(0.0, corner(cy - 0.5 * side));
    const double x1 = std::min(static_cast<double>(width), corner(cx + 0.5 * side));
    const double y1 = std::min(static_cast<double>(height), corner(cy + 0.5 * side));
    if (x1 <= x0 || y1 <= y0) return r;
    r.x = static_cast<int>(x0);
    r.y = static_cast<int>(y0);
    r.width = static_cast<int>(x1 - x0);
    r.height = static_cast<int>(y1 - y0);
    return r;
}

std::vector<unsigned char> toYuv420(const PhotoImage& photo) {
    const std::size_t w = static_cast<std::size_t>(std::max(photo.width, 0));
    const std::size_t h = static_cast<std::size_t>(std::max(photo.height, 0));
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<unsigned char> frame(w * h + 2 * cw * ch);
    // Luma in full precision, recomputed for the chroma below rather than
    // kept: a large photo's planes of doubles would cost 16 bytes a pixel.
    const auto luma = [&](std::size_t p) {
        const double r = photo.rgb[3 * p], g = photo.rgb[3 * p + 1], b = photo.rgb[3 * p + 2];
        return (g + kRedInGreen * r + kBlueInGreen * b) / kLumaScale;
    };
    for (std::size_t p = 0; p < w * h; ++p) frame[p] = clampByte(luma(p));
    unsigned char* cb = frame.data() + w * h;
    unsigned char* cr = cb + cw * ch;
    for (std::size_t cy = 0; cy < ch; ++cy) {
        for (std::size_t cx = 0; cx < cw; ++cx) {
            // The 2 x 2 block, cut short at an odd last row or column.
            double su = 0.0, sv = 0.0;
            int n = 0;
            for (std::size_t y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
                for (std::size_t x = 2 * cx; x < std::min(2 * cx + 2, w); ++x) {
                    const std::size_t p = y * w + x;
                    const double yp = luma(p);
                    su += (photo.rgb[3 * p + 2] - yp) / kBlueFromU;
                    sv += (photo.rgb[3 * p] - yp) / kRedFromV;
                    ++n;
                }
            }
            cb[cy * cw + cx] = clampByte(su / n + kChromaBias);
            cr[cy * cw + cx] = clampByte(sv / n + kChromaBias);
        }
    }
    return frame;
}

PhotoBatch readPhotos(const std::vector<std::string>& paths, const PhotoOptions& options,
                      const PhotoProgress& progress, const std::atomic<bool>* cancel) {
    if (options.threads < 1 || options.threads > kMaxPhotoThreads)
        throw std::invalid_argument("readPhotos: threads must be from 1 to " +
                                    std::to_string(kMaxPhotoThreads));
    PhotoBatch batch;
    batch.photos = paths.size();
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(options.threads, paths.size()));
    // Every engine is made before any photo is read, so a refused model text
    // fails the call at once.
    std::vector<std::unique_ptr<Worker>> workers;
    for (std::size_t t = 0; t < threads; ++t)
        workers.push_back(std::make_unique<Worker>(options.modelConfig));

    std::vector<PhotoResult> results(paths.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable changed;
    std::size_t done = 0;
    std::exception_ptr failure;
    const auto work = [&](Worker& worker) {
        try {
            const auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
            for (std::size_t i = next++; i < paths.size() && !stop && !cancelled(); i = next++) {
                PhotoResult& r = results[i];
                worker.read(paths[i], options, r.faces, r.skipped, r.noFace);
                std::lock_guard<std::mutex> hold(lock);
                ++done;
                changed.notify_one();
            }
        } catch (...) {
            // Memory running out, for one: the whole call fails.
            std::lock_guard<std::mutex> hold(lock);
            if (!failure) failure = std::current_exception();
            stop = true;
            changed.notify_one();
        }
    };
    std::vector<std::thread> pool;
    const auto joinAll = [&] {
        stop = true;
        for (std::thread& t : pool) t.join();
        pool.clear();
    };
    // The caller's thread reports progress and watches the cancel flag.
    try {
        for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work, std::ref(*workers[t]));
    } catch (const std::system_error& e) {
        joinAll();
        throw std::runtime_error(std::string("readPhotos: cannot start a thread: ") + e.what());
    }
    try {
        std::unique_lock<std::mutex> hold(lock);
        std::size_t reported = static_cast<std::size_t>(-1);
        while (true) {
            const bool finished = done == paths.size() || failure;
            if (progress && (done != reported || finished)) {
                reported = done;
                const std::size_t now = done;
                hold.unlock();
                progress(now, paths.size());
                hold.lock();
            }
            // A cancel wins over a batch that finished meanwhile, so that a
            // caller who cancelled never gets a result.
            if (cancel != nullptr && cancel->load()) throw PhotosCancelled();
            if (finished) break;
            changed.wait_for(hold, kProgressPeriod);
        }
    } catch (...) {
        joinAll();
        throw;
    }
    joinAll();
    if (failure) std::rethrow_exception(failure);

    for (std::size_t i = 0; i < paths.size(); ++i) {
        PhotoResult& r = results[i];
        for (PhotoFace& f : r.faces) batch.faces.push_back(std::move(f));
        for (SkippedPhoto& s : r.skipped) batch.skipped.push_back(std::move(s));
        if (r.noFace) batch.withoutFace.push_back(paths[i]);
    }
    return batch;
}

}  // namespace fcphotos
