#ifndef FC_GALLERY_FACEGALLERY_H
#define FC_GALLERY_FACEGALLERY_H

// A gallery that grows batch by batch above the engine's public interface:
// every face's feature and id, persons with stable ids and optional user
// labels, the unclustered faces, and the user's decisions (moves, splits),
// which no later batch undoes.
//
// A batch runs one engine request: the new faces and those unclustered
// faces that have a partner among them are loaded, every person is handed
// back as an existing cluster with its face-like feature (below), and the
// engine's result is mapped back onto the persons by overlap of members. The engine carries an
// existing cluster's members along unread and fuses clusters whole, so a person is handed back with
// one member (its first) and its other members follow that one: the batch's cost follows the batch
// and the number of persons, not the number of faces the gallery holds.
//
// A person's face-like feature: the gallery's centre (the mean of every
// face, once it holds kCentrePersons persons) plus the person's own
// direction (its members' mean less the centre) at the length a single
// face's own part has. Plain means of persons lie closer to each other than
// faces do wherever a model's features share a large common part (means of
// two persons at cosine 0.5-0.7 where their faces meet at 0.43), and the
// engine, whose bars are set for faces, fuses them; the face-like feature
// scores against other persons as a face does. With features that share
// nothing it is the plain mean.
//
// Choices of this layer (each tested):
// - Person ids are 0 and up, never reused. A person fused into another is
//   retired and its id kept as an alias of the survivor, so commands that
//   name the old id still reach it (resolve()).
// - When the engine fuses persons, the survivor is the one holding most of
//   the fused faces (ties: lower id), except that a labelled person always
//   survives an unlabelled one and keeps its label.
// - Two persons are "kept apart" when the user split one from the other
//   (moveFace to kNewPerson) or when both carry labels. The engine's fusing
//   two such persons is not applied: each keeps its faces, the request's new
//   faces go to the one the cluster matched best, and the pair is reported in
//   Conflict so the user can merge them by hand.
// - A face the user moved to a person is pinned there; a face the user took
//   out of a person never goes back to it (it may join another person).
// - After a batch, each person the batch created is fused into the earlier
//   person whose feature it meets best at kLinkScore and at the member bar
//   (not kept apart, and no face of either taken out of the other by the
//   user).
// - Once the gallery has a member bar (kBarLeastFaces), a face that the
//   request brought to a handed-back person joins it only when it meets the
//   person's feature at the bar; refused faces of one cluster form a new
//   person when they are two or more, a single one waits unclustered. Two
//   handed-back persons that the engine put together stay apart unless
//   their features meet at kLinkScore and the bar.
// - After a batch or a consolidation of a gallery with kPlaceLeastFaces
//   clustered faces (300), an unclustered face joins the person whose
//   feature it meets best at the member bar (ties: the lower id), not one
//   the user took it out of: the faces just loaded are matched with every
//   person, those that waited only with the persons the batch changed.
// - An unclustered face is loaded again by a batch only when one of the new
//   faces scores at least kPartnerScore with it (the engine sets faces
//   without such a partner aside), by at most kRetries batches after its
//   own, and of such faces a batch loads at most kReloadPercent of its size
//   (best partner first), so a batch's cost follows the batch, not the
//   gallery's unclustered share. consolidate() reconsiders every face and
//   resets the count.
// - The engine may list a reloaded face in several clusters (it joins every
//   existing cluster it matches); it stays in the one whose person's feature
//   scores best with it (ties: the first listed).
// - consolidate() maps each of its clusters to the person holding most of
//   its faces (largest overlaps first, ties: lower person id); clusters left
//   over become new persons. Faces never move by it between two persons that
//   are kept apart, pinned faces stay, and an unlabelled person left without
//   faces is retired into the one that took most of them. Labelled persons
//   are never removed, also when left without faces.
// - The engine must have no faces loaded when a request starts; ids it hands
//   back that the gallery does not hold are ignored.
// - Person ids end at INT_MAX: an operation that could need more ids than
//   are left (one per face it loads) is refused before it changes anything.
// - Labels are UTF-8 without control characters (labelProblem); rename()
//   and the file's reader refuse others.
// - Each person's running feature sum is a float sum of its members'
//   features, updated as faces come and go and saved with the gallery.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class FaceRecognition;

