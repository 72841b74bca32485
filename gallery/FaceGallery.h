#ifndef FC_GALLERY_FACEGALLERY_H
#define FC_GALLERY_FACEGALLERY_H

// A gallery that grows batch by batch above the engine's public interface:
// every face's feature and id, persons with stable ids and optional user
// labels, the unclustered faces, and the user's decisions (moves, splits),
// which no later batch undoes.
//
// A batch runs one engine request: the new faces and those unclustered
// faces that have a partner among them are loaded, every person is handed
// back as an existing cluster whose feature is the normalised mean of its
// members' features, and the engine's result is mapped back onto the
// persons by overlap of members. The engine carries an existing cluster's
// members along unread and fuses clusters whole, so a person is handed back
// with one member (its first) and its other members follow that one: the
// batch's cost follows the batch and the number of persons, not the number
// of faces the gallery holds.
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
//   person whose mean feature it meets best at kLinkScore (not kept apart,
//   and none of its faces taken out of that person by the user).
// - An unclustered face is loaded again by a batch only when one of the new
//   faces scores at least kPartnerScore with it (the engine sets faces
//   without such a partner aside), and by at most kRetries batches after its
//   own, so a batch's cost follows the batch, not the gallery's unclustered
//   share. consolidate() reconsiders every face and resets the count.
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
// - Each person's running feature sum is a float sum of its members'
//   features, updated as faces come and go and saved with the gallery.

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class FaceRecognition;

namespace fcgallery {

constexpr int kFeatureLength = 256;  ///< floats per feature
constexpr int kNoPerson = -1;        ///< moveFace: take the face out of its person
constexpr int kNewPerson = -2;       ///< moveFace: put the face into a new person
/// Score (0..1023, the engine's comparison) from which a new face counts as a
/// partner of an unclustered face: matching score 0.5, the kernel's 0.75.
constexpr int kPartnerScore = 767;
/// Batches after its own in which an unclustered face is tried again.
constexpr int kRetries = 2;
/// Score from which a person created by a batch is fused into an earlier
/// person when their mean features meet: the engine's link bar (matching
/// score 0.74, the kernel's 0.87), applied to means, where the engine sees a
/// new cluster only through one representative face.
constexpr int kLinkScore = 890;
/// A gallery operation cannot be done; what() says why, ready to print. The
/// gallery is unchanged when it is thrown.
class GalleryError : public std::runtime_error {
public:
    explicit GalleryError(const std::string& message) : std::runtime_error(message) {}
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
    int faces = 0;                   ///< faces loaded into the engine
    int reloaded = 0;                ///< of them, unclustered faces loaded again
    int handedBack = 0;              ///< persons handed back as existing clusters
    int newPersons = 0;              ///< persons created
    int movedFaces = 0;              ///< faces that changed person (consolidate)
    int unclustered = 0;             ///< unclustered faces afterwards
    long long matchingPairs = 0;     ///< N (N - 1) / 2 face pairs of the kernel
    std::size_t estimatedBytes = 0;  ///< the engine's working set of the request
    double seconds = 0.0;            ///< wall time of the whole operation
    std::vector<Fusion> fusions;
    std::vector<Conflict> conflicts;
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
    /// an alias of into, and whatever kept them apart is lifted.
    /// @return the surviving id. @throws GalleryError for unknown or equal ids.
    int merge(int into, int from);

    /// The whole state as JSON text (format "fc-gallery", version
    /// kFormatVersion), floats in their shortest exact form.
    std::string toJson() const;
    /// Parses toJson() text. name is the file's name for messages.
    /// @throws GalleryError naming the file for malformed text, another
    ///         format or version, or a state that breaks the gallery's rules.
    static FaceGallery fromJson(const std::string& text, const std::string& name);
    /// Writes toJson() atomically: a temporary file in the same folder,
    /// flushed to disk, then renamed over path. @throws GalleryError.
    void save(const std::string& path) const;
    /// Reads a saved gallery. @throws GalleryError.
    static FaceGallery load(const std::string& path);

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
    struct Mapping;
    friend struct GalleryAccess;  // tests

    RequestReport runRequest(FaceRecognition& engine, const std::vector<int>& loadIds,
                             bool handBack, const Progress& progress);
    void applyClusters(const std::vector<std::vector<int>>& clusters,
                       const std::vector<int>& loadIds,
                       const std::map<int, std::vector<float>>& handedFeatures,
                       const std::map<int, int>& tokens, FaceRecognition& engine,
                       RequestReport& report);
    void linkNewPersons(int firstNew, FaceRecognition& engine, RequestReport& report);
    void assign(int faceId, int personId);
    void unassign(int faceId);
    int createPerson();
    void retire(int personId, int survivor);
    void dropIfEmpty(int personId);
    bool keptApart(int a, int b) const;
    std::vector<float> meanFeature(const Person& p) const;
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
