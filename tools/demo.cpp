/*
 * Runs two clustering requests on generated images, handing the first report to the second
 * request, then draws a contact sheet and asks for the best cluster for one more image of each
 * person. A single EngineSession serves all of it. Demo::request also stores each face's true
 * person and thumbnail in maps that the scores, the sheet and the recommendation check read, so it
 * has to run before writeSheet and recommend. Those maps grow from request to request, which lets
 * the second report be judged over the faces of both.
 */
#include "tools/demo.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "tools/contactSheet.h"
#include "tools/engineSession.h"
#include "tools/pairScores.h"
#include "tools/syntheticGallery.h"

namespace fctool {
namespace {

constexpr int kImagesPerPerson = 8;
constexpr std::uint64_t kFirstSeed = 1;      // images of request 1
constexpr std::uint64_t kSecondSeed = 2;     // new images of request 2
constexpr std::uint64_t kRecommendSeed = 3;  // one more image per person
// Face ids are the keys of Demo's maps, so the ranges must not meet: request 1 counts from 0 and
// has room for 1000 faces before it would overwrite entries of request 2.
constexpr int kSecondFirstId = 1000;         // request 2's face ids start here
constexpr int kRecommendFirstId = 2000;
constexpr std::size_t kLineWidth = 78;

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a run cannot distort or
// reverse a duration.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// fixed(0.98765, 3) gives "0.988" and fixed(12.5, 2) gives "12.50".
std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Keeps the order of images: faces[i] comes from images[i]. Demo::recommend relies on this when it
// matches the chosen clusters to persons by index.
std::vector<FaceFeature> extractAll(EngineSession& session, std::vector<GalleryImage>& images) {
    std::vector<FaceFeature> faces;
    for (GalleryImage& image : images) {
        FaceFeature face;
        face.id = image.faceId;
        face.feature = session.extract(image.frame, kFrameWidth, kFrameHeight, image.face);
        // Moved to spare a copy of the feature values; face is not used again in this pass.
        faces.push_back(std::move(face));
    }
    return faces;
}

// "person 0: 7, person 3: 1" for the members of a cluster.
std::string persons(const ClusterRecord& c, const std::map<int, int>& personOfFace) {
    std::map<int, int> count;
    for (int m : c.members) {
        // A member without a known person is left out, so the counts can add up to less than the
        // cluster's size. When nothing is counted the result is "no faces".
        const auto it = personOfFace.find(m);
        if (it != personOfFace.end()) ++count[it->second];
    }
    std::string text;
    for (const auto& [person, n] : count) {
        text += (text.empty() ? "person " : ", person ") + std::to_string(person) + ": " +
                std::to_string(n);
    }
    return text.empty() ? "no faces" : text;
}

void printClusters(const ClusterReport& report, const std::map<int, int>& personOfFace,
                   std::ostream& out) {
    for (const ClusterRecord& c : report) {
        out << "  cluster " << c.id << ": " << c.members.size() << " faces";
        if (c.id >= 0) out << ", representative " << c.representativeId;
        out << " (" << persons(c, personOfFace) << ")\n";
        std::string line = "      members";
        for (int m : c.members) {
            const std::string id = " " + std::to_string(m);
            // Breaks before an id that would take the line past 78 characters. The continuation
            // starts with blanks as wide as the heading, so wrapped ids stay in the same column.
            if (line.size() + id.size() > kLineWidth) {
                out << line << "\n";
                line = "             ";
            }
            line += id;
        }
        // Prints the last, partly filled line; for a cluster without members it is just the
        // heading.
        out << line << "\n";
    }
}

void printScores(const ClusterReport& report, const std::map<int, int>& personOfFace,
                 std::ostream& out) {
    // personOfFace holds the faces of earlier requests as well, so after request 2 the scores
    // cover both sets of images and not just the new ones.
    const PairScores s = pairScores(report, personOfFace);
    out << "  face pairs over all " << personOfFace.size() << " faces so far: " << s.truePairs
        << " of one person, " << s.predictedPairs << " clustered together, " << s.correctPairs
        << " both\n";
    out << "  pairwise precision " << fixed(s.precision, 3) << "  recall " << fixed(s.recall, 3)
        << "  F-score " << fixed(s.fscore, 3) << "\n";
}

// The cluster (id >= 0) that holds most faces of each person, -1 for none.
std::map<int, int> clusterOfPerson(const ClusterReport& report,
                                   const std::map<int, int>& personOfFace) {
    std::map<int, std::map<int, int>> votes;  // person -> cluster -> faces
    for (const ClusterRecord& c : report) {
        // Faces in no cluster cast no vote; otherwise a person left mostly unclustered would seem
        // to belong to the record with the negative id.
        if (c.id < 0) continue;
        for (int m : c.members) {
            const auto it = personOfFace.find(m);
            if (it != personOfFace.end()) ++votes[it->second][c.id];
        }
    }
    std::map<int, int> best;
    // Goes over the persons rather than the votes, so a person without a clustered face gets an
    // entry too. votes[p] is then created empty and the id stays -1. The lookup with at() in
    // Demo::recommend needs these entries.
    for (int p = 0; p < kGalleryPersons; ++p) {
        int id = -1;
        int most = 0;
        for (const auto& [cluster, n] : votes[p]) {
            if (n > most) {  // strict: ties go to the lower id
                most = n;
                id = cluster;
            }
        }
        best[p] = id;
    }
    return best;
}

// Holds what the steps of the demo share: the engine session, the output stream and the knowledge
// gathered about the faces. The stream is kept by reference and must outlive the object.
class Demo {
public:
    Demo(const std::string& modelConfig, std::ostream& out) : m_session(modelConfig), m_out(out) {}