namespace fcfile {
class FileLock;
}

namespace fcgallery {

constexpr int kFeatureLength = 256;  ///< floats per feature
constexpr int kNoPerson = -1;        ///< moveFace: take the face out of its person
constexpr int kNewPerson = -2;       ///< moveFace: put the face into a new person
/// Score (0..1023, the engine's comparison) from which a new face counts as a
/// partner of an unclustered face: matching score 0.5, the kernel's 0.75.
constexpr int kPartnerScore = 767;
/// Batches after its own in which an unclustered face is tried again.
constexpr int kRetries = 2;
/// Unclustered faces a batch loads again, at most: kReloadPercent of its new
/// faces, or kReloadLeast when that is more (a batch of 1,000 or fewer faces
/// reloads at most 100, one of 2,500 at most 250).
constexpr std::size_t kReloadPercent = 10;
constexpr std::size_t kReloadLeast = 100;
/// Score from which a person created by a batch is fused into an earlier
/// person when their face-like features meet (and at the member bar): the
/// engine's link bar (matching score 0.74, the kernel's 0.87), applied to
/// the persons' features, where the engine sees a new cluster only through
/// one representative face.
constexpr int kLinkScore = 890;
/// The member bar: the score from which a face counts as meeting a person's
/// feature. The gallery sets it from its own persons: kBarFaces of its
/// clustered faces (every k-th in id order) are each scored with every other
/// person's feature, and the bar lies one above the kBarPercent-th
/// percentile of their best scores, so that about one face in a hundred
/// meets a person that is not its own; never below kPartnerScore. A gallery
/// with fewer than two persons or kBarLeastFaces clustered faces has too
/// few to set it: batches then take the engine's result as it is, and
/// identify() decides at kFallbackBar, the engine's recommendation bar.
constexpr int kBarFaces = 256;
constexpr int kBarPercent = 99;
constexpr int kBarLeastFaces = 100;
constexpr int kFallbackBar = 921;
/// Clustered faces from which unclustered faces are placed at the member bar.
constexpr int kPlaceLeastFaces = 300;
/// Persons with faces from which the mean of all faces is taken as the part
/// every face shares (over fewer it is theirs).
constexpr int kCentrePersons = 8;
/// A gallery operation cannot be done; what() says why, ready to print. The
/// gallery is unchanged when it is thrown.
class GalleryError : public std::runtime_error {
public:
    explicit GalleryError(const std::string& message) : std::runtime_error(message) {}
};

/// Why text cannot be a person's label, as "holds ..." to follow "the
/// label", or empty when it can: a label is UTF-8 without control
/// characters (below U+0020, and U+007F), so that it prints as one line.
std::string labelProblem(const std::string& text);

/// How long a second writer of a gallery file waits for the first.
constexpr int kLockWaitSeconds = 60;

/// One writer per gallery file: an exclusive advisory lock (flock) on
/// PATH.lock, beside the file a symbolic link leads to, held while the object
/// lives; take it before load and keep it past save, so that two programs
/// adding batches at once cannot lose one. The lock file stays in place.
/// Only programs that take this lock are kept out.
class GalleryLock {
public:
    /// Waits up to wait for another holder. @throws GalleryError naming path
    /// when the wait runs out or the lock file cannot be made.
    explicit GalleryLock(const std::string& path,
                         std::chrono::milliseconds wait = std::chrono::seconds(kLockWaitSeconds));
    ~GalleryLock();
    GalleryLock(GalleryLock&&) noexcept;
    GalleryLock& operator=(GalleryLock&&) noexcept;

private:
    std::unique_ptr<fcfile::FileLock> m_lock;
};

/// Where a face came from: a photo file and the face's rectangle in it, in
/// pixels of the photo as shown (after its EXIF orientation). Optional: an
/// empty photo means unknown, and the rectangle is then all zero.
struct FaceSource {
    std::string photo;  ///< a path, as the caller gave it; empty: unknown
    int x = 0, y = 0;
    int width = 0, height = 0;  ///< > 0 when photo is set
};

struct NewFace {
    NewFace() = default;
    NewFace(int faceId, std::vector<float> values, FaceSource from = {})
        : id(faceId), feature(std::move(values)), source(std::move(from)) {}

