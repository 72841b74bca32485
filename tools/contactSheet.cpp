/*
 * Lays out a cluster report as one image and records where each face landed. The report becomes an
 * ordered list of rows, which is walked twice: once to add up lines and the widest row, so that
 * the image can be sized, and once to draw. Both walks take the line count from the same helper,
 * so the height reserved and the height used agree. A cluster's majority person is worked out as
 * its row is drawn and decides which of its faces get the red mark.
 */
#include "tools/contactSheet.h"

#include <algorithm>

namespace fctool {
namespace {

constexpr int kBorder = 3;                        // frame around a thumbnail
constexpr int kCell = kSheetThumb + 2 * kBorder;  // a framed thumbnail
constexpr int kCaption = 12;                      // face id under a thumbnail
constexpr int kGap = 6;
constexpr int kLabelWidth = 96;          // the cluster's id and size at a row's left
constexpr std::size_t kLabelChars = 15;  // of a cluster's label, in that width
constexpr int kMargin = 12;
constexpr int kHeader = 52;  // title and legend
// With a 64 pixel thumbnail a framed cell is 64 + 2 * 3 = 70 pixels, so a line takes 70 + 12 + 6 =
// 88.
constexpr int kLineHeight = kCell + kCaption + kGap;
constexpr int kMarkSize = 14;  // the other-person mark in a thumbnail's corner

constexpr Rgb kBackground{30, 32, 36};
constexpr Rgb kRowBand{44, 47, 53};
constexpr Rgb kText{235, 235, 235};
constexpr Rgb kDimText{170, 170, 170};
constexpr Rgb kPlaceholder{90, 90, 90};

// The most frequent known person of the members; "" when none is known.
std::string majorityPerson(const ClusterRecord& c, const std::map<int, SheetFace>& faces) {
    std::map<std::string, int> count;
    for (int m : c.members) {
        const auto it = faces.find(m);
        if (it != faces.end() && !it->second.person.empty()) ++count[it->second.person];
    }
    std::string best;
    int most = 0;
    for (const auto& [person, n] : count) {
        if (n > most) {  // strict: ties go to the smallest label
            most = n;
            best = person;
        }
    }
    return best;
}

// Rounds up: 16 members fit one line, 17 need two. A cluster without members still counts as one
// line, which leaves room for its id and size.
int linesOf(const ClusterRecord& c) {
    const int n = static_cast<int>(c.members.size());
    return std::max(1, (n + kSheetFacesPerLine - 1) / kSheetFacesPerLine);
}

// Clusters with id >= 0 in report order, then -1 (an empty one when the
// report has none, so that the sheet shows that no face was left out).
std::vector<const ClusterRecord*> rowOrder(const ClusterReport& report) {
    // Static because the returned rows hold its address. The other pointers point into report,
    // which must outlive the rows.
    static const ClusterRecord kNoneLeft;
    std::vector<const ClusterRecord*> rows;
    for (const ClusterRecord& c : report) {
        if (c.id >= 0) rows.push_back(&c);
    }
    const std::size_t clustered = rows.size();
    for (const ClusterRecord& c : report) {
        if (c.id < 0) rows.push_back(&c);
    }
    if (rows.size() == clustered) rows.push_back(&kNoneLeft);
    return rows;
}

void drawLegend(RgbImage& image, int y) {
    int x = kMargin;
    image.frame(x, y, 14, 14, kBorder, kSheetRepresentative);
    x += 20 + image.text(x + 20, y + 4, "representative", 1, kDimText) + 16;
    image.frame(x, y, 14, 14, kBorder, kSheetOtherPerson);
    image.fill(x + 14 - 6, y, 6, 6, kSheetOtherPerson);
    x += 20 + image.text(x + 20, y + 4, "another person than the cluster's", 1, kDimText) + 16;
    image.text(x, y + 4, "row -1: faces in no cluster", 1, kDimText);
}

}  // namespace

std::string contactSheetTitle(const ClusterReport& report) {
    int clusters = 0;
    std::size_t faces = 0;
    for (const ClusterRecord& c : report) {
        clusters += c.id >= 0 ? 1 : 0;
        faces += c.members.size();
    }
    return std::to_string(clusters) + " clusters of " + std::to_string(faces) + " faces";
}

ContactSheet drawContactSheet(const ClusterReport& report, const std::map<int, SheetFace>& faces,
                              const std::string& title, const std::map<int, std::string>& labels) {
    const std::vector<const ClusterRecord*> rows = rowOrder(report);
    int lines = 0;
    // Starts at 1 so that a sheet whose rows are all empty still has the width of one column;
    // wrapping caps it at 16.
    int widest = 1;
    for (const ClusterRecord* c : rows) {
        lines += linesOf(*c);
        widest =
            std::max(widest, std::min(static_cast<int>(c->members.size()), kSheetFacesPerLine));
    }
    // For two rows of one line, the longer with 3 faces: width 2 * 12 + 96 + 3 * 76 = 348, height
    // 52 + 2 * 88 + 2 * 6 + 12 = 252.
    const int width = 2 * kMargin + kLabelWidth + widest * (kCell + kGap);
    const int height =
        kHeader + lines * kLineHeight + static_cast<int>(rows.size()) * kGap + kMargin;

    ContactSheet sheet;
    RgbImage& image = sheet.image;
    image = RgbImage(width, height, kBackground);
    image.text(kMargin, kMargin, title, 2, kText);
    drawLegend(image, kMargin + 22);

    int y = kHeader;
    for (const ClusterRecord* c : rows) {
        const int rowHeight = linesOf(*c) * kLineHeight;
        // The band runs from 3 pixels above y to the end of the row's last line. The next y is 6
        // pixels further, so 3 pixels of background separate two bands.
        image.fill(kMargin / 2, y - kGap / 2, width - kMargin, rowHeight + kGap / 2, kRowBand);
        image.text(kMargin, y + 6, std::to_string(c->id), 3, kText);
        const std::size_t n = c->members.size();
        image.text(kMargin, y + 36, std::to_string(n) + (n == 1 ? " face" : " faces"), 1, kDimText);
        const auto label = labels.find(c->id);
        if (label != labels.end())
            image.text(kMargin, y + 48, label->second.substr(0, kLabelChars), 1, kText);

        // Left empty for the -1 row, which turns off the otherPerson test below for its faces.
        const std::string person = c->id >= 0 ? majorityPerson(*c, faces) : "";
        for (std::size_t i = 0; i < n; ++i) {
            SheetCell cell;
            cell.clusterId = c->id;
            cell.faceId = c->members[i];
            const int column = static_cast<int>(i) % kSheetFacesPerLine;
            const int line = static_cast<int>(i) / kSheetFacesPerLine;
            const int cellX = kMargin + kLabelWidth + column * (kCell + kGap);
            const int cellY = y + line * kLineHeight;
            cell.x = cellX + kBorder;
            cell.y = cellY + kBorder;
            cell.representative = c->id >= 0 && cell.faceId == c->representativeId;
            const auto face = faces.find(cell.faceId);
            const bool known = face != faces.end();
            // Needs a known person on both sides; known is tested before face is dereferenced,
            // since face may be the end iterator.
            cell.otherPerson = !person.empty() && known && !face->second.person.empty() &&
                               face->second.person != person;

            if (known && !face->second.thumbnail.empty()) {
                image.paste(face->second.thumbnail, cell.x, cell.y);
            } else {
                image.fill(cell.x, cell.y, kSheetThumb, kSheetThumb, kPlaceholder);
                image.text(cell.x + kSheetThumb / 2 - 5, cell.y + kSheetThumb / 2 - 7, "?", 2,
                           kText);
            }
            // Drawn after the thumbnail, because the mark covers part of its corner. If the face
            // is also the representative, the green frame replaces the red one but the inner part
            // of the mark stays visible.
            if (cell.otherPerson) {
                image.frame(cellX, cellY, kCell, kCell, kBorder, kSheetOtherPerson);
                image.fill(cellX + kCell - kMarkSize, cellY, kMarkSize, kMarkSize,
                           kSheetOtherPerson);
            }
            // The representative's frame wins: its face is the cluster's.
            if (cell.representative)
                image.frame(cellX, cellY, kCell, kCell, kBorder, kSheetRepresentative);
            image.text(cellX + 2, cellY + kCell + 3, std::to_string(cell.faceId), 1, kDimText);
            sheet.cells.push_back(cell);
        }
        y += rowHeight + kGap;
    }
    return sheet;
}

}  // namespace fctool