    // Renders, extracts, clusters and prints one batch, and returns the report so that the caller
    // can pass it on as existing. A null existing means that clustering starts from nothing.
    ClusterReport request(int number, std::uint64_t seed, int firstId,
                          const ClusterReport* existing) {
        const Clock::time_point renderStart = Clock::now();
        std::vector<GalleryImage> images = renderGallery(seed, kImagesPerPerson, firstId);
        const double renderMs = millisecondsSince(renderStart);

        const Clock::time_point extractStart = Clock::now();
        const std::vector<FaceFeature> faces = extractAll(m_session, images);
        const double extractMs = millisecondsSince(extractStart);
        for (const GalleryImage& image : images) {
            // Has to be filled before the report is printed, since the person counts and scores
            // look faces up here. This loop lies between two timed stages, so making the
            // thumbnails is not charged to extraction or clustering.
            m_personOfFace[image.faceId] = image.person;
            SheetFace& face = m_faces[image.faceId];
            face.thumbnail = thumbnail(frameImage(image.frame, kFrameWidth, kFrameHeight),
                                       image.face, kSheetThumb);
            face.person = "person " + std::to_string(image.person);
        }

        const Clock::time_point clusterStart = Clock::now();
        m_session.cluster(faces, existing);
        const double clusterMs = millisecondsSince(clusterStart);

        const Clock::time_point reportStart = Clock::now();
        ClusterReport report = m_session.report();
        const double reportMs = millisecondsSince(reportStart);

        // The last id is derived from the count: 40 faces from 1000 on are shown as ids 1000 to
        // 1039.
        m_out << "Request " << number << ": " << faces.size() << " new faces (ids " << firstId
              << " to " << firstId + static_cast<int>(faces.size()) - 1 << "), ";
        if (existing == nullptr) {
            m_out << "no existing clusters\n";
        } else {
            m_out << "the " << existing->size() << " clusters of the request before handed back\n";
        }
        printClusters(report, m_personOfFace, m_out);
        printScores(report, m_personOfFace, m_out);
        m_out << "  times: render " << fixed(renderMs, 2) << " ms, extract " << fixed(extractMs, 2)
              << " ms, cluster " << fixed(clusterMs, 2) << " ms, report " << fixed(reportMs, 2)
              << " ms\n\n";
        return report;
    }