    int id = 0;
    std::vector<float> feature;  ///< kFeatureLength finite values
    FaceSource source;           ///< optional
};

struct PersonView {
    int id = 0;
    std::string label;           ///< empty: no label
    std::vector<int> faces;      ///< face ids, in the order they joined
    std::vector<float> feature;  ///< normalised mean of the faces' features
};

/// The engine fused two persons and this layer applied it: absorbed is now an
/// alias of survivor.
struct Fusion {
    int absorbed = 0;
    int survivor = 0;
};

/// The engine put two persons that are kept apart into one cluster; both were
/// kept (first < second).
struct Conflict {
    int first = 0;
    int second = 0;
};

struct RequestReport {
    int faces = 0;       ///< faces loaded into the engine
    int reloaded = 0;    ///< of them, unclustered faces loaded again
    int handedBack = 0;  ///< persons handed back as existing clusters
    int newPersons = 0;  ///< persons created
    int placed = 0;      ///< unclustered faces that joined a person by the member bar
    /// faces that left a person that is still there (or was removed) for
    /// another person or none; those of a person fused whole, listed in
    /// fusions, went with it and are not counted
    int movedFaces = 0;
    int unclustered = 0;             ///< unclustered faces afterwards
    long long matchingPairs = 0;     ///< N (N - 1) / 2 face pairs of the kernel
    std::size_t estimatedBytes = 0;  ///< the engine's working set of the request
    double seconds = 0.0;            ///< wall time of the whole operation
    std::vector<Fusion> fusions;
    std::vector<Conflict> conflicts;
};

/// One person of an identification and the face's score with its feature.
struct Candidate {
    int person = 0;
    int score = 0;  ///< 0..1023, the engine's comparison with the person's feature
};

struct Identification {
    std::vector<Candidate> best;  ///< up to k persons, best first (ties: lower id)
    int person = kNoPerson;       ///< best's first when it meets the threshold, else kNoPerson
    int threshold = 0;            ///< the bar it was decided at (identifyThreshold())
};

/// Progress of long work: step names "scan" (addBatch: the unclustered faces
/// looked at), "load", "cluster" (the engine's request), "map" (its clusters
/// read back); done of total units of that step. Runs on the caller's thread.
/// It may throw to stop the work: every call comes before the gallery
/// changes, so the exception leaves the gallery unchanged and the engine
/// with no face loaded.
using Progress = std::function<void(const char* step, std::size_t done, std::size_t total)>;

class FaceGallery {
public:
    FaceGallery() = default;

    /// Adds the faces and clusters them against the gallery in one request of
    /// engine, which must be initialised (itf_tov_Init returned 256) and have
    /// no faces loaded; the engine's last result is replaced.
    /// @throws GalleryError before the engine runs for an empty batch, a face
    ///         id given twice or already in the gallery, a feature that is
    ///         not kFeatureLength finite values, or a source with a photo and
    ///         a width or height <= 0 or a rectangle without a photo; and when the engine refuses
    ///         the request (memory, or an engine that is not ready), with the
    ///         engine's store emptied again. The gallery is then unchanged.
    RequestReport addBatch(FaceRecognition& engine, const std::vector<NewFace>& faces,
                           const Progress& progress = {});

