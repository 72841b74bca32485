#ifndef FC_TOOLS_DEMO_H
#define FC_TOOLS_DEMO_H

#include <ostream>
#include <string>

namespace fctool {

/// The demo: renders the synthetic gallery, extracts its features, clusters
/// them in two requests (the second with new images and the first result
/// handed back), asks for a recommendation per person, and prints the
/// clusters, their pairwise scores against the truth and the stage times.
/// Writes the contact sheet of the second request's clusters (see
/// contactSheet.h) as a PNG at sheetPath and prints the path.
/// @return the exit status: 0, or 1 when the engine cannot be used or the
///         sheet cannot be written.
int runDemo(const std::string& modelConfig, const std::string& sheetPath, std::ostream& out,
            std::ostream& err);

}  // namespace fctool

#endif  // FC_TOOLS_DEMO_H
