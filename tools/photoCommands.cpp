#include "tools/photoCommands.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "gallery/FaceGallery.h"
#if FC_TOOLS_PHOTOS
#include "photos/photoFaces.h"
#include "photos/photoFiles.h"
#endif
#include "tools/commandLine.h"
#include "tools/engineSession.h"
#include "tools/galleryCommands.h"

namespace fctool {

#if FC_TOOLS_PHOTOS
namespace {

constexpr int kInterrupted = 130;  // the shell's status for a Ctrl-C

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onInterrupt(int) { g_interrupted.store(true); }

// SIGINT sets the flag while the object lives; the previous handler comes back.
class InterruptFlag {
public:
    InterruptFlag() {
        g_interrupted.store(false);
        m_previous = std::signal(SIGINT, &onInterrupt);
    }
    ~InterruptFlag() { std::signal(SIGINT, m_previous); }
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

private:
    void (*m_previous)(int) = SIG_DFL;
};

struct Interrupted {};
struct BadCommandLine {
    std::string message;
};

struct PhotoCommand {
    std::vector<std::string> roots;
    std::string gallery;
    std::string modelConfig;
    int threads = 1;
    int minFace = fcphotos::kMinFaceSide;
};

int wholeNumber(const std::string& name, const std::string& v, int least, int most) {
    int x = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || x < least || x > most)
        throw BadCommandLine{name + " needs a whole number from " + std::to_string(least) + " to " +
                             std::to_string(most) + ", not " + v};
    return x;
}

PhotoCommand parse(const std::vector<std::string>& args) {
    PhotoCommand c;
    c.modelConfig = defaultPhotoModelConfig();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            c.roots.push_back(a);
            continue;
        }
        if (a != "--gallery" && a != "--model-config" && a != "--threads" && a != "--min-face")
            throw BadCommandLine{"unknown option " + a + " for photos"};
        if (i + 1 >= args.size()) throw BadCommandLine{a + " needs a value"};
        const std::string& v = args[++i];
        if (a == "--gallery") c.gallery = v;
        if (a == "--model-config") c.modelConfig = v;
        if (a == "--threads") c.threads = wholeNumber(a, v, 1, fcphotos::kMaxPhotoThreads);
        if (a == "--min-face") c.minFace = wholeNumber(a, v, 1, 1 << 16);
    }
    if (c.roots.empty()) throw BadCommandLine{"photos needs at least one folder or photo"};
    if (c.gallery.empty()) throw BadCommandLine{"photos needs --gallery FILE"};
    if (c.modelConfig.empty()) {
        throw BadCommandLine{
            "this build has no face model: photos needs --model-config TEXT (standin-v1 is the "
            "stand-in model, which does not recognise faces)"};
    }
    return c;
}

bool fileExists(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return true;
    if (errno == ENOENT) return false;
    throw std::runtime_error(path + ": cannot be read: " + std::strerror(errno));
}

}  // namespace
#endif

std::string defaultPhotoModelConfig() {
#ifdef FC_PHOTOS_MODEL_CONFIG
    return FC_PHOTOS_MODEL_CONFIG;
#else
    return "";
#endif
}

#if !FC_TOOLS_PHOTOS
int runPhotosCommand(const std::vector<std::string>&, std::ostream&, std::ostream& err, bool) {
    err << "fc_demo: this build reads no photos (dlib, libjpeg or libpng was not found)\n";
    return 1;
}
#else
int runPhotosCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     bool progress) {
    try {
        const PhotoCommand c = parse(args);
        fcgallery::FaceGallery g = fileExists(c.gallery) ? fcgallery::FaceGallery::load(c.gallery)
                                                         : fcgallery::FaceGallery();
        std::set<std::string> known;
        int nextId = 0;
        for (const auto& [face, person] : g.faceAssignments()) {
            (void)person;
            nextId = face + 1;
            if (!g.source(face).photo.empty()) known.insert(g.source(face).photo);
        }

        const fcphotos::PhotoListing listing = fcphotos::listPhotos(c.roots);
        for (const fcphotos::SkippedPhoto& s : listing.skipped) err << s.reason << "\n";
        std::vector<std::string> fresh, names;
        std::size_t already = 0;
        for (const std::string& p : listing.photos) {
            const std::string name = fcphotos::absolutePhotoName(p);
            if (known.count(name) != 0) {
                ++already;
                continue;
            }
            fresh.push_back(p);
            names.push_back(name);
        }

        InterruptFlag interrupt;
        fcphotos::PhotoOptions options;
        options.modelConfig = c.modelConfig;
        options.threads = c.threads;
        options.detect.minFace = c.minFace;
        fcphotos::PhotoProgress show;
        if (progress) {
            show = [&err](std::size_t done, std::size_t total) {
                err << "\rphotos: " << done << "/" << total << "      " << std::flush;
                if (done == total) err << "\r" << std::string(40, ' ') << "\r" << std::flush;
            };
        }
        fcphotos::PhotoBatch batch;
        if (!fresh.empty()) {
            try {
                batch = fcphotos::readPhotos(fresh, options, show, &g_interrupted);
            } catch (const fcphotos::PhotosCancelled&) {
                throw Interrupted{};
            }
        }
        for (const fcphotos::SkippedPhoto& s : batch.skipped) err << s.reason << "\n";

        std::map<std::string, std::string> nameOf;
        for (std::size_t i = 0; i < fresh.size(); ++i) nameOf[fresh[i]] = names[i];
        std::vector<fcgallery::NewFace> faces;
        for (const fcphotos::PhotoFace& f : batch.faces) {
            faces.push_back({nextId++,
                             f.feature,
                             {nameOf[f.photo], f.box.x, f.box.y, f.box.width, f.box.height}});
        }
        std::set<std::string> skippedPhotos;
        for (const fcphotos::SkippedPhoto& s : batch.skipped) skippedPhotos.insert(s.photo);
        std::set<std::string> withFaces;
        for (const fcphotos::PhotoFace& f : batch.faces) withFaces.insert(f.photo);
        out << listing.photos.size() << " photos: " << withFaces.size() << " with faces, "
            << batch.withoutFace.size() << " without a face, " << skippedPhotos.size()
            << " skipped (unreadable), " << already << " already in the gallery; "
            << listing.skipped.size() << " folders or names skipped\n";
        if (faces.empty()) {
            out << "no new face: the gallery is unchanged\n";
            return 0;
        }
        EngineSession session(c.modelConfig);
        const fcgallery::Progress stop = [](const char*, std::size_t, std::size_t) {
            if (g_interrupted.load()) throw Interrupted{};
        };
        const fcgallery::RequestReport r = g.addBatch(session.engine(), faces, stop);
        if (g_interrupted.load()) throw Interrupted{};
        g.save(c.gallery);
        out << "added " << faces.size() << " faces: " << galleryReportText(r, g);
        return 0;
    } catch (const BadCommandLine& e) {
        err << "fc_demo: " << e.message << "\n" << usage("fc_demo");
        return 2;
    } catch (const Interrupted&) {
        err << "\nfc_demo: interrupted: the gallery is unchanged\n";
        return kInterrupted;
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
        return 1;
    }
}
#endif

}  // namespace fctool