    /// One request over every face of the gallery, handing back nothing; its
    /// clusters are mapped onto the persons by overlap, labels, pins, splits
    /// and removals kept. Asks the engine first whether the request would
    /// pass its memory check (itf_tov_estimateClustering, the engine's
    /// working set in its current mode against what the process can obtain).
    /// memoryLimit: when not 0, the bytes the request may use instead of what
    /// the process can obtain (the engine still applies its own check).
    /// @throws GalleryError before the engine runs when the gallery has no
    ///         face, the engine is not ready, or the request would not fit,
    ///         with a message naming the bytes needed and the bytes to be had;
    ///         and when the engine refuses; the gallery is then unchanged.
    RequestReport consolidate(FaceRecognition& engine, const Progress& progress = {},
                              std::size_t memoryLimit = 0);

    /// The persons a face is most likely of: each person with faces is
    /// scored against the face's feature with the engine's comparison of the
    /// person's face-like feature (the one batches hand back), the k best are
    /// listed, and the first is named when its score meets the threshold
    /// (identifyThreshold()). Only reads the gallery and compares features;
    /// the engine's loaded faces and last result are untouched.
    /// @return one Identification per feature, in their order; with no
    ///         person, empty lists and kNoPerson.
    /// @throws GalleryError for k below 1, a feature that is not
    ///         kFeatureLength finite values, or an engine that is not ready.
    std::vector<Identification> identify(FaceRecognition& engine,
                                         const std::vector<std::vector<float>>& features,
                                         int k) const;
    /// identify() for a face of the gallery, by id; its own person is a
    /// candidate like any other. @throws GalleryError for an unknown face.
    Identification identifyFace(FaceRecognition& engine, int faceId, int k) const;
    /// The score from which identify() names a person: the member bar when
    /// the gallery has one (kBarLeastFaces clustered faces and two persons:
    /// about one face in a hundred meets another person's feature at it),
    /// else kFallbackBar. @throws GalleryError for an engine that is not ready.
    int identifyThreshold(FaceRecognition& engine) const;

    /// Persons in ascending id order, each with at least one face or a label.
    std::vector<PersonView> persons() const;
    /// The person, after aliases. @throws GalleryError for an unknown id.
    PersonView person(int id) const;
    /// Ids of the faces in no person, ascending.
    std::vector<int> unclustered() const;
    /// Every face id with its person (kNoPerson when unclustered), ascending.
    std::vector<std::pair<int, int>> faceAssignments() const;
    std::size_t faceCount() const { return m_faces.size(); }
    /// The feature of a face. @throws GalleryError for an unknown id.
    const std::vector<float>& feature(int faceId) const;
    /// Where a face came from (an empty photo: unknown). @throws GalleryError
    /// for an unknown id.
    const FaceSource& source(int faceId) const;

    /// The person an id stands for now: itself, or the survivor it was fused
    /// into. @throws GalleryError for an id that never was a person.
    int resolve(int personId) const;

    /// Sets a person's label; an empty label removes it. @return the person's
    /// id after aliases. @throws GalleryError for an unknown person.
    int rename(int personId, const std::string& label);

    /// Moves a face into another person (pinned there), into a new person
    /// (kNewPerson: split from its old one, kept apart from it), or out of its
    /// person (kNoPerson: it never goes back to it). An unlabelled person left
    /// without faces is removed. @return the face's person afterwards.
    /// @throws GalleryError for an unknown face or person.
    int moveFace(int faceId, int toPerson);

    /// Merges person from into person into: into takes from's faces, and its
    /// label when it has none (into's own label wins otherwise); from becomes
    /// an alias of into, and whatever kept them apart is lifted. The merge is
    /// kept like the user's other decisions: every face of the merged person
    /// is pinned to it (no consolidation or batch takes a part out again),
    /// and a later batch's new person that meets one of those faces at the
    /// member bar joins it.
    /// @return the surviving id. @throws GalleryError for unknown or equal ids.
    int merge(int into, int from);

