#ifndef FC_TOOLS_COMMANDLINE_H
#define FC_TOOLS_COMMANDLINE_H

// The tool's command line:
//   fc_demo [demo] [--sheet FILE.png]   the demo on the built-in synthetic gallery
//   fc_demo cluster --features FILE [--existing REPORT.json] [--out REPORT.json]
//                   [--sheet FILE.png [--sheet-faces EARLIER]...] [--fast] [--threads N]
//   fc_demo gallery [--seed N] [--first-id N] [--out FILE] [--images DIR]
//   fc_demo calibrate --features LABELLED [--seed N] [--fast] [--threads N]
//   fc_demo --help
// Every command but calibrate, which finds one, also takes --model-config TEXT.

#include <cstdint>
#include <string>
#include <vector>

namespace fctool {

/// The initialisation text of the stand-in model library.
constexpr const char* kDefaultModelConfig = "standin-v1";
/// Where the demo writes its contact sheet unless --sheet says otherwise.
constexpr const char* kDefaultDemoSheet = "fc_demo-clusters.png";

/// Most threads the cluster command accepts (the engine's limit).
constexpr int kMaxToolThreads = 64;

enum class Command { Demo, Help, Cluster, Gallery, Calibrate };

struct Options {
    Command command = Command::Demo;
    std::string features;  ///< cluster: the feature file; calibrate: the labelled one
    std::string existing;  ///< cluster: earlier report, or empty
    std::string out;       ///< cluster, gallery: output file, or empty for stdout
    std::string sheet;     ///< demo, cluster: contact sheet PNG, or empty (demo: the default)
    /// cluster: feature files of earlier faces, read for the sheet's pictures only
    std::vector<std::string> sheetFaces;
    std::string images;  ///< gallery: folder for the frames' PNG files, or empty
    std::string modelConfig = kDefaultModelConfig;
    std::uint64_t seed = 1;  ///< gallery: picks the images; calibrate: splits the persons
    int firstId = 0;         ///< gallery: face id of the first image
    bool fast = false;       ///< cluster: the engine's fast mode
    int threads = 1;         ///< cluster: threads of the request, 1 .. kMaxToolThreads
};

struct ParsedCommandLine {
    Options options;
    std::string error;  ///< empty when the command line is good
};

/// Parses the arguments after the program name. A --help or -h anywhere
/// asks for help. An option given twice is an error.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

/// The usage text, with program as the command's name.
std::string usage(const std::string& program);

}  // namespace fctool

#endif  // FC_TOOLS_COMMANDLINE_H
