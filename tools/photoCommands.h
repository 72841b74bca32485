#ifndef FC_TOOLS_PHOTOCOMMANDS_H
#define FC_TOOLS_PHOTOCOMMANDS_H

// fc_demo photos DIR|FILE... --gallery FILE [--model-config TEXT] [--threads N]
//                [--min-face N]
// Adds the faces of every photo (JPEG, PNG) under the folders to the gallery
// in one batch: recursing, following links, each photo once; a photo the
// gallery holds already is not added again. An unreadable photo is skipped
// with a message naming it, and counted. The gallery file is written only
// when the batch as a whole succeeds; Ctrl-C stops the work and leaves it
// unchanged.

#include <ostream>
#include <string>
#include <vector>

namespace fctool {

/// The model text the photos command uses without --model-config: the real
/// face model's when the build has one, otherwise empty (the command then
/// asks for --model-config; standin-v1 is the stand-in, which does not
/// recognise faces).
std::string defaultPhotoModelConfig();

/// Runs the photos command; args are those after "photos". progress: a
/// terminal line on err while photos are read. @return 0 (also when photos
/// were skipped), 1 on a failure (the gallery unchanged), 2 for a bad
/// command line, 130 when interrupted.
int runPhotosCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     bool progress);

}  // namespace fctool

#endif  // FC_TOOLS_PHOTOCOMMANDS_H
