#ifndef FC_TOOLS_CONTACTSHEET_H
#define FC_TOOLS_CONTACTSHEET_H

// The contact sheet: a picture of a cluster report. One row of face
// thumbnails per cluster (id >= 0, in report order), then a row of the faces
// in no cluster (-1), drawn empty when there is none. The representative face has a green frame; a
// face whose person (when known) is not the cluster's most frequent person has a red frame and a
// red corner mark. Each row starts with the cluster's id and size; each thumbnail has its face id
// below it. Rows wrap after kSheetFacesPerLine.

#include <map>
#include <string>
#include <vector>

#include "tools/clusterReport.h"
#include "tools/rgbImage.h"

namespace fctool {

constexpr int kSheetThumb = 64;         // thumbnail side, pixels
constexpr int kSheetFacesPerLine = 16;  // a longer row wraps

constexpr Rgb kSheetRepresentative{60, 200, 90};
constexpr Rgb kSheetOtherPerson{230, 50, 50};

/// What the sheet knows of a face.
struct SheetFace {
    RgbImage thumbnail;  ///< kSheetThumb square; empty: a grey placeholder
    std::string person;  ///< empty: unknown, never marked
};

/// Where a face was drawn, and how.
struct SheetCell {
    int clusterId = -1;
    int faceId = 0;
    int x = 0, y = 0;  ///< top left corner of the thumbnail
    bool representative = false;
    bool otherPerson = false;
};

struct ContactSheet {
    RgbImage image;
    std::vector<SheetCell> cells;  ///< in drawing order
};

/// "N clusters of M faces": the clusters with id >= 0 and every face the
/// sheet draws (the members of every row, -1 included).
std::string contactSheetTitle(const ClusterReport& report);

/// Draws the report with the faces' thumbnails and persons (faces missing
/// from faces get a placeholder). A cluster's person is the most frequent
/// known person among its members, ties going to the smallest label; the -1
/// row has none, so nothing in it is marked. title is printed on top;
/// labels, when given, names clusters under their ids (the first 15
/// characters).
ContactSheet drawContactSheet(const ClusterReport& report, const std::map<int, SheetFace>& faces,
                              const std::string& title,
                              const std::map<int, std::string>& labels = {});

}  // namespace fctool

#endif  // FC_TOOLS_CONTACTSHEET_H
