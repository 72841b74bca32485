// fc_demo: the engine's demo and command-line tool; the README describes its
// commands and file formats.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/commandLine.h"
#include "tools/commands.h"
#include "tools/demo.h"
#include "tools/galleryCommands.h"
#include "tools/photoCommands.h"

namespace {

int runCommand(const fctool::Options& options, const std::string& program) {
    switch (options.command) {
        case fctool::Command::Help:
            std::cout << fctool::usage(program);
            return 0;
        case fctool::Command::Cluster:
            return fctool::runClusterCommand(options, std::cout, std::cerr);
        case fctool::Command::Gallery:
            return fctool::runGalleryCommand(options, std::cout, std::cerr);
        case fctool::Command::Calibrate:
            return fctool::runCalibrateCommand(options, std::cout, std::cerr,
                                               isatty(STDERR_FILENO) == 1);
        case fctool::Command::Demo:
            break;
    }
    const std::string sheet = options.sheet.empty() ? fctool::kDefaultDemoSheet : options.sheet;
    return fctool::runDemo(options.modelConfig, sheet, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit then fails the write with EFBIG, which the tool
    // reports, instead of killing it half way through a file.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string program = "fc_demo";
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = 0;
    errno = 0;
    // "gallery VERB ..." works on a gallery file; "gallery" with options alone
    // still writes the synthetic gallery's features.
    if (!args.empty() && args[0] == "photos") {
        status = fctool::runPhotosCommand(std::vector<std::string>(args.begin() + 1, args.end()),
                                          std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
    } else if (args.size() >= 2 && args[0] == "gallery" && fctool::isGalleryVerb(args[1])) {
        status =
            fctool::runGalleryFileCommand(std::vector<std::string>(args.begin() + 1, args.end()),
                                          std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
    } else {
        const fctool::ParsedCommandLine parsed = fctool::parseCommandLine(args);
        if (!parsed.error.empty()) {
            std::cerr << program << ": " << parsed.error << "\n" << fctool::usage(program);
            return 2;
        }
        status = runCommand(parsed.options, program);
    }
    std::cout.flush();
    // A command that failed has said why already.
    if (status == 0 && !std::cout) {
        const int error = errno;
        std::cerr << program << ": standard output: write error"
                  << (error != 0 ? std::string(": ") + std::strerror(error) : std::string())
                  << "\n";
        return 1;
    }
    return status;
}
