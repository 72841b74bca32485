#ifndef FC_TOOLS_COMMANDS_H
#define FC_TOOLS_COMMANDS_H

#include <ostream>

#include "tools/commandLine.h"

namespace fctool {

/// fc_demo cluster: clusters the faces of the feature file, merged with the
/// existing report when given, and writes the report to the output file or
/// to out; with a sheet path, also draws the clusters with the faces' images
/// (read, like every input, before the engine starts) as a PNG there. Input
/// problems go to err as one message naming the file and the place.
/// @return 0, or 1 on any failure.
int runClusterCommand(const Options& options, std::ostream& out, std::ostream& err);

/// fc_demo gallery: writes the features of the synthetic gallery as a
/// feature file, the person of each face in a comment; with an images
/// folder, also each frame as a PNG there, named in the optional columns
/// (image=, rect=, person=). @return 0 or 1.
int runGalleryCommand(const Options& options, std::ostream& out, std::ostream& err);

/// fc_demo calibrate: fits the stand-in's score map on half the persons of
/// the labelled feature file and writes the scores of both halves and the
/// configuration text to out. Progress goes to err when showProgress.
/// @return 0 or 1.
int runCalibrateCommand(const Options& options, std::ostream& out, std::ostream& err,
                        bool showProgress);

}  // namespace fctool

#endif  // FC_TOOLS_COMMANDS_H