    // Tests the clusters with images from a third seed. The new faces are not entered in the maps,
    // so the scores and the sheet do not include them.
    void recommend(const ClusterReport& known) {
        std::vector<GalleryImage> images = renderGallery(kRecommendSeed, 1, kRecommendFirstId);
        const std::vector<FaceFeature> faces = extractAll(m_session, images);
        // The right answer for a person is the cluster that holds most of that person's faces, not
        // a fixed id, because the cluster ids come out of the clustering itself.
        const std::map<int, int> expected = clusterOfPerson(known, m_personOfFace);

        m_out
            << "Recommendation for one new image of each person, among the clusters of request 2\n";
        int right = 0;
        const Clock::time_point start = Clock::now();
        std::vector<int> chosen;
        // The answers are collected first and printed afterwards, so the time shown covers the
        // recommend calls and not the output.
        for (const FaceFeature& face : faces)
            chosen.push_back(m_session.recommend(known, face.feature));
        const double ms = millisecondsSince(start);
        for (std::size_t i = 0; i < images.size(); ++i) {
            const int person = images[i].person;
            const int want = expected.at(person);
            m_out << "  person " << person << " (face " << images[i].faceId << ") -> cluster "
                  << chosen[i];
            if (chosen[i] == want) {
                ++right;
                m_out << "  right: it holds the person's faces\n";
            } else {
                m_out << "  wrong: the person's faces are in cluster " << want << "\n";
            }
        }
        m_out << "  " << right << " of " << images.size() << " right; recommend " << fixed(ms, 2)
              << " ms for all\n";
    }

    void writeSheet(const ClusterReport& report, int number, const std::string& path) {
        int clusters = 0;
        for (const ClusterRecord& c : report) clusters += c.id >= 0 ? 1 : 0;
        const std::string title = "request " + std::to_string(number) + ": " +
                                  std::to_string(clusters) + " clusters of " +
                                  std::to_string(m_faces.size()) + " faces (" +
                                  std::to_string(kGalleryPersons) + " persons)";
        // Reported as a line of output and not thrown, so a build without PNG support still goes
        // on to the recommendation step.
        if (!pngSupported()) {
            m_out << "Contact sheet: not drawn, this build has no PNG support\n\n";
            return;
        }
        writePng(path, drawContactSheet(report, m_faces, title).image);
        m_out << "Contact sheet of request " << number << ": " << path << "\n"
              << "  one row per cluster, the faces in no cluster last (row -1); the\n"
              << "  representative has a green frame, a face of another person a red one\n\n";
    }

private:
    EngineSession m_session;
    std::ostream& m_out;
    std::map<int, int> m_personOfFace;  // the truth, over every request so far
    std::map<int, SheetFace> m_faces;   // thumbnails and persons, for the sheet
};

}  // namespace

int runDemo(const std::string& modelConfig, const std::string& sheetPath, std::ostream& out,
            std::ostream& err) {
    try {
        // Built inside the try block, so a failure to start the session also ends as a message and
        // status 1.
        Demo demo(modelConfig, out);
        out << "Face clustering demo on a synthetic gallery\n"
            << "  " << kGalleryPersons << " persons, " << kImagesPerPerson
            << " images each per request; " << kFrameWidth << "x" << kFrameHeight
            << " planar YUV 4:2:0 frames with a " << kFaceSize << "x" << kFaceSize << " face\n"
            << "  model library initialised with \"" << modelConfig << "\"\n\n";
        const ClusterReport first = demo.request(1, kFirstSeed, 0, nullptr);
        // Takes the first report by address, so first has to stay alive during this call. The
        // result covers both batches and is what the sheet and the recommendation use.
        const ClusterReport second = demo.request(2, kSecondSeed, kSecondFirstId, &first);
        demo.writeSheet(second, 2, sheetPath);
        demo.recommend(second);
        return 0;
    } catch (const std::exception& e) {
        err << "fc_demo: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace fctool
