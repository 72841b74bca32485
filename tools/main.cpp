// fc_demo: the engine's demo and command-line tool; the README describes its
// commands and file formats.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/commandLine.h"
#include "tools/commands.h"
#include "tools/demo.h"
#include "tools/galleryCommands.h"

int main(int argc, char** argv) {
    const std::string program = "fc_demo";
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // "gallery VERB ..." works on a gallery file; "gallery" with options alone
    // still writes the synthetic gallery's features.
    if (args.size() >= 2 && args[0] == "gallery" && fctool::isGalleryVerb(args[1])) {
        return fctool::runGalleryFileCommand(std::vector<std::string>(args.begin() + 1, args.end()),
                                             std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
    }
    const fctool::ParsedCommandLine parsed = fctool::parseCommandLine(args);
    if (!parsed.error.empty()) {
        std::cerr << program << ": " << parsed.error << "\n" << fctool::usage(program);
        return 2;
    }
    const fctool::Options& options = parsed.options;
    switch (options.command) {
        case fctool::Command::Help:
            std::cout << fctool::usage(program);
            return 0;
        case fctool::Command::Cluster:
            return fctool::runClusterCommand(options, std::cout, std::cerr);
        case fctool::Command::Gallery:
            return fctool::runGalleryCommand(options, std::cout, std::cerr);
        case fctool::Command::Demo:
            break;
    }
    const std::string sheet = options.sheet.empty() ? fctool::kDefaultDemoSheet : options.sheet;
    return fctool::runDemo(options.modelConfig, sheet, std::cout, std::cerr);
}
