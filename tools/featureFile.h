#ifndef FC_TOOLS_FEATUREFILE_H
#define FC_TOOLS_FEATUREFILE_H

// The feature file: plain text, one face per line,
//   <face id> <256 floats>
// separated by spaces or tabs, or by commas (CSV; blanks around a comma are
// allowed, an empty field is an error). Lines end in LF or CRLF; a UTF-8
// byte-order mark at the start is skipped. '#' starts a comment that runs to
// the end of the line; blank lines are skipped. The face id is a decimal int; each value
// a finite decimal float (0.25, -1e-3, +2, 1.5E+7; no hexadecimal, inf or
// nan). Face ids are unique within a file. A line longer than 64 KiB is an
// error.
//
// Optional columns after the 256 values, for the contact sheet, each a
// key=value token without spaces or commas, in any order, each key at most once:
//   image=PATH        a PNG of the face (a thumbnail), or of the whole picture
//                     with rect; a relative PATH is relative to the file's folder
//   rect=X:Y:W:H      the face's rectangle in that picture, in pixels (needs
//                     image; W and H > 0); without it the whole picture is the face
//   person=NAME       who the face is, when known: the sheet marks faces of
//                     another person than their cluster's
// A file without them is the plain format.

#include <string>
#include <vector>

#include "engine/FaceRecognition.h"

namespace fctool {

constexpr int kFeatureLength = 256;  // floats of one feature

struct FaceFeature {
    int id = 0;
    std::vector<float> feature;  ///< kFeatureLength values
    int line = 0;                ///< 1-based line of the file it came from
    std::string image;           ///< image=, resolved by readFeatureFile; empty: none
    bool hasRect = false;        ///< rect= given
    itf_tov_faceroi rect{};      ///< x, y, width, height
    std::string person;          ///< person=, or empty
};

/// Parses feature-file text. name is the file's name for messages.
/// @throws InputError "name:line: what is wrong" on the first bad line, and
///         "name: no faces" when the text holds none.
std::vector<FaceFeature> parseFeatures(const std::string& text, const std::string& name);

/// Reads and parses the feature file at path; relative image paths are
/// resolved against the file's folder.
std::vector<FaceFeature> readFeatureFile(const std::string& path);

/// A labelled feature file: the same form with a person label after each
/// face id,
///   <face id> <person label> <256 floats>
/// The label is any text without blanks, commas or '#' ("17", "alice");
/// faces with the same label are one person.
struct LabelledFeatures {
    std::vector<FaceFeature> faces;
    std::vector<std::string> persons;  ///< the label of each face, in step with faces
};

/// Parses labelled feature-file text, with the messages of parseFeatures.
LabelledFeatures parseLabelledFeatures(const std::string& text, const std::string& name);

/// Reads and parses the labelled feature file at path.
LabelledFeatures readLabelledFeatureFile(const std::string& path);

/// The feature-file line of one face, without the line end.
std::string featureLine(int id, const float* feature);

}  // namespace fctool

#endif  // FC_TOOLS_FEATUREFILE_H
