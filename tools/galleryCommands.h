#ifndef FC_TOOLS_GALLERYCOMMANDS_H
#define FC_TOOLS_GALLERYCOMMANDS_H

// fc_demo gallery VERB --gallery FILE ...: a growing gallery kept in a file.
//   add --features F        clusters the faces of F against the gallery
//                           (creates the file when it does not exist)
//   persons                 lists the persons, each with a representative photo
//   rename --person N --label TEXT   (an empty TEXT removes the label)
//   move --face F --to N|new|none    into person N, a new person, or out
//   merge --into A --from B
//   consolidate             one request over the whole gallery
//   identify --features F [--k N]   the k best persons of each face of F
//   export [--out CSV]      face id, person id, label, photo, rect (x:y:w:h) per face
//   sheet [--person N] --out FILE.png   a picture of the persons' faces
// Every verb also takes --model-config TEXT; an option given twice is an
// error. The verbs that change the gallery hold its lock (GalleryLock) from
// the load to the save: a second one waits for the first, up to
// fcgallery::kLockWaitSeconds. Without a verb, `gallery` is the synthetic
// gallery's feature file (runGalleryCommand).

#include <ostream>
#include <string>
#include <vector>

#include "gallery/FaceGallery.h"

namespace fctool {

/// The summary of a gallery request, one line and one per fusion or conflict.
std::string galleryReportText(const fcgallery::RequestReport& r, const fcgallery::FaceGallery& g);

/// Whether word is one of the gallery file's verbs.
bool isGalleryVerb(const std::string& word);

/// Runs a gallery verb; args start with the verb. progress: a terminal line
/// on err while long work runs. @return 0, 1 on a failure (one message on
/// err), 2 for a bad command line.
int runGalleryFileCommand(const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err, bool progress);

}  // namespace fctool

#endif  // FC_TOOLS_GALLERYCOMMANDS_H