    /// The whole state as JSON text (format "fc-gallery", version
    /// kFormatVersion), floats in their shortest exact form.
    std::string toJson() const;
    /// Parses toJson() text. name is the file's name for messages.
    /// @throws GalleryError naming the file for malformed text, another
    ///         format or version, or a state that breaks the gallery's rules.
    static FaceGallery fromJson(const std::string& text, const std::string& name);
    /// Writes toJson() atomically: a temporary file PATH.fc-partial-XXXXXX
    /// in the same folder, flushed to disk, then renamed over path; one left
    /// by a killed save is removed. A symbolic link is followed and kept (a
    /// dangling one: its target is created); the file keeps its mode.
    /// @throws GalleryError naming path; the file is then as it was.
    void save(const std::string& path) const;
    /// Reads a saved gallery: a regular file of at most kMaxFileBytes.
    /// @throws GalleryError naming path (also for a folder, a FIFO or a
    ///         device, and for a larger file).
    static FaceGallery load(const std::string& path);

    static constexpr unsigned long long kMaxFileBytes = 1ull << 31;  ///< about 500,000 faces

    static constexpr int kFormatVersion = 1;

private:
    struct Face {
        std::vector<float> feature;
        int person = kNoPerson;  ///< derived from the persons' member lists
        int pinned = kNoPerson;  ///< person the user moved it to
        int tries = 0;           ///< batches that loaded it since it came or was consolidated
        std::set<int> rejected;  ///< persons the user took it out of
        FaceSource source;
    };
    struct Person {
        std::string label;
        std::vector<int> members;  ///< face ids in joining order
        std::vector<float> sum;    ///< running sum of the members' features
    };
    /// person -> the feature it is handed back and compared with
    using Features = std::map<int, std::vector<float>>;
    friend struct GalleryAccess;  // tests

    /// handBack: the persons handed back (null: none, nothing checked); bar:
    /// the member bar new faces must meet to join a handed-back person.
    RequestReport runRequest(FaceRecognition& engine, const std::vector<int>& loadIds,
                             const Features* handBack, int bar, const Progress& progress);
    void applyClusters(const std::vector<std::vector<int>>& clusters,
                       const std::vector<int>& loadIds, const Features& handedFeatures,
                       const std::map<int, int>& tokens, int bar, FaceRecognition& engine,
                       RequestReport& report);
    /// Every person with faces and its face-like feature.
    Features personFeatures() const;
    /// median: when not null, the median of the sampled faces' best scores.
    int memberBar(FaceRecognition& engine, const Features& features, int* median = nullptr) const;
    /// identifyThreshold() on the features (median as memberBar's).
    int threshold(FaceRecognition& engine, const Features& features, int* median = nullptr) const;
    /// Unclustered faces that meet a person's feature at the member bar join
    /// it; barBefore: the bar already set for this batch, or -1 for none.
    void placeWaiting(FaceRecognition& engine, const std::set<int>& loaded,
                      const std::map<int, std::size_t>& sizesBefore, int barBefore,
                      RequestReport& report);
    void linkNewPersons(int firstNew, int bar, FaceRecognition& engine, RequestReport& report);
    void assign(int faceId, int personId);
    void unassign(int faceId);
    /// @throws GalleryError when fewer than count person ids are left.
    void requirePersonIds(std::size_t count) const;
    int createPerson();
    void retire(int personId, int survivor);
    /// into takes from's faces (and its label when it has none); from retires.
    void absorb(int into, int from);
    void dropIfEmpty(int personId);
    bool keptApart(int a, int b) const;
    std::vector<float> meanFeature(const Person& p) const;
    /// The mean of every face's feature.
    std::vector<double> centre() const;
    /// The feature a person is handed back and linked with.
    std::vector<float> faceLikeFeature(const Person& p, const std::vector<double>& centre) const;
    const Person& existing(int personId) const;
    int existingFace(int faceId) const;

    std::map<int, Face> m_faces;
    std::map<int, Person> m_persons;
    // Indexes, so that a batch walks only what it touches, not every face.
    std::set<int> m_unclustered;  ///< the faces in no person
    std::set<int> m_decided;      ///< faces that may be pinned or reject persons (a superset)
    std::set<std::pair<int, int>> m_apart;  ///< (lower, higher) person ids
    std::map<int, int> m_aliases;           ///< retired id -> survivor at that time
    int m_nextPerson = 0;
};

}  // namespace fcgallery

#endif  // FC_GALLERY_FACEGALLERY_H
